#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common/unique_handle_win32.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_lock.h"

namespace {

UniqueHandleWin g_to_guard;

}  // namespace

bool platform_start_guard() {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &sa, 0)) return false;
  UniqueHandleWin read_end(read_raw), write_end(write_raw);
  // Only the guard's end is inherited; ours must close when we end.
  SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, 0);

  char value[32];
  std::snprintf(value, sizeof value, "%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(read_end.get())));
  SetEnvironmentVariableA(HOSTS_GUARD_VARIABLE, value);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // No standard handles: the guard must not hold a caller's pipe open.
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  char command_line[] = "tovrendi-guard";
  const BOOL ok = CreateProcessA(exe, command_line, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &si,
                                 &pi);
  SetEnvironmentVariableA(HOSTS_GUARD_VARIABLE, nullptr);
  if (!ok) return false;
  UniqueHandleWin thread(pi.hThread), process(pi.hProcess);
  note_hosts_guard_pid(static_cast<long>(pi.dwProcessId));
  g_to_guard = std::move(write_end);
  return true;
}

bool platform_write_guard(std::string_view bytes) {
  while (g_to_guard && !bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(g_to_guard.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      g_to_guard.reset();
      return false;
    }
    bytes.remove_prefix(written);
  }
  return g_to_guard.valid();
}

size_t platform_read_guard(char* buffer, size_t size) {
  const char* v = std::getenv(HOSTS_GUARD_VARIABLE);
  HANDLE h = v ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoul(v, nullptr, 10))) : nullptr;
  DWORD got = 0;
  // The program's end breaks the pipe: ReadFile fails, and that is the signal.
  if (!h || !ReadFile(h, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  return got;
}

void platform_guard_setup() {
  // A crash of the guard must not stop on a dialog that nobody sees.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}
