// The platform half of message boxes and of ending the process.
#pragma once

#include "common/text.h"

// The platform's own box: MessageBoxA on Windows, a line on standard error
// elsewhere.
void platform_message_box(const Text& text, const Text& title, unsigned style);

// Ends the process now with `code`, running no exit handlers.
[[noreturn]] void platform_exit_now(int code);

// The same at the end of a run whose clean-up has run. A build with the
// address sanitizer first looks for leaked memory, and a leak ends the
// process with the checker's own code and report instead: exit handlers
// still do not run, since other threads (the terminal's input) may be
// using what they would destroy.
[[noreturn]] void platform_exit_after_cleanup(int code);
