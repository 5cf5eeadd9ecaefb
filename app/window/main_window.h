// The main window as the rest of the program sees it: eleven controls named
// by Control, their checked, enabled, visible and caption states, and the
// events that reach the handlers. Windows builds it from real HWNDs
// (main_window_win32.cpp); the native build keeps an in-memory model of the
// same controls (main_window_model.cpp) that tests drive and a console front
// end can render.
//
// The hosts editor keeps its line list itself (hosts/hosts_editor.h), so the
// window has no hidden list control for it.
//
// Threads: the window thread owns every control. Everything below is for the
// window thread only, except the part marked "any thread".
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <functional>

#include "app/provider_profiles.h"
#include "common/text.h"

// The values are the Win32 control ids.
enum class Control : int {
  group = 100,
  startservice = 101,
  label1 = 102,  // 标签1, the traffic glyph
  about = 103,
  exit = 104,
  ksyun = 105,
  baishan = 106,
  hicloud = 107,
  wangsu = 108,
  qcloud = 109,
  ali = 110,
};

inline constexpr size_t CONTROL_COUNT = 11;
// In creation order: the group box first, then its ten children as laid out.
inline constexpr std::array<Control, CONTROL_COUNT> ALL_CONTROLS = {
    Control::group,   Control::startservice, Control::label1, Control::about,
    Control::exit,    Control::ksyun,        Control::baishan, Control::hicloud,
    Control::wangsu,  Control::qcloud,       Control::ali,
};
// The six radios in selection order (the order of provider_profiles()).
inline constexpr std::array<Control, PROFILE_COUNT> RADIO_CONTROLS = {
    Control::wangsu, Control::ksyun, Control::baishan, Control::hicloud, Control::qcloud, Control::ali,
};

enum class ControlKind { group_box, push_button, label, radio_button };

// How a control is laid out when the window is created.
struct ControlLayout {
  Control id;
  const char* name;  // GBK: "group", "startservice", "标签1", ...
  ControlKind kind;
  bool child_of_group;  // false: child of the main window
  int left, top, width, height;
  const char* caption;  // GBK
  bool tab_stop;
};
const std::array<ControlLayout, CONTROL_COUNT>& control_layouts();
const ControlLayout& control_layout(Control id);
// Where `id` stands in ALL_CONTROLS (and in control_layouts()).
size_t control_index(Control id);

inline constexpr const char* MAIN_WINDOW_CAPTION = "Tovrendi V1.5";
inline constexpr const char* MAIN_WINDOW_CLASS = "TovrendiMainWindow";  // Windows class name
inline constexpr int MAIN_WINDOW_WIDTH = 317;  // outer size, frame included
inline constexpr int MAIN_WINDOW_HEIGHT = 154;
inline constexpr const char* GLYPH_HOLLOW = "凹";  // at start
inline constexpr const char* GLYPH_RAISED = "凸";

// Creates the window and its controls, invisible; false when it cannot.
bool create_main_window();
// Shows the window centred on the screen.
void show_main_window();
// Runs the window thread's message loop until the window is gone.
void run_message_loop();
// Processes the messages waiting for the window thread, then returns.
void process_pending_messages();

bool main_window_visible();
// Outer rectangle of the main window on the screen.
struct WindowRect {
  int left, top, width, height;
};
WindowRect main_window_rect();

bool control_checked(Control id);
void set_control_checked(Control id, bool checked);
bool control_enabled(Control id);
void set_control_enabled(Control id, bool enabled);
bool control_visible(Control id);
Text control_caption(Control id);
void set_control_caption(Control id, const Text& caption);

// Checked state of the six radios, in selection order.
RadioChecks radio_checks();

// The platform's own handle of a control (its HWND on Windows; null in the
// in-memory model), for tests that look at what only the platform knows.
void* control_native_handle(Control id);
void* main_window_native_handle();

// What the user does, queued like the real input: the click runs when the
// window thread next processes messages (a disabled control ignores it), and
// a close runs the same path as the close box, Close and Alt+F4.
void post_click(Control id);
void post_close();
// The session ends (log-off, shutdown): the exit sequence runs too.
void post_end_session();

// The handlers that window events reach, set once by the program.
// They carry what the program built at its start (the hosts editor).
struct WindowHandlers {
  std::function<void()> on_start_click;
  std::function<void()> on_exit_click;
  std::function<void()> on_about_click;
  std::function<void()> on_main_destroying;  // close box, Close, Alt+F4, end of session
};
void set_window_handlers(const WindowHandlers& handlers);
// From here on no window event reaches a handler, whatever happens to the
// window (the program is ending).
void stop_handler_delivery();

// Window thread: reads the radios and publishes the selection.
void publish_selection();
// Window thread: shows the glyph's current state on the label; true when its
// caption changed. Windows calls it from a timer of the window (at most ten
// times a second); the native front end on its drawing tick.
bool refresh_glyph();

// --- any thread -----------------------------------------------------------

// Runs `task` on the window thread when it next processes messages (also
// inside a box or a wait that processes them), in turn with the other
// messages.
void run_on_window_thread(std::function<void()> task);

// The profile the radios selected when the window thread last published
// them (at creation, on every radio change, and at Start); null: none.
const ProviderProfile* published_profile();
// Flips the traffic glyph: "凹" becomes "凸", anything else becomes "凹". Only
// the glyph's atomic state changes: no request wakes the window thread,
// which shows the state on a tick of its own (refresh_glyph).
void flip_glyph();
