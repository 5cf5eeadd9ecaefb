// Message boxes: the program's only way of telling the user something.
// Every box has no owner window and is task-modal; the button is not read.
#pragma once

#include <functional>

#include "common/text.h"

// Style bits, with the values of the Windows constants.
inline constexpr unsigned MSGBOX_OK = 0x0;
inline constexpr unsigned MSGBOX_ICON_ERROR = 0x10;
inline constexpr unsigned MSGBOX_ICON_INFORMATION = 0x40;
inline constexpr unsigned MSGBOX_TASKMODAL = 0x2000;

// Shows a box with `style` | MSGBOX_TASKMODAL and returns when it is closed.
void show_message_box(const Text& text, const Text& title, unsigned style);

// Where boxes go instead of the platform's own (tests record them, the
// console front end prints them). The sink receives the style with
// MSGBOX_TASKMODAL added. An empty sink restores the platform's boxes.
using MessageBoxSink = std::function<void(const Text& text, const Text& title, unsigned style)>;
void set_message_box_sink(MessageBoxSink sink);

// Shows an error box, then ends the process with exit code -1 at once,
// running no clean-up: for a function that cannot be bound, a window that
// cannot be created, or memory that has run out.
[[noreturn]] void fatal_exit(const Text& message);
