// The platform half of message boxes and of ending the process.
#pragma once

#include "common/text.h"

// The platform's own box: MessageBoxA on Windows, a line on standard error
// elsewhere.
void platform_message_box(const Text& text, const Text& title, unsigned style);

// Ends the process now with `code`, running no exit handlers.
[[noreturn]] void platform_exit_now(int code);
