#include "app/handlers.h"

#include "app/host_counts.h"
#include "app/provider_switch.h"
#include "app/https_listener.h"
#include "app/program_end.h"
#include "app/provider_probe.h"
#include "app/start_failure.h"
#include "app/start_settings.h"
#include "app/status_service.h"
#include "app/window/main_window.h"
#include "common/message_box.h"
#include "common/own_address.h"
#include "hosts/hosts_editor.h"
#include "redirect/redirect_responder.h"
#include "server/completion_port_server.h"

void on_start_click(HostsEditor& editor) {
  // The workers read the selection from here; the radios are disabled
  // below before anything can change it.
  publish_selection();
  if (!g_server->start(Text(OWN_ADDRESS), true, start_settings().port, on_server_event, 1000, 1)) {
    report_start_failure(g_server->start_error(), Text(OWN_ADDRESS), start_settings().port);
    return;
  }
  for (Control c : {Control::ksyun, Control::wangsu, Control::baishan, Control::hicloud, Control::qcloud,
                    Control::ali, Control::startservice}) {
    set_control_enabled(c, false);
  }
  note_serving_started();
  allow_switch_waits();
  start_https_listener(page_address());
  // Before the lines are written, while DNS still gives the providers' own
  // addresses (a resolver that reads the hosts file gives ours after).
  remember_target_addresses();
  {
    HostsEditMark editing;  // a switch asked for meanwhile is refused
    editor.prepare(HOSTS_APPLY);
  }
  if (editor.last_report().failed) {
    // Nothing points at the server: it stops, and the window is as it was
    // before the click, so Start can be tried again.
    g_server->stop();
    for (Control c : RADIO_CONTROLS) set_control_enabled(c, true);
    set_control_enabled(Control::startservice, true);
    report_hosts_outcome(editor.last_report());
  }
}

void on_exit_click(HostsEditor& editor) { on_main_destroying(editor); }

void on_main_destroying(HostsEditor& editor) {
  set_control_enabled(Control::exit, false);
  end_switch_waits();
  editor.clear_lines();
  const bool had_lines = editor.file_dirty();
  HostsEditMark editing;
  editor.prepare(HOSTS_CLEANUP);
  if (had_lines) {
    // What Start changed is told here: an exit inside the wait after its
    // write ends it before it could tell.
    if (!editor.last_start_report().failed) report_hosts_outcome(editor.last_start_report());
    HostsReport report = editor.last_report();
    report.at_exit = true;
    report.lines_left = editor.file_dirty();
    report_hosts_outcome(report);
  }
  if (start_settings().hosts_failure_in_exit_code && editor.write_failed()) set_exit_code(EXIT_HOSTS_FAILED);
  // No worker waits on this thread (a POST /provider stopped waiting
  // above), so holding it here cannot deadlock.
  g_server->stop();
  stop_https_listener();
  // The loaded text kept between loads is the editor's last hold on memory.
  editor.release_text();
  end_program(0);
}
