#include "common/system_binding_win32.h"

#include <mutex>
#include <string>
#include <vector>

#include "common/message_box.h"

namespace {

struct Loaded {
  std::string name;  // as declared; the system treats names case-insensitively
  HMODULE module;
};

std::mutex g_mutex;
std::vector<Loaded> g_loaded;

HMODULE load_from_system_directory(const char* library) {
  for (const auto& l : g_loaded) {
    if (lstrcmpiA(l.name.c_str(), library) == 0) return l.module;
  }
  char dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  // A full path: the program's own folder, which other accounts may be able
  // to write, is never searched for a system library.
  std::string path = std::string(dir, n) + "\\" + library;
  HMODULE m = LoadLibraryA(path.c_str());
  if (m) g_loaded.push_back({library, m});
  return m;
}

}  // namespace

FARPROC bind_system_function(const char* library, const char* export_name) {
  FARPROC p = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    HMODULE m = load_from_system_directory(library);
    if (m) p = GetProcAddress(m, export_name);
  }
  if (!p) {
    fatal_exit(std::string("无法绑定系统函数 ") + export_name + " (" + library + ")");
  }
  return p;
}

void release_bound_libraries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& l : g_loaded) FreeLibrary(l.module);
  g_loaded.clear();
}
