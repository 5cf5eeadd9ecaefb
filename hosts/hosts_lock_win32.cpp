#include <windows.h>

#include <cstdio>

#include "common/unique_handle_win32.h"
#include "hosts/hosts_lock.h"

namespace {

UniqueHandleWin g_mutex;

// Named after the file's full path, upper-cased as the file system compares
// it; a hash keeps the name short and free of backslashes.
Text mutex_name(const Text& path) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  Text key = n > 0 && n < MAX_PATH ? Text(full, n) : path;
  CharUpperBuffA(key.data(), static_cast<DWORD>(key.size()));
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "Global\\tovrendi-hosts-%016llx", h);
  return name;
}

}  // namespace

HostsLock take_hosts_lock(const Text& hosts_path) {
  HostsLock result;
  if (!g_mutex) {
    // Inheritable: the guard keeps it alive while it still has work.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    UniqueHandleWin h(CreateMutexA(&sa, FALSE, mutex_name(hosts_path).c_str()));
    if (!h) {
      result.unavailable = true;
      return result;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) return result;
    g_mutex = std::move(h);
  }
  result.acquired = true;
  return result;
}

void release_hosts_lock() {
  g_mutex.reset();
}

long hosts_lock_native_handle() {
  return g_mutex ? static_cast<long>(reinterpret_cast<intptr_t>(g_mutex.get())) : -1;
}
