#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

#include "app/window/main_window.h"
#include "app/program.h"
#include "hosts/hosts_lock.h"
#include "common/system_binding_win32.h"

void platform_program_start() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    char* slash = strrchr(path, '\\');
    if (slash) {
      *slash = '\0';
      SetCurrentDirectoryA(path);
    }
  }
  OleInitialize(nullptr);
}

void platform_program_release() {
  release_bound_libraries();
  OleUninitialize();
}

void platform_program_exit(int32_t exit_code) { ExitProcess(static_cast<UINT>(exit_code)); }

void platform_already_running(const HostsLock&) {
  // The copy that runs is the one the user meant: show it.
  HWND running = FindWindowA(MAIN_WINDOW_CLASS, nullptr);
  if (running) {
    if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
    SetForegroundWindow(running);
  }
  platform_program_exit(EXIT_ALREADY_RUNNING);
}

void platform_open_page(const Text& url) {
  static SystemFunction<decltype(&::ShellExecuteA)> shell_execute{"shell32.dll", "ShellExecuteA"};
  shell_execute()(nullptr, "open", url.c_str(), "", "", SW_SHOWNORMAL);
}
