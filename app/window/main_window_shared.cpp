// The parts of the window that do not depend on the platform: the layout
// table, what the window thread publishes for the server's workers, and the
// delivery of events to the handlers.
#include <atomic>
#include <cstdint>

#include "app/window/main_window_internal.h"
#include "common/striped_counter.h"

namespace {

// Positions are in the parent's client area: the group box's for its ten
// children, the main window's for the group box.
const std::array<ControlLayout, CONTROL_COUNT> LAYOUTS = {{
    {Control::group, "group", ControlKind::group_box, false, 8, 4, 296, 108, "", false},
    {Control::startservice, "startservice", ControlKind::push_button, true, 4, 16, 96, 32, "启动重定向", true},
    {Control::label1, "标签1", ControlKind::label, true, 111, 16, 21, 29, GLYPH_HOLLOW, false},
    {Control::about, "about", ControlKind::push_button, true, 135, 16, 72, 32, "关于", true},
    {Control::exit, "exit", ControlKind::push_button, true, 211, 16, 72, 32, "退出", true},
    {Control::ksyun, "ksyun", ControlKind::radio_button, true, 19, 52, 59, 24, "金山云", true},
    {Control::baishan, "baishan", ControlKind::radio_button, true, 110, 52, 65, 24, "白山云", true},
    {Control::hicloud, "hicloud", ControlKind::radio_button, true, 208, 52, 56, 24, "华为云", true},
    {Control::wangsu, "wangsu", ControlKind::radio_button, true, 19, 78, 59, 24, "网宿", true},
    {Control::qcloud, "qcloud", ControlKind::radio_button, true, 110, 78, 59, 24, "腾讯云", true},
    {Control::ali, "ali", ControlKind::radio_button, true, 208, 78, 59, 24, "阿里云", true},
}};

// Written by the window thread, read by workers: a pointer into the
// read-only profile table, so publishing it is one atomic store.
std::atomic<const ProviderProfile*> g_published{nullptr};

enum Glyph : uint64_t { HOLLOW = 0, RAISED = 1, OTHER = 2 };
// The glyph is the caption last set on the window thread (its base) and the
// flips counted since: a worker's flip is one relaxed increment of its own
// stripe of a counter, and the caption follows from the two. Base and the count it was
// set at share one word, so a reader never pairs one with the other's
// predecessor: (count at the base << 2) | base glyph.
StripedCounter g_flips;
std::atomic<uint64_t> g_glyph_base{HOLLOW};
const char* g_shown = nullptr;  // window thread: what refresh_glyph last showed

Glyph glyph_now() {
  const uint64_t base = g_glyph_base.load(std::memory_order_acquire);
  const uint64_t since = g_flips.sum() - (base >> 2);
  const Glyph from = static_cast<Glyph>(base & 3);
  if (since == 0) return from;
  // Anything but 凹 becomes 凹 at the first flip, so 凸 and "other" alike.
  const Glyph first = from == HOLLOW ? RAISED : HOLLOW;
  return since % 2 == 1 ? first : (first == HOLLOW ? RAISED : HOLLOW);
}

WindowHandlers g_handlers;
bool g_delivery_stopped = false;  // window thread only

}  // namespace

const std::array<ControlLayout, CONTROL_COUNT>& control_layouts() { return LAYOUTS; }

size_t control_index(Control id) {
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    if (ALL_CONTROLS[i] == id) return i;
  }
  return 0;  // unreachable: every Control is in the list
}

RadioChecks radio_checks() {
  RadioChecks r{};
  for (size_t i = 0; i < PROFILE_COUNT; ++i) r[i] = control_checked(RADIO_CONTROLS[i]);
  return r;
}

const ControlLayout& control_layout(Control id) {
  for (const auto& l : LAYOUTS) {
    if (l.id == id) return l;
  }
  return LAYOUTS[0];  // unreachable: every Control has a row
}

void publish_selection() { g_published.store(selected_profile(radio_checks()), std::memory_order_release); }

const ProviderProfile* published_profile() { return g_published.load(std::memory_order_acquire); }

void note_glyph_caption(const Text& caption) {
  Glyph g = caption == GLYPH_HOLLOW ? HOLLOW : caption == GLYPH_RAISED ? RAISED : OTHER;
  g_glyph_base.store((g_flips.sum() << 2) | g, std::memory_order_release);
  g_shown = g == HOLLOW ? GLYPH_HOLLOW : g == RAISED ? GLYPH_RAISED : nullptr;
}

const char* glyph_caption() { return glyph_now() == RAISED ? GLYPH_RAISED : GLYPH_HOLLOW; }

void flip_glyph() { g_flips.add(); }

bool refresh_glyph() {
  if (glyph_now() == OTHER) return false;  // no flip since a caption was set
  const char* caption = glyph_caption();
  if (caption == g_shown) return false;
  g_shown = caption;
  show_glyph_caption(caption);
  return true;
}

unsigned long long glyph_flip_count() { return g_flips.sum(); }

void set_window_handlers(const WindowHandlers& handlers) { g_handlers = handlers; }

void stop_handler_delivery() { g_delivery_stopped = true; }

void deliver_click(Control id) {
  // A disabled control takes no clicks, however the click was sent.
  if (g_delivery_stopped || !control_enabled(id)) return;
  std::function<void()> handler;
  switch (id) {
    case Control::startservice: handler = g_handlers.on_start_click; break;
    case Control::exit: handler = g_handlers.on_exit_click; break;
    case Control::about: handler = g_handlers.on_about_click; break;
    case Control::wangsu:
    case Control::ksyun:
    case Control::baishan:
    case Control::hicloud:
    case Control::qcloud:
    case Control::ali: publish_selection(); break;
    default: break;
  }
  if (handler) handler();
}

void deliver_close() {
  if (g_delivery_stopped) return;
  if (g_handlers.on_main_destroying) g_handlers.on_main_destroying();
}
