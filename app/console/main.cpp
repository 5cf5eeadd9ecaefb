// The native program: the same start-up, handlers, hosts editor, server and
// responder as the Windows program, with the in-memory window drawn on the
// terminal and driven by keys. Signals that end a console program (Ctrl-C,
// SIGTERM, SIGHUP) close the window, so they run the exit sequence and the
// hosts file is put back.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/console/console_charset_posix.h"
#include "app/console/console_log.h"
#include "app/console/console_options.h"
#include "app/console/console_render.h"
#include "app/console/key_decoder.h"
#include "app/window/main_window_model.h"
#include "app/open_page_posix.h"
#include "app/guard.h"
#include "app/handlers.h"
#include "app/program.h"
#include "app/provider_probe.h"
#include "probe/probe_service.h"
#include "app/start_failure.h"
#include "app/console/terminal_posix.h"
#include "common/message_box.h"
#include "common/wait.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_lock.h"
#include "redirect/redirect_responder.h"
#include "server/completion_port_server.h"

namespace {

constexpr unsigned STATUS_INTERVAL_MS = 100;  // at most ten status updates a second
constexpr int INPUT_POLL_MS = 100;

ConsoleOptions g_options;
ConsoleTerminal g_terminal;
// Output that is no terminal (a service, a pipe) gets one line per event
// instead of the frame; the terminal front end is left as it is.
ServiceLog g_log;
bool g_log_mode = false;
std::thread::id g_window_thread;

int g_signal_pipe[2] = {-1, -1};

// Boxes: the input thread turns Enter into a dismissal while one is open.
std::atomic<int> g_box_depth{0};
std::atomic<unsigned> g_dismissals{0};
std::atomic<bool> g_stdin_open{true};
std::mutex g_box_mutex;
std::condition_variable g_box_cv;

// Window thread only.
std::optional<ConsoleWindowView> g_drawn_view;
int g_drawn_width = 0;
Text g_drawn_status;
unsigned g_status_tick = 0;
bool g_served = false;  // a serving line was drawn this run
bool g_ready = false;
std::vector<HostsReport> g_hosts_reports;
bool g_started_logged = false;
// The provider check's table under the frame, once `t` asked for it.
std::vector<Text> g_check_table;
// Any thread.
std::atomic<bool> g_draw_posted{false};
// The screen's lines are no longer ours to count (a resize reflowed them, a
// box that waited for Enter was read and dismissed): clear it and draw the
// window from the top.
std::atomic<bool> g_redraw_from_top{false};

const int CLOSING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// The signals the input thread turns into window events.
const int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

void on_signal(int sig) {
  // Only a write: the close or the redraw is posted by the input thread.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void install_signal_handling() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : HANDLED_SIGNALS) sigaddset(&set, sig);
  // Blocked everywhere but the input thread, so no other thread's system
  // call is interrupted; one that comes early waits for that thread.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : HANDLED_SIGNALS) ::sigaction(sig, &sa, nullptr);
  // A reader that went away must not end us before the hosts file is back.
  ::signal(SIGPIPE, SIG_IGN);
}

ConsoleStatus current_status() {
  ConsoleStatus st;
  st.serving = g_server && g_server->slot != 0;
  st.profile = published_profile();
  st.address = "127.0.0.249";
  st.port = start_settings().port;
  st.hosts_path = hosts_file_path();
  const ResponderCounts counts = responder_counts();
  st.redirected = counts.redirected;
  st.passed_through = counts.passed_through;
  st.glyph = control_caption(Control::label1);
  const auto probe_view = probe::probe_service().view();
  if (probe_view.race_state == probe::RaceState::DONE && probe_view.fastest >= 0) {
    st.fastest = probe_view.race[static_cast<size_t>(probe_view.fastest)].provider;
  }
  return st;
}

// In place, and at most ten times a second however busy the server is.
void draw_status(bool force) {
  const ConsoleStatus st = current_status();
  if (st.serving) g_served = true;
  const Text status = render_status(st, g_terminal.width(0) - 1);
  if (!force && status == g_drawn_status) return;
  const unsigned now = tick_count();
  if (!force && now - g_status_tick < STATUS_INTERVAL_MS) return;  // the input thread asks again
  g_status_tick = now;
  g_drawn_status = status;
  g_terminal.show_status(status);
}

// Window thread: the frame when a control changed or the terminal was
// resized, else only the status line.
void draw_window() {
  g_draw_posted = false;
  refresh_glyph();  // the label follows the workers' flips on this tick only
  if (g_log_mode || g_box_depth.load() > 0 || !main_window_visible()) return;
  if (g_redraw_from_top.exchange(false)) {
    g_terminal.reset_screen();
    g_drawn_view.reset();
  }
  const int width = g_terminal.width(CONSOLE_FRAME_WIDTH);
  ConsoleWindowView view = capture_window_view();
  if (!g_drawn_view || view != *g_drawn_view || width != g_drawn_width) {
    g_drawn_view = view;
    g_drawn_width = width;
    std::vector<Text> frame = render_window(view, width);
    frame.insert(frame.end(), g_check_table.begin(), g_check_table.end());
    g_terminal.print_frame(frame);
    draw_status(true);
    return;
  }
  draw_status(false);
}

void post_draw() {
  if (g_draw_posted.exchange(true)) return;
  post_window_task(draw_window);
}

// The window's observer: runs on the window thread after every change. The
// drawing waits for the queue to come round, so a handler that changes
// seven controls is drawn once, and a flood of glyph flips costs a flag.
void on_window_changed() {
  if (!g_ready && main_window_visible()) {
    g_ready = true;
    if (g_options.start) post_click(Control::startservice);
  }
  // Start disables the radios once the server listens: the moment to say so.
  if (g_log_mode && !g_started_logged && g_server && g_server->slot != 0) {
    g_started_logged = true;
    g_log.info(started_line(current_status()));
  }
  post_draw();
}

// The counts a line names: those that are not zero (an edit that changed
// nothing still says so).
HostsChange change_of(const Text& path, size_t added, size_t taken_out, size_t put_back) {
  HostsChange change;
  change.path = path;
  auto count = [](size_t n) { return n == 0 ? -1L : static_cast<long>(n); };
  change.added = count(added);
  change.taken_out = count(taken_out);
  change.put_back = count(put_back);
  if (added == 0 && taken_out == 0 && put_back == 0) change.added = 0;
  return change;
}

HostsChange change_of(const HostsReport& r) { return change_of(r.path, r.added, r.taken_out, r.put_back); }

// The one place the log learns what happened to the hosts file.
void log_hosts_change(const HostsChange& change) {
  if (g_log_mode) g_log.info(hosts_change_line(change));
}

// The editor's success box comes once its lines are in the file, with what
// that Start changed.
void on_hosts_applied() {
  const HostsOutcome& o = last_start_outcome();
  log_hosts_change(change_of(o.path, o.added, o.taken_out, o.put_back));
}

void console_message_box(const Text& text, const Text& title, unsigned style) {
  const bool on_window_thread = std::this_thread::get_id() == g_window_thread;
  const unsigned seen = g_dismissals.load();
  g_box_depth.fetch_add(1);
  // The keys stay unechoed while a box waits: the input thread reads the
  // Enter that dismisses it, and nothing typed meanwhile lands on the screen.
  if (g_log_mode) {
    if (title == "done!") on_hosts_applied();
    const Text line = box_line(text, title);
    if (box_is_error(title, style)) {
      g_log.error(line);
    } else {
      g_log.info(line);
    }
  } else {
    g_terminal.hide_status();
    g_terminal.print_text(title + ": " + text);
  }
  if (g_terminal.input_is_tty() && g_stdin_open.load()) {
    if (g_log_mode) {
      g_log.info("[Enter]");
    } else {
      g_terminal.print_text("[Enter]");
    }
    g_redraw_from_top = true;
    // Like a modal box's own loop, the window's messages keep flowing, so a
    // signal's close runs now, nested, as a close would on Windows.
    while (g_dismissals.load() == seen && g_stdin_open.load()) {
      if (on_window_thread) process_pending_messages();
      std::unique_lock<std::mutex> lock(g_box_mutex);
      g_box_cv.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  if (g_box_depth.fetch_sub(1) == 1) {
    if (on_window_thread) {
      // The box scrolled the window away: show it again.
      g_drawn_view.reset();
      post_draw();
    }
  }
}

// Window thread: the table replaces what stood under the frame.
void show_check_table(std::vector<Text> lines) {
  g_check_table = std::move(lines);
  g_drawn_view.reset();
  post_draw();
}

// `t`: the check on its own thread; the window draws its table when it ends.
void start_check_table() {
  // Posted first, so the results, posted from the check's thread, come after it.
  if (!probe::probe_service().measuring()) {
    post_window_task([] { show_check_table({"provider check: measuring is off (started with --no-measure)"}); });
    return;
  }
  post_window_task([] { show_check_table({"provider check: running (at most 5 s)"}); });
  const bool started = probe::probe_service().start_check([](const std::vector<probe::CheckResult>& results) {
    std::vector<Text> lines = {"provider check:"};
    for (const Text& l : text_split_crlf(text_replace(probe::format_check_lines(results), "\n", "\r\n"))) {
      lines.push_back("  " + l);
    }
    post_window_task([lines] { show_check_table(lines); });
  });
  if (!started) post_window_task([] { show_check_table({"provider check: one runs already; t again once it ends"}); });
}

// A decoded key (KeyDecoder): Enter is '\n'.
void on_key(char key) {
  if (g_box_depth.load() > 0) {
    if (key == '\n') {
      g_dismissals.fetch_add(1);
      g_box_cv.notify_all();
    }
    return;
  }
  if (key == 't') {
    start_check_table();
    return;
  }
  Control id;
  if (console_control_for_key(key, id)) post_click(id);
}

void input_loop() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : HANDLED_SIGNALS) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  KeyDecoder decoder;
  for (;;) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {0, POLLIN, 0}};
    const nfds_t n = g_stdin_open.load() ? 2 : 1;
    int rc = ::poll(fds, n, INPUT_POLL_MS);
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      unsigned char sigs[16];
      ssize_t got = ::read(g_signal_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i) {
        if (sigs[i] == SIGWINCH) {
          g_redraw_from_top = true;
        } else if (sigs[i] == SIGINT) {
          // The shell's convention for a run that Ctrl-C ended: 128 + 2.
          post_window_task([] {
            set_exit_code(EXIT_INTERRUPTED);
            post_close();
          });
        } else {
          post_close();
        }
      }
    }
    if (rc == 0) decoder.timeout();
    if (rc > 0 && n == 2 && fds[1].revents) {
      char keys[64];
      ssize_t got = ::read(0, keys, sizeof keys);
      if (got > 0) {
        for (char key : decoder.feed(std::string(keys, static_cast<size_t>(got)))) on_key(key);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input (or a terminal that went away): keys are over, the
        // program is not; a box must not wait for an Enter that cannot come.
        g_stdin_open.store(false);
        g_box_cv.notify_all();
      }
    }
    // Each turn: the status line follows the traffic (draw_window limits
    // it to ten times a second and writes nothing when it is the same).
    post_draw();
  }
}

// With nobody at a terminal to try again, a failed Start ends the run: the
// exit sequence runs, and the exit code tells the script.
void on_start_failed() {
  if (!g_options.start || g_terminal.input_is_tty()) return;
  set_exit_code(EXIT_START_FAILED);
  post_click(Control::exit);
}

void on_window_created() {
  set_message_box_sink(console_message_box);
  set_start_failure_observer(on_start_failed);
  if (!g_options.provider.empty()) {
    for (Control r : RADIO_CONTROLS) set_control_checked(r, control_layout(r).name == g_options.provider);
  }
  g_terminal.enter_key_mode();
  std::thread(input_loop).detach();
}

void on_about(const Text& url) {
  if (g_log_mode) {
    g_log.info(url);
  } else {
    g_terminal.print_text(url);
  }
  open_page_in_desktop(url);
}


// A Start that failed at the hosts file is no run to serve from: with
// --start, the exit sequence runs and the exit code says so. Start's
// change is logged with its box; the exit sequence's here.
void on_hosts_outcome(const HostsReport& report) {
  g_hosts_reports.push_back(report);
  if (g_log_mode && report.at_exit) {
    if (report.ok) {
      log_hosts_change(change_of(report));
    } else {
      g_log.error("hosts file NOT restored: " + report.what);
    }
  }
  if (report.at_exit || report.ok || !g_options.start) return;
  const Text line = "tovrendi: cannot edit " + report.path + ": " + report.what;
  if (g_log_mode) {
    g_log.error(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  set_exit_code(EXIT_HOSTS_FAILED);
  post_click(Control::exit);
}

// What the end says about the hosts file: what each edit changed, and
// whether the exit sequence put it back; nothing when the run never
// changed the file.
std::vector<Text> hosts_outcome_lines() {
  std::vector<Text> lines;
  std::optional<Text> verdict;  // the last line
  for (const HostsReport& r : g_hosts_reports) {
    if (r.ok) lines.push_back(hosts_change_line(change_of(r)));
    if (r.at_exit) verdict = r.ok ? Text("hosts file restored") : "hosts file NOT restored: " + r.what;
  }
  if (verdict) lines.push_back(*verdict);
  return lines;
}

void at_program_end() {
  if (g_log_mode) {
    ConsoleStatus st = current_status();
    st.serving = g_started_logged;
    g_log.info(stopped_line(st));
    g_terminal.finish();
    return;
  }
  // The last serving line counts every request answered: the exit sequence
  // holds the window thread, so no refresh tick may have come since the
  // last one. The server has stopped by now; the line is what it served.
  ConsoleStatus st = current_status();
  if (g_served && !st.serving) {
    st.serving = true;
    const Text status = render_status(st, g_terminal.width(0) - 1);
    if (status != g_drawn_status) g_terminal.show_status(status);
  }
  g_terminal.finish(hosts_outcome_lines());
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> cwd(4096);
  while (!::getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  std::string dir = cwd.data();
  return (dir == "/" ? "" : dir) + "/" + path;
}

// --restore: the start-up repair alone, for scripts and service managers.
int restore_only() {
  const Text path = hosts_file_path();
  const HostsLock lock = take_hosts_lock(path);
  if (!lock.acquired && !lock.unavailable) platform_already_running(lock);
  switch (repair_hosts(path, nullptr, handled_hosts())) {
    case HostsRepair::clean: g_log.info("tovrendi: " + path + " is clean"); break;
    case HostsRepair::repaired: g_log.info("tovrendi: " + path + " restored"); break;
    case HostsRepair::failed: {
      const HostsOutcome& o = last_hosts_outcome();
      const Text why = o.read_back_differs  ? Text("the file read back is not what was written")
                       : o.system_error != 0 ? file_error_text(o.system_error)
                                             : Text("it could not be changed");
      g_log.error("tovrendi: could not put " + path + " back: " + why);
      release_hosts_lock();
      return EXIT_HOSTS_FAILED;
    }
  }
  release_hosts_lock();
  if (last_run_record_lost()) {
    std::fprintf(stderr, "tovrendi: %s\n", RECORD_LOST_TEXT);
    return EXIT_HOSTS_FAILED;
  }
  return 0;
}

// --check: the check alone, printed; no lock, no file written.
int check_only() {
  set_hosts_file_path(absolute_path(g_options.hosts_file));
  const std::string hosts = hosts_text_now();
  const auto results = probe::run_check(probe_targets(), hosts, probe::CheckSettings{});
  const std::string out = g_options.json ? probe::format_check_json(results) + "\n" : probe::format_check_lines(results);
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The editor's waits are for Windows' batch-file fallbacks and its DNS
  // client settling; natively there is neither, so Start and Exit wait for
  // nothing.
  hosts_editor_settings().create_wait_ms = 0;
  hosts_editor_settings().grant_wait_ms = 0;
  hosts_editor_settings().write_wait_ms = 0;
  if (is_hosts_guard_process()) return run_guard();
  const std::string program = argc > 0 && argv[0] ? argv[0] : "tovrendi";
  // The terminal's character set is the locale's; only the character type
  // is taken from it (messages, numbers and the rest stay as they are).
  std::setlocale(LC_CTYPE, "");
  select_terminal_codeset(nl_langinfo(CODESET));
  g_log.open(1, 2);
  g_options = parse_console_options(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (g_options.action) {
    case ConsoleAction::usage_error:
      // One line that says what is wrong, and where the rest is.
      g_log.error("tovrendi: " + g_options.error);
      std::fprintf(stderr, "%s\n", CONSOLE_TRY_HELP);
      return EXIT_BAD_COMMAND_LINE;
    // The usage's glyphs are GBK like every text of ours.
    case ConsoleAction::help: std::fputs(to_terminal(terminal_text(console_usage(program))).c_str(), stdout); return 0;
    case ConsoleAction::version: std::printf("%s\n", CONSOLE_VERSION); return 0;
    case ConsoleAction::restore:
      set_hosts_file_path(absolute_path(g_options.hosts_file));
      return restore_only();
    case ConsoleAction::check: return check_only();
    case ConsoleAction::run: break;
  }

  install_signal_handling();
  g_window_thread = std::this_thread::get_id();
  // Taken as the user meant it: start-up moves to the program's folder.
  set_hosts_file_path(absolute_path(g_options.hosts_file));
  start_settings().port = g_options.port;
  start_settings().hosts_failure_in_exit_code = true;
  start_settings().measure = g_options.measure;
  start_settings().measure_off_hint = "不带 --no-measure 启动即可打开 (start without --no-measure to turn it on)";
  g_terminal.open(0, 1);
  g_log_mode = !g_terminal.output_is_tty();
  // First in the clean-up list: the terminal is itself again before the
  // rest of the end runs.
  register_cleanup(at_program_end);
  set_window_created_hook(on_window_created);
  set_hosts_outcome_sink(on_hosts_outcome);
  set_window_observer(on_window_changed);
  set_page_opener(on_about);
  return app_main();
}
