// The native front end's face: the in-memory window drawn on the terminal
// (the frame when a control changes, the status line in place), the message
// boxes, the provider check's table, and what the end says about the hosts
// file. With output that is no terminal (a service, a pipe) it writes one
// line per event instead.
#pragma once

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "app/console/console_log.h"
#include "app/console/console_options.h"
#include "app/console/console_render.h"
#include "app/console/terminal_posix.h"
#include "app/program_end.h"
#include "hosts/hosts_editor.h"

// `s` with no provider picked.
inline constexpr const char* NO_PROVIDER_PICKED = "未选择服务商: 先按 1-6 选择一个, 再按 s 启动";

class ConsoleFront {
 public:
  // `log` is opened; it, `options` and `editor` outlive the front.
  ConsoleFront(const ConsoleOptions& options, const ServiceLog& log, const HostsEditor& editor)
      : options_(options), log_(log), editor_(editor) {}

  // Main thread: looks at the terminal; from here on the front draws.
  void open();
  bool input_is_tty() const { return terminal_.input_is_tty(); }
  // --start: the run clicks Start itself, and ends when it fails.
  bool starts_by_itself() const { return options_.start; }
  // Keys arrive one by one and unechoed (the window exists by now).
  void enter_key_mode() { terminal_.enter_key_mode(); }

  // The window's observer (window thread, after every change).
  void on_window_changed();
  // The message-box sink (any thread).
  void message_box(const Text& text, const Text& title, unsigned style);
  // About while serving: the page's address, shown and opened.
  void on_about(const Text& url);
  // What Start or the exit sequence did to the hosts file.
  void on_hosts_outcome(const HostsReport& report);
  // `t`: the provider check on its own thread, its table under the frame.
  void start_check_table();
  // Window thread: one line under the frame, in the table's place.
  void say_under_frame(const Text& line);
  // The terminal was resized: the next draw starts from the top.
  void redraw_from_top() { redraw_from_top_ = true; }
  // Any thread: a draw on the window thread, once however often asked.
  void post_draw();
  // The clean-up's first routine: the terminal is itself again.
  void at_program_end();

 private:
  ConsoleStatus current_status() const;
  void draw_status(bool force);
  void draw_window();
  void show_check_table(std::vector<Text> lines);
  void log_hosts_change(const HostsChange& change) const;
  void on_hosts_applied() const;
  std::vector<Text> hosts_outcome_lines() const;

  const ConsoleOptions& options_;
  const ServiceLog& log_;
  const HostsEditor& editor_;
  ConsoleTerminal terminal_;
  bool log_mode_ = false;
  std::thread::id window_thread_;

  // Window thread only.
  std::optional<ConsoleWindowView> drawn_view_;
  int drawn_width_ = 0;
  Text drawn_status_;
  unsigned status_tick_ = 0;
  bool served_ = false;  // a serving line was drawn this run
  bool ready_ = false;
  std::vector<HostsReport> hosts_reports_;
  bool started_logged_ = false;
  // The provider check's table under the frame, once `t` asked for it.
  std::vector<Text> check_table_;
  // Any thread.
  std::atomic<bool> draw_posted_{false};
  // The screen's lines are no longer ours to count (a resize reflowed them, a
  // box that waited for Enter was read and dismissed): clear it and draw the
  // window from the top.
  std::atomic<bool> redraw_from_top_{false};
};
