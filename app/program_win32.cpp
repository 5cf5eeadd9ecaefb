#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

#include <cstdio>

#include "app/window/main_window.h"
#include "app/program.h"
#include "hosts/hosts_lock.h"
#include "common/message_box.h"
#include "common/system_binding_win32.h"
#include "common/unique_handle_win32.h"

namespace {

// The box that says a repair is waited for. It runs on a thread of its own
// so that the wait goes on under it, and goes when the wait is over.
struct RepairBox {
  UniqueHandleWin thread;
  DWORD thread_id = 0;
  long pid = 0;
};
RepairBox g_repair_box;

DWORD WINAPI repair_box_thread(LPVOID) {
  char text[96];
  std::snprintf(text, sizeof text, "the last run is being repaired (pid %ld)", g_repair_box.pid);
  show_message_box(text, "Tips", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
  return 0;
}

BOOL CALLBACK close_box(HWND box, LPARAM) {
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  return TRUE;
}

void show_repair_box(long pid) {
  g_repair_box.pid = pid;
  g_repair_box.thread.reset(CreateThread(nullptr, 0, repair_box_thread, nullptr, 0, &g_repair_box.thread_id));
}

void close_repair_box() {
  if (!g_repair_box.thread) return;
  // Until the thread ends: the box may not be up yet when the wait ends.
  while (WaitForSingleObject(g_repair_box.thread.get(), 20) == WAIT_TIMEOUT) {
    EnumThreadWindows(g_repair_box.thread_id, close_box, 0);
  }
  g_repair_box.thread.reset();
}

}  // namespace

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
  set_hosts_repair_notice({show_repair_box, close_repair_box});
}

void platform_program_release() {
  release_bound_libraries();
  OleUninitialize();
}

void platform_program_exit(int32_t exit_code) { ExitProcess(static_cast<UINT>(exit_code)); }

void platform_already_running(const HostsLock& lock, const Text& hosts_path) {
  // The copy that runs is the one the user meant: show it.
  HWND running = FindWindowA(MAIN_WINDOW_CLASS, nullptr);
  if (running) {
    if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
    SetForegroundWindow(running);
  } else if (lock.holder_pid > 0) {
    // No window to show (a guard still repairing, or a copy on another
    // desktop): the refusal must not be silent.
    char text[MAX_PATH + 64];
    std::snprintf(text, sizeof text, "already running (pid %ld) for %s", lock.holder_pid, hosts_path.c_str());
    show_message_box(text, "Tovrendi", MSGBOX_OK | MSGBOX_ICON_ERROR);
  }
  platform_program_exit(EXIT_ALREADY_RUNNING);
}

void platform_open_page(const Text& url) {
  static SystemFunction<decltype(&::ShellExecuteA)> shell_execute{"shell32.dll", "ShellExecuteA"};
  shell_execute()(nullptr, "open", url.c_str(), "", "", SW_SHOWNORMAL);
}
