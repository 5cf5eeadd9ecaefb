#include "app/console/console_front.h"

#include <cstdio>

#include "app/console/console_input.h"
#include "app/open_page_posix.h"
#include "app/program_settings.h"
#include "app/start_settings.h"
#include "app/status_service.h"
#include "app/window/main_window_model.h"
#include "common/own_address.h"
#include "common/wait.h"
#include "probe/probe_service.h"
#include "redirect/redirect_responder.h"
#include "server/completion_port_server.h"

namespace {

constexpr unsigned STATUS_INTERVAL_MS = 100;  // at most ten status updates a second

// The counts a line names: those that are not zero (an edit that changed
// nothing still says so).
HostsChange change_of(const HostsReport& r) {
  const size_t added = r.added, taken_out = r.taken_out, put_back = r.put_back;
  HostsChange change;
  change.path = r.path;
  auto count = [](size_t n) { return n == 0 ? -1L : static_cast<long>(n); };
  change.added = count(added);
  change.taken_out = count(taken_out);
  change.put_back = count(put_back);
  if (added == 0 && taken_out == 0 && put_back == 0) change.added = 0;
  return change;
}

}  // namespace

void ConsoleFront::open() {
  window_thread_ = std::this_thread::get_id();
  terminal_.open(0, 1);
  log_mode_ = !terminal_.output_is_tty();
}

ConsoleStatus ConsoleFront::current_status() const {
  ConsoleStatus st;
  st.serving = g_server && g_server->slot != 0;
  st.profile = published_profile();
  st.address = Text(OWN_ADDRESS);
  st.port = start_settings().port;
  st.hosts_path = editor_.path();
  const ResponderCounts counts = responder_counts();
  st.redirected = counts.redirected;
  st.passed_through = counts.passed_through;
  st.glyph = control_caption(Control::label1);
  const auto probe_view = probe::probe_service().view();
  if (probe_view.race_state == probe::RaceState::done && probe_view.fastest >= 0) {
    st.fastest = probe_view.race[static_cast<size_t>(probe_view.fastest)].provider;
  }
  return st;
}

// In place, and at most ten times a second however busy the server is.
void ConsoleFront::draw_status(bool force) {
  const ConsoleStatus st = current_status();
  if (st.serving) served_ = true;
  const Text status = render_status(st, terminal_.width(0) - 1);
  if (!force && status == drawn_status_) return;
  const unsigned now = tick_count();
  if (!force && now - status_tick_ < STATUS_INTERVAL_MS) return;  // the input thread asks again
  status_tick_ = now;
  drawn_status_ = status;
  terminal_.show_status(status);
}

// Window thread: the frame when a control changed or the terminal was
// resized, else only the status line.
void ConsoleFront::draw_window() {
  draw_posted_ = false;
  refresh_glyph();  // the label follows the workers' flips on this tick only
  if (log_mode_ || box_open() || !main_window_visible()) return;
  if (redraw_from_top_.exchange(false)) {
    terminal_.reset_screen();
    drawn_view_.reset();
  }
  const int width = terminal_.width(CONSOLE_FRAME_WIDTH);
  ConsoleWindowView view = capture_window_view();
  if (!drawn_view_ || view != *drawn_view_ || width != drawn_width_) {
    drawn_view_ = view;
    drawn_width_ = width;
    terminal_.print_frame(render_window(view, width), check_table_);
    draw_status(true);
    return;
  }
  draw_status(false);
}

void ConsoleFront::post_draw() {
  if (draw_posted_.exchange(true)) return;
  post_window_task([this] { draw_window(); });
}

// The drawing waits for the queue to come round, so a handler that changes
// seven controls is drawn once, and a flood of glyph flips costs a flag.
void ConsoleFront::on_window_changed() {
  if (!ready_ && main_window_visible()) {
    ready_ = true;
    if (options_.start) post_click(Control::startservice);
  }
  // Start disables the radios once the server listens: the moment to say so.
  if (log_mode_ && !started_logged_ && g_server && g_server->slot != 0) {
    started_logged_ = true;
    log_.info(started_line(current_status()));
  }
  post_draw();
}

// The one place the log learns what happened to the hosts file.
void ConsoleFront::log_hosts_change(const HostsChange& change) const {
  if (log_mode_) log_.info(hosts_change_line(change));
}

// The editor's success box comes once its lines are in the file, with what
// that Start changed.
void ConsoleFront::on_hosts_applied() const {
  log_hosts_change(change_of(editor_.last_start_report()));
}

void ConsoleFront::message_box(const Text& text, const Text& title, unsigned style) {
  const bool on_window_thread = std::this_thread::get_id() == window_thread_;
  const unsigned seen = open_box();
  // The keys stay unechoed while a box waits: the input thread reads the
  // Enter that dismisses it, and nothing typed meanwhile lands on the screen.
  if (log_mode_) {
    if (title == "done!") on_hosts_applied();
    const Text line = box_line(text, title);
    if (box_is_error(title, style)) {
      log_.error(line);
    } else {
      log_.info(line);
    }
  } else {
    terminal_.hide_status();
    terminal_.print_text(title + ": " + text);
  }
  if (terminal_.input_is_tty() && input_open()) {
    if (log_mode_) {
      log_.info("[Enter]");
    } else {
      terminal_.print_text("[Enter]");
    }
    redraw_from_top_ = true;
    // Like a modal box's own loop, the window's messages keep flowing, so a
    // signal's close runs now, nested, as a close would on Windows.
    wait_for_enter(seen, [on_window_thread] {
      if (on_window_thread) process_pending_messages();
    });
  }
  if (close_box() && on_window_thread) {
    // The box scrolled the window away: show it again.
    drawn_view_.reset();
    post_draw();
  }
}

// Window thread: the table replaces what stood under the frame; the frame
// itself is drawn again only when something was printed after it.
void ConsoleFront::show_check_table(std::vector<Text> lines) {
  check_table_ = std::move(lines);
  if (log_mode_ || box_open() || !drawn_view_ || !terminal_.replace_under_frame(check_table_)) drawn_view_.reset();
  post_draw();
}

void ConsoleFront::say_under_frame(const Text& line) {
  if (log_mode_) {
    log_.info(line);
    return;
  }
  show_check_table({line});
}

// The check runs on its own thread; the window draws its table when it ends.
void ConsoleFront::start_check_table() {
  // Posted first, so the results, posted from the check's thread, come after it.
  if (!probe::probe_service().measuring()) {
    post_window_task([this] { show_check_table({"provider check: measuring is off (--no-measure, or measure=off in the settings file)"}); });
    return;
  }
  post_window_task([this] { show_check_table({"provider check: running (at most 5 s)"}); });
  const bool started = probe::probe_service().start_check([this](const std::vector<probe::CheckResult>& results) {
    std::vector<Text> lines = {"provider check:"};
    for (const Text& l : text_split_crlf(text_replace(probe::format_check_lines(results), "\n", "\r\n"))) {
      lines.push_back("  " + l);
    }
    if (const Text hint = stale_target_hint(results); !hint.empty()) lines.push_back("  " + hint);
    post_window_task([this, lines] { show_check_table(lines); });
  });
  if (!started) {
    post_window_task([this] { show_check_table({"provider check: one runs already; t again once it ends"}); });
  }
}

void ConsoleFront::on_about(const Text& url) {
  if (log_mode_) {
    log_.info(url);
  } else {
    terminal_.print_text(url);
  }
  open_page_in_desktop(url);
}

// A Start that failed at the hosts file is no run to serve from: with
// --start, the exit sequence runs and the exit code says so. Start's
// change is logged with its box; the exit sequence's here.
void ConsoleFront::on_hosts_outcome(const HostsReport& report) {
  hosts_reports_.push_back(report);
  if (log_mode_ && report.at_exit) {
    if (report.ok()) {
      log_hosts_change(change_of(report));
    } else {
      log_.error("hosts file NOT restored: " + hosts_failure_text(report));
    }
  }
  if (report.at_exit || report.ok() || !options_.start) return;
  const Text line = "tovrendi: cannot edit " + report.path + ": " + hosts_failure_text(report);
  if (log_mode_) {
    log_.error(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  set_exit_code(EXIT_HOSTS_FAILED);
  post_click(Control::exit);
}

// What the end says about the hosts file: what each edit changed, and
// whether the exit sequence put it back; nothing when the run never
// changed the file.
std::vector<Text> ConsoleFront::hosts_outcome_lines() const {
  std::vector<Text> lines;
  std::optional<Text> verdict;  // the last line
  for (const HostsReport& r : hosts_reports_) {
    if (r.ok()) lines.push_back(hosts_change_line(change_of(r)));
    if (r.at_exit) verdict = r.ok() ? Text("hosts file restored") : "hosts file NOT restored: " + hosts_failure_text(r);
  }
  if (verdict) lines.push_back(*verdict);
  return lines;
}

void ConsoleFront::at_program_end() {
  if (log_mode_) {
    ConsoleStatus st = current_status();
    st.serving = started_logged_;
    log_.info(stopped_line(st));
    terminal_.finish();
    return;
  }
  // The last serving line counts every request answered: the exit sequence
  // holds the window thread, so no refresh tick may have come since the
  // last one. The server has stopped by now; the line is what it served.
  ConsoleStatus st = current_status();
  if (served_ && !st.serving) {
    st.serving = true;
    const Text status = render_status(st, terminal_.width(0) - 1);
    if (status != drawn_status_) terminal_.show_status(status);
  }
  terminal_.finish(hosts_outcome_lines());
}
