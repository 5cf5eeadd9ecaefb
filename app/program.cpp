#include "app/program.h"

#include <vector>

#include "app/about_before_start.h"
#include "app/guard.h"
#include "app/handlers.h"
#include "app/program_settings.h"
#include "app/provider_probe.h"
#include "app/provider_switch.h"
#include "app/status_service.h"
#include "app/window/main_window.h"
#include "common/descriptor_reserve.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_lock.h"
#include "redirect/redirect_responder.h"
#include "server/completion_port_server.h"

namespace {

PageOpener& page_opener() {
  static PageOpener opener;
  return opener;
}

void wire_hosts_editor(HostsEditor& editor) {
  // The editor runs on the window thread, so it reads the radios themselves.
  HostsEditorHooks hooks;
  hooks.redirected_hosts = [] {
    const ProviderProfile* p = selected_profile(radio_checks());
    return p ? p->redirected_hosts : std::vector<Text>();
  };
  hooks.set_start_enabled = [](bool enabled) { set_control_enabled(Control::startservice, enabled); };
  hooks.handled_hosts = handled_hosts();
  editor.set_hooks(std::move(hooks));
}

}  // namespace

void wire_program(HostsEditor& editor) {
  WindowHandlers h;
  h.on_start_click = [&editor] { on_start_click(editor); };
  h.on_exit_click = [&editor] { on_exit_click(editor); };
  h.on_about_click = on_about_click;
  h.on_main_destroying = [&editor] { on_main_destroying(editor); };
  set_window_handlers(h);
  // Workers read the selection the window published and leave the glyph
  // flip in its atomic state: neither waits on the window thread.
  ResponderHooks responder;
  responder.current_rule = [] { return static_cast<const RedirectRule*>(published_profile()); };
  responder.own_request = answer_own_request;
  responder.after_answer = [](std::string_view request, const RequestHead& head, bool redirected,
                              ConnectionHandle connection) {
    observe_answer(request, head, redirected, connection);
    flip_glyph();
  };
  set_responder_hooks(responder);
  wire_provider_probe(&editor);
  set_switch_editor(&editor);
  wire_hosts_editor(editor);
}

int32_t app_main(HostsEditor& editor) {
  platform_program_start();
  // Before anything reads the hosts file: a second copy must not touch it.
  const Text path = editor.path();
  const HostsLock lock = take_hosts_lock(path);
  if (!lock.acquired && !lock.unavailable) platform_already_running(lock, path);
  // The host table for the whole run, before anything reads it (a refused
  // file is told now, before the window); the repair needs none of it.
  load_settings_at_start();
  const bool repaired = editor.repair(nullptr, handled_hosts()) == HostsRepair::repaired;
  // Before the server exists, so that the guard inherits no socket.
  start_hosts_guard();
  hold_descriptor_reserve();
  global_init();
  register_cleanup(global_cleanup);
  network_startup();
  wire_program(editor);
  if (!create_main_window()) fatal_exit("无法创建主窗口");
  if (repaired) show_message_box(REPAIRED_TEXT, "Tips", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
  if (editor.record_lost()) show_message_box(RECORD_LOST_TEXT, "Error", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
  on_main_created();
  show_main_window();
  run_message_loop();
  return 0;
}

void on_main_created() {
  show_message_box("重定向仅在Steam下载区设置为China(不含香港)时生效", "Tips", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
}

void set_page_opener(PageOpener opener) { page_opener() = std::move(opener); }

Text maker_page_url() { return status_page_url(); }

void on_about_click() {
  // Before Start there is no page yet: the check says what it can.
  if (!g_server || g_server->slot == 0) {
    about_before_start();
    return;
  }
  const Text url = maker_page_url();
  if (page_opener()) {
    page_opener()(url);
  } else {
    platform_open_page(url);
  }
}
