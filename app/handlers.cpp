#include "app/handlers.h"

#include "app/program_end.h"
#include "app/provider_probe.h"
#include "app/start_settings.h"
#include "app/start_failure.h"
#include "app/window/main_window.h"
#include "common/message_box.h"
#include "common/own_address.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "redirect/redirect_responder.h"
#include "server/completion_port_server.h"

namespace {

HostsReport report_of(const HostsOutcome& o, bool at_exit) {
  HostsReport r;
  r.at_exit = at_exit;
  r.ok = !o.failed;
  r.path = o.path;
  r.added = o.added;
  r.taken_out = o.taken_out;
  r.put_back = o.put_back;
  if (o.read_back_differs) {
    r.what = "the file read back is not what was written";
  } else if (o.system_error != 0) {
    r.what = file_error_text(o.system_error);
  } else if (o.failed) {
    r.what = "it could not be changed";
  }
  return r;
}

}  // namespace

void on_start_click() {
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
  start_https_listener();
  // Before the lines are written, while DNS still gives the providers' own
  // addresses (a resolver that reads the hosts file gives ours after).
  remember_target_addresses();
  prepare_hosts(HOSTS_APPLY);
  const HostsOutcome& outcome = last_hosts_outcome();
  if (outcome.failed) {
    // Nothing points at the server: it stops, and the window is as it was
    // before the click, so Start can be tried again.
    g_server->stop();
    for (Control c : RADIO_CONTROLS) set_control_enabled(c, true);
    set_control_enabled(Control::startservice, true);
    report_hosts_outcome(report_of(outcome, false));
  }
}

void on_exit_click() { on_main_destroying(); }

void on_main_destroying() {
  set_control_enabled(Control::exit, false);
  clear_hosts_lines();
  const bool had_lines = hosts_file_dirty();
  prepare_hosts(HOSTS_CLEANUP);
  if (had_lines) {
    // What Start changed is told here: an exit inside the wait after its
    // write ends it before it could tell.
    if (!last_start_outcome().failed) report_hosts_outcome(report_of(last_start_outcome(), false));
    HostsReport report = report_of(last_hosts_outcome(), true);
    report.ok = !hosts_file_dirty();
    if (!report.ok) report.what = "the program's lines are still in " + hosts_file_path();
    report_hosts_outcome(report);
  }
  if (start_settings().hosts_failure_in_exit_code && hosts_write_failed()) set_exit_code(EXIT_HOSTS_FAILED);
  // No worker waits on this thread, so holding it here cannot deadlock.
  g_server->stop();
  stop_https_listener();
  end_program(0);
}
