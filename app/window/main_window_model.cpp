// The in-memory window of the native build: the same eleven controls and
// states as the Win32 window, the radio group's behaviour, and a message
// queue that wait_with_messages pumps. It follows Win32 where the two could
// differ: BM_SETCHECK-like set_control_checked touches only that radio, a
// click on a disabled control is dropped, and events run when the queue is
// processed, not when they are posted.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "app/window/main_window_model.h"
#include "app/window/main_window_internal.h"
#include "common/message_box.h"
#include "common/wait.h"

namespace {

struct ControlState {
  Text caption;
  bool enabled = true;
  bool visible = true;
  bool checked = false;
};

struct Click {
  Control id;
};
struct Close {};
struct EndSession {};
struct Key {
  WindowKey key;
};
struct Quit {};
struct Task {
  std::function<void()> run;
};
using Message = std::variant<Click, Close, EndSession, Key, Quit, Task>;

// Window-thread state.
bool g_created = false;
bool g_visible = false;
WindowRect g_rect{0, 0, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT};
constexpr int SCREEN_WIDTH = 1024, SCREEN_HEIGHT = 768;  // what the window is centred on
ControlState g_controls[CONTROL_COUNT];
Control g_focus = Control::startservice;
std::function<void()> g_observer;
std::function<void()> g_created_hook;

// The queue is the one thing other threads touch (the glyph update).
std::mutex g_queue_mutex;
std::condition_variable g_queue_cv;
std::deque<Message> g_queue;

std::mutex g_boxes_mutex;
std::vector<RecordedMessageBox> g_boxes;

ControlState& state(Control id) { return g_controls[control_index(id)]; }

void changed() {
  if (g_observer) g_observer();
}

void post(Message m) {
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    g_queue.push_back(std::move(m));
  }
  g_queue_cv.notify_one();
}

bool is_radio(Control id) { return control_layout(id).kind == ControlKind::radio_button; }

// What an automatic radio button does when clicked: check itself, uncheck
// the other radios of its group (all six share one parent and one group).
void click_radio(Control id) {
  for (Control r : RADIO_CONTROLS) state(r).checked = (r == id);
}

void click(Control id) {
  const ControlState& s = state(id);
  if (!s.enabled || !s.visible) return;
  const ControlKind kind = control_layout(id).kind;
  if (kind == ControlKind::group_box || kind == ControlKind::label) return;
  if (kind == ControlKind::radio_button) {
    click_radio(id);
    changed();
  }
  deliver_click(id);
}

bool focusable(Control id) {
  const ControlState& s = state(id);
  return control_layout(id).tab_stop && s.enabled && s.visible;
}

void move_focus(int step, bool radios_only) {
  const int n = static_cast<int>(CONTROL_COUNT);
  int i = static_cast<int>(control_index(g_focus));
  for (int k = 0; k < n; ++k) {
    i = (i + step + n) % n;
    Control c = ALL_CONTROLS[static_cast<size_t>(i)];
    if (radios_only && !is_radio(c)) continue;
    if (focusable(c)) {
      g_focus = c;
      return;
    }
  }
}

void key(WindowKey k) {
  switch (k) {
    case WindowKey::tab: move_focus(1, false); changed(); break;
    case WindowKey::shift_tab: move_focus(-1, false); changed(); break;
    case WindowKey::space: click(g_focus); break;
    case WindowKey::arrow_next:
    case WindowKey::arrow_prev:
      if (!is_radio(g_focus)) break;
      move_focus(k == WindowKey::arrow_next ? 1 : -1, true);
      click(g_focus);
      break;
    case WindowKey::alt_f4: deliver_close(); break;
  }
}

// Returns false on Quit.
bool dispatch(const Message& m) {
  if (auto c = std::get_if<Click>(&m)) {
    click(c->id);
  } else if (std::holds_alternative<Close>(m) || std::holds_alternative<EndSession>(m)) {
    deliver_close();
  } else if (auto k = std::get_if<Key>(&m)) {
    key(k->key);
  } else if (auto t = std::get_if<Task>(&m)) {
    if (t->run) t->run();
  } else if (std::holds_alternative<Quit>(m)) {
    return false;
  }
  return true;
}

bool take(Message& out) {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  if (g_queue.empty()) return false;
  out = std::move(g_queue.front());
  g_queue.pop_front();
  return true;
}

}  // namespace

bool create_main_window() {
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    g_queue.clear();
  }
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    const ControlLayout& l = control_layouts()[i];
    g_controls[i] = ControlState{l.caption, true, true, l.id == Control::baishan};
  }
  g_visible = false;
  g_focus = Control::startservice;
  g_created = true;
  note_glyph_caption(state(Control::label1).caption);
  publish_selection();
  set_message_pump([] { process_pending_messages(); });
  set_message_box_sink([](const Text& text, const Text& title, unsigned style) {
    std::lock_guard<std::mutex> lock(g_boxes_mutex);
    g_boxes.push_back({text, title, style});
  });
  if (g_created_hook) g_created_hook();
  return true;
}

void show_main_window() {
  g_rect = {(SCREEN_WIDTH - MAIN_WINDOW_WIDTH) / 2, (SCREEN_HEIGHT - MAIN_WINDOW_HEIGHT) / 2, MAIN_WINDOW_WIDTH,
            MAIN_WINDOW_HEIGHT};
  g_visible = true;
  changed();
}

void run_message_loop() {
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> lock(g_queue_mutex);
      g_queue_cv.wait(lock, [] { return !g_queue.empty(); });
      m = std::move(g_queue.front());
      g_queue.pop_front();
    }
    if (!dispatch(m)) return;
  }
}

void process_pending_messages() {
  // Only what is queued now: a handler that posts again must not spin here.
  size_t pending;
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    pending = g_queue.size();
  }
  Message m;
  while (pending-- > 0 && take(m)) {
    if (!dispatch(m)) {
      post(Quit{});  // leave it for the loop that waits for it
      return;
    }
  }
}

bool main_window_visible() { return g_created && g_visible; }
WindowRect main_window_rect() { return g_rect; }

bool control_checked(Control id) { return state(id).checked; }
void set_control_checked(Control id, bool checked) {
  if (!is_radio(id)) return;
  state(id).checked = checked;
  publish_selection();
  changed();
}
bool control_enabled(Control id) { return state(id).enabled; }
void set_control_enabled(Control id, bool enabled) {
  state(id).enabled = enabled;
  if (!enabled && g_focus == id) move_focus(1, false);
  changed();
}
bool control_visible(Control id) { return g_visible && state(id).visible; }
Text control_caption(Control id) { return state(id).caption; }
void set_control_caption(Control id, const Text& caption) {
  state(id).caption = caption;
  if (id == Control::label1) note_glyph_caption(caption);
  changed();
}


void post_click(Control id) { post(Click{id}); }
void post_close() { post(Close{}); }
void post_end_session() { post(EndSession{}); }
void show_glyph_caption(const char* caption) {
  state(Control::label1).caption = caption;
  changed();
}
void post_window_task(std::function<void()> task) { post(Task{std::move(task)}); }
void run_on_window_thread(std::function<void()> task) { post_window_task(std::move(task)); }
void post_key(WindowKey k) { post(Key{k}); }
void post_quit() { post(Quit{}); }

std::vector<RecordedMessageBox> take_message_boxes() {
  std::lock_guard<std::mutex> lock(g_boxes_mutex);
  std::vector<RecordedMessageBox> out;
  out.swap(g_boxes);
  return out;
}

void set_window_observer(std::function<void()> observer) { g_observer = std::move(observer); }
void set_window_created_hook(std::function<void()> hook) { g_created_hook = std::move(hook); }
Control focused_control() { return g_focus; }

void* control_native_handle(Control) { return nullptr; }
void* main_window_native_handle() { return nullptr; }
