#include <windows.h>

#include "common/platform_exit.h"

void platform_message_box(const Text& text, const Text& title, unsigned style) {
  MessageBoxA(nullptr, text.c_str(), title.c_str(), style);
}

void platform_exit_now(int code) {
  // TerminateProcess, not ExitProcess: no DLL detach or atexit handler may
  // run the clean-up that a fatal end must skip.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}

void platform_exit_after_cleanup(int code) { platform_exit_now(code); }
