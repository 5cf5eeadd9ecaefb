// The main window drawn as text for a terminal: the controls in the rows
// and order the window's layout gives them, each with the key that presses
// it, and a status line with what the program does and the traffic glyph.
// Everything here is GBK, like the rest of the program's texts; in GBK a
// CJK character's two bytes are its two columns on a terminal, which keeps
// the frame's columns right. The conversion to UTF-8 happens where it is
// written.
#pragma once

#include <array>
#include <vector>

#include "app/window/main_window.h"

struct ConsoleControlView {
  Text caption;
  bool enabled = true;
  bool checked = false;
  bool operator==(const ConsoleControlView&) const = default;
};

// What the frame shows of the window, in ALL_CONTROLS order. The label's
// glyph is left out: it changes with every request and lives on the status
// line, so a request never redraws the frame.
struct ConsoleWindowView {
  std::array<ConsoleControlView, CONTROL_COUNT> controls;
  bool operator==(const ConsoleWindowView&) const = default;
};

// The window's current state (window thread).
ConsoleWindowView capture_window_view();

// The key that presses a control on the terminal, or 0 for none: s, a and q
// for the buttons, 1-6 for the radios in the order the screen shows them
// (row by row, left to right).
char console_key_for(Control id);
// The control a key presses, or false when the key means nothing.
bool console_control_for_key(char key, Control& id);

// The widest the frame gets: the window's own proportions.
inline constexpr int CONSOLE_FRAME_WIDTH = 62;

// The framed window for a terminal `width` columns wide: a title line, one
// line per row of the layout, a bottom line, none wider than `width`. From
// 40 columns up each row stays one line; below that, one control a line.
std::vector<Text> render_window(const ConsoleWindowView& view, int width = CONSOLE_FRAME_WIDTH);

// What the status line says.
struct ConsoleStatus {
  bool serving = false;
  const ProviderProfile* profile = nullptr;  // null: no provider picked
  Text address;                              // "127.0.0.249"
  int port = 80;
  Text hosts_path;
  unsigned long long redirected = 0;
  unsigned long long passed_through = 0;  // chunks echoed back as they came
  Text glyph;                             // 凹 or 凸
  Text fastest;                           // once the race is done: its fastest provider
};
// "serving 白山云 → st.dl.eccdnx.com on 127.0.0.249:80 · hosts /etc/hosts ·
// 1,204 redirected · 3 passed through · fastest ksyun · 凸"; before Start, what Start would
// do. With `columns` > 0, the longest form that fits in that many terminal
// columns (the hosts path goes first, the counts and the glyph last).
Text render_status(const ConsoleStatus& status, int columns = 0);

// 1204 -> "1,204".
Text grouped_number(unsigned long long value);
