#include <windows.h>

#include "common/wait.h"

unsigned tick_count() { return GetTickCount(); }

void set_message_pump(std::function<void()>) {}

void wait_with_messages(int milliseconds) {
  if (milliseconds <= 0) return;
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    DWORD elapsed = GetTickCount() - start;
    if (elapsed > static_cast<DWORD>(milliseconds)) return;
    // Sleep until a message arrives or the time is up, instead of spinning.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(milliseconds) - elapsed + 1, QS_ALLINPUT);
  }
}
