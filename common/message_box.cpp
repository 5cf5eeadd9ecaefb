/*
 * Routes each box to a replaceable sink or, with none set, to the platform.
 */
#include "common/message_box.h"

#include <mutex>

#include "common/platform_exit.h"

namespace {

std::mutex g_sink_mutex;
MessageBoxSink g_sink;

}  // namespace

void set_message_box_sink(MessageBoxSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

void show_message_box(const Text& text, const Text& title, unsigned style) {
  style |= MSGBOX_TASKMODAL;
  MessageBoxSink sink;
  {
    // Copied under the lock but called outside it, so a sink may itself show a box or replace the
    // sink without deadlock.
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) {
    sink(text, title, style);
  } else {
    platform_message_box(text, title, style);
  }
}

void fatal_exit(const Text& message) {
  show_message_box(message, "Tovrendi", MSGBOX_OK | MSGBOX_ICON_ERROR);
  platform_exit_now(-1);
}
