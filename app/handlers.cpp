#include "app/handlers.h"

#include "app/program.h"
#include "app/program_end.h"
#include "app/provider_probe.h"
#include "app/start_failure.h"
#include "app/window/main_window.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "redirect/redirect_responder.h"
#include "server/completion_port_server.h"

StartSettings& start_settings() {
  static StartSettings settings;
  return settings;
}

void on_start_click() {
  // The workers read the selection from here; the radios are disabled
  // below before anything can change it.
  publish_selection();
  if (!g_server->start("127.0.0.249", true, start_settings().port, on_server_event, 1000, 1)) {
    report_start_failure(g_server->start_error(), "127.0.0.249", start_settings().port);
    return;
  }
  for (Control c : {Control::ksyun, Control::wangsu, Control::baishan, Control::hicloud, Control::qcloud,
                    Control::ali, Control::startservice}) {
    set_control_enabled(c, false);
  }
  start_https_listener();
  prepare_hosts(HOSTS_APPLY);
}

void on_exit_click() { on_main_destroying(); }

void on_main_destroying() {
  set_control_enabled(Control::exit, false);
  clear_hosts_lines();
  const bool had_lines = hosts_file_dirty();
  prepare_hosts(HOSTS_CLEANUP);
  if (had_lines) {
    report_hosts_outcome(!hosts_file_dirty(), "the program's lines are still in " + hosts_file_path());
  }
  if (start_settings().hosts_failure_in_exit_code && hosts_write_failed()) set_exit_code(EXIT_HOSTS_FAILED);
  // No worker waits on this thread, so holding it here cannot deadlock.
  g_server->stop();
  stop_https_listener();
  end_program(0);
}
