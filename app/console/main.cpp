// The native program: the same start-up, handlers, hosts editor, server and
// responder as the Windows program, with the in-memory window drawn on the
// terminal (console_front) and driven by keys and signals (console_input).
// Here: the modes the options pick, and the wiring between them.
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/console/console_charset_posix.h"
#include "app/console/console_front.h"
#include "app/console/console_input.h"
#include "app/console/console_log.h"
#include "app/console/console_options.h"
#include "app/console/console_settings.h"
#include "app/console/key_decoder.h"
#include "app/console/lan_mode.h"
#include "app/guard.h"
#include "app/program.h"
#include "app/provider_profiles.h"
#include "app/provider_probe.h"
#include "app/provider_switch.h"
#include "app/start_failure.h"
#include "app/start_settings.h"
#include "app/window/main_window_model.h"
#include "common/companion_file.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_lock.h"
#include "probe/probe_service.h"

namespace {

// The running program's front: the clean-up and the hosts sink take plain
// functions, so they reach it here. Set once in run_window.
ConsoleFront* g_front = nullptr;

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

// A folder that others may write in and that is not sticky keeps none of
// the files the program writes beside the hosts file, so no edit of it can
// be made safely: said once, before anything is touched.
bool hosts_folder_refused(const HostsEditor& editor, const ServiceLog& log) {
  Text why;
  if (folder_keeps_companions(editor.path(), &why)) return false;
  log.error("tovrendi: cannot edit " + editor.path() + ": " + why);
  return true;
}

// --restore: the start-up repair alone, for scripts and service managers.
int restore_only(HostsEditor& editor, const ServiceLog& log) {
  const Text path = editor.path();
  const HostsLock lock = take_hosts_lock(path);
  if (!lock.acquired && !lock.unavailable) platform_already_running(lock, path);
  switch (editor.repair(nullptr, handled_hosts())) {
    case HostsRepair::clean: log.info("tovrendi: " + path + " is clean"); break;
    case HostsRepair::repaired: log.info("tovrendi: " + path + " restored"); break;
    case HostsRepair::failed: {
      log.error("tovrendi: could not put " + path + " back: " + hosts_failure_text(editor.last_report()));
      release_hosts_lock();
      return EXIT_HOSTS_FAILED;
    }
  }
  release_hosts_lock();
  if (editor.record_lost()) {
    std::fprintf(stderr, "tovrendi: %s\n", RECORD_LOST_TEXT);
    return EXIT_HOSTS_FAILED;
  }
  return 0;
}

// --check: the check alone, printed; no lock, no file written.
int check_only(const ConsoleOptions& options, const ServiceLog& log) {
  const std::string hosts = hosts_text_now(hosts_file_path(absolute_path(options.hosts_file)));
  const auto results = probe::run_check(probe_targets(), hosts, probe::CheckSettings{});
  const std::string out = options.json ? probe::format_check_json(results) + "\n" : probe::format_check_lines(results);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  print_stale_target_hint(results, log);
  return 0;
}

// A key while no box waits: `t` draws the check's table, the rest are the
// window's keys.
void on_key(ConsoleFront& front, char key) {
  if (key == 't') {
    front.start_check_table();
    return;
  }
  Control id;
  if (!console_control_for_key(key, id)) return;
  if (id == Control::startservice) {
    // As --provider none --start is refused: Start with no provider would
    // write the hosts lines and redirect nothing. Looked at on the window
    // thread, which owns the radios.
    post_window_task([&front] {
      if (selected_profile(radio_checks())) {
        post_click(Control::startservice);
      } else {
        front.say_under_frame(NO_PROVIDER_PICKED);
      }
    });
    return;
  }
  if (control_layout(id).kind == ControlKind::radio_button) {
    // While serving the radios are disabled: the key switches the provider
    // in effect instead, and the line under the frame says how it went.
    post_window_task([&front, id] {
      if (control_enabled(id)) {
        post_click(id);
        return;
      }
      const SwitchAnswer a = switch_provider(control_layout(id).name);
      front.say_under_frame(a.status == 200 ? "switched to " + Text(control_layout(id).name)
                                            : "switch to " + Text(control_layout(id).name) + " refused: " +
                                                  text_replace(a.body, "\n", ""));
    });
    return;
  }
  post_click(id);
}

// The window on the terminal, until the exit sequence ends the process.
int run_window(const ConsoleOptions& options, const ServiceLog& log, HostsEditor& editor) {
  install_signal_handling();
  static ConsoleFront front(options, log, editor);
  g_front = &front;
  if (hosts_folder_refused(editor, log)) return EXIT_HOSTS_FAILED;
  start_settings().port = options.port;
  start_settings().hosts_failure_in_exit_code = true;
  start_settings().measure = options.measure;
  start_settings().measure_off_hint = "不带 --no-measure 启动即可打开 (start without --no-measure to turn it on)";
  front.open();
  // First in the clean-up list: the terminal is itself again before the
  // rest of the end runs.
  register_cleanup([] { g_front->at_program_end(); });
  set_window_created_hook([&options] {
    set_message_box_sink([](const Text& text, const Text& title, unsigned style) {
      g_front->message_box(text, title, style);
    });
    // With nobody at a terminal to try again, a failed Start ends the run:
    // the exit sequence runs, and the exit code tells the script.
    set_start_failure_observer([] {
      if (!g_front->starts_by_itself() || g_front->input_is_tty()) return;
      set_exit_code(EXIT_START_FAILED);
      post_click(Control::exit);
    });
    if (!options.provider.empty()) {
      for (Control r : RADIO_CONTROLS) set_control_checked(r, control_layout(r).name == options.provider);
    }
    g_front->enter_key_mode();
    ConsoleInputHooks input;
    input.on_key = [](char key) { on_key(*g_front, key); };
    input.on_resize = [] { g_front->redraw_from_top(); };
    // Each turn: the status line follows the traffic (the draw limits it to
    // ten times a second and writes nothing when it is the same).
    input.on_turn = [] { g_front->post_draw(); };
    start_input_thread(std::move(input));
  });
  set_hosts_outcome_sink([](const HostsReport& report) { g_front->on_hosts_outcome(report); });
  set_window_observer([] { g_front->on_window_changed(); });
  set_page_opener([](const Text& url) { g_front->on_about(url); });
  return app_main(editor);
}

}  // namespace

int main(int argc, char** argv) {
  // A name the file layer left alone is said here, the guard's run too.
  set_companion_refusal_listener([](const Text& path, const Text& why) {
    std::fprintf(stderr, "tovrendi: left alone: %s (%s)\n", path.c_str(), why.c_str());
    std::fflush(stderr);
  });
  if (is_hosts_guard_process()) return run_guard();
  const std::string program = argc > 0 && argv[0] ? argv[0] : "tovrendi";
  // The terminal's character set is the locale's; only the character type
  // is taken from it (messages, numbers and the rest stay as they are).
  std::setlocale(LC_CTYPE, "");
  select_terminal_codeset(nl_langinfo(CODESET));
  static ServiceLog log;
  log.open(1, 2);
  static const ConsoleOptions options =
      parse_console_options(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (options.action) {
    case ConsoleAction::usage_error:
      // One line that says what is wrong, and where the rest is.
      log.error("tovrendi: " + options.error);
      std::fprintf(stderr, "%s\n", CONSOLE_TRY_HELP);
      return EXIT_BAD_COMMAND_LINE;
    // The usage's glyphs are GBK like every text of ours.
    case ConsoleAction::help:
      std::fputs(to_terminal(terminal_text(console_usage(program, terminal_speaks_chinese()))).c_str(), stdout);
      return 0;
    case ConsoleAction::version: std::printf("%s\n", CONSOLE_VERSION); return 0;
    default: break;
  }
  // Before anything reads the table: the file's names, or the built-in ones.
  load_console_settings(options.config.empty() ? std::string() : absolute_path(options.config), log);
  switch (options.action) {
    case ConsoleAction::check: return check_only(options, log);
    case ConsoleAction::lan: return run_lan(options, log);
    case ConsoleAction::dns_config: return print_dns_config(options, log);
    default: break;
  }
  // The editor's waits are for Windows' batch-file fallbacks and its DNS
  // client settling; natively there is neither, so Start and Exit wait for
  // nothing.
  HostsEditorSettings waits;
  waits.create_wait_ms = waits.grant_wait_ms = waits.write_wait_ms = 0;
  // Taken as the user meant it: start-up moves to the program's folder.
  static HostsEditor editor(absolute_path(options.hosts_file), waits);
  if (options.action == ConsoleAction::restore) {
    if (hosts_folder_refused(editor, log)) return EXIT_HOSTS_FAILED;
    return restore_only(editor, log);
  }
  return run_window(options, log, editor);
}
