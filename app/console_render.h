// The main window drawn as text for a terminal: the controls at the places
// the window's layout gives them, each with the key that presses it, and a
// status line with the traffic glyph and the count of answered chunks.
// Everything here is GBK, like the rest of the program's texts; in GBK a
// character's byte count is its width on a terminal, which keeps the
// columns right. The conversion to UTF-8 happens where it is written.
#pragma once

#include <array>
#include <vector>

#include "app/main_window.h"

struct ConsoleControlView {
  Text caption;
  bool enabled = true;
  bool checked = false;
  bool operator==(const ConsoleControlView&) const = default;
};

// What the terminal shows of the window, in ALL_CONTROLS order.
struct ConsoleWindowView {
  std::array<ConsoleControlView, CONTROL_COUNT> controls;
  bool operator==(const ConsoleWindowView&) const = default;
};

// The window's current state (window thread).
ConsoleWindowView capture_window_view();

// The key that presses a control on the terminal, or 0 for none.
char console_key_for(Control id);
// The control a key presses, or false when the key means nothing.
bool console_control_for_key(char key, Control& id);

// The framed window: a title line, one line per row of the layout, a
// bottom line. The label's glyph is on the status line instead, since it
// changes with every chunk.
std::vector<Text> render_window(const ConsoleWindowView& view);

// "凹  answered: 12"
Text render_status(const Text& glyph, unsigned long long answered);
