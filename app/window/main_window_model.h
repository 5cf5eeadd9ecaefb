// Native build only: what the in-memory window offers beyond the shared
// window interface, for tests and for a console front end that renders the
// window on a terminal and drives it with keys.
//
// A front end would: set_window_observer to redraw (it runs on the window
// thread after every change), read control_layouts() and the control_*
// states to draw, turn key presses into post_key, install its own
// set_message_box_sink to show boxes (the model records them otherwise),
// and run run_message_loop on the window thread.
#pragma once

#include <functional>
#include <vector>

#include "app/window/main_window.h"

struct RecordedMessageBox {
  Text text;
  Text title;
  unsigned style;  // MSGBOX_TASKMODAL included
};
// The boxes shown since the last call, oldest first (when no other sink was
// installed after create_main_window).
std::vector<RecordedMessageBox> take_message_boxes();

// Runs on the window thread after any change of the window's state.
void set_window_observer(std::function<void()> observer);
// Runs on the window thread at the end of create_main_window, before the
// start-up tip: a front end installs its own box sink and initial choices
// there (create_main_window installs the recording sink first).
void set_window_created_hook(std::function<void()> hook);
// Any thread: runs `task` on the window thread when it next processes
// messages, in turn with the other messages (a front end draws this way, so
// a burst of changes is drawn once).
void post_window_task(std::function<void()> task);
// Any thread: how many times the traffic glyph has been flipped (one per
// answered chunk of request data).
unsigned long long glyph_flip_count();

// Keyboard input, with the meaning it has in the Win32 window.
enum class WindowKey {
  tab,         // focus to the next enabled tab stop
  shift_tab,   // focus to the previous one
  space,       // clicks the focused button or radio
  arrow_next,  // within the radios: focus and check the next one
  arrow_prev,
  alt_f4,      // closes the window
};
void post_key(WindowKey key);
// The control with the keyboard focus.
Control focused_control();

// Ends run_message_loop (the Win32 loop ends when the window is destroyed).
void post_quit();

