#include "app/provider_switch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/provider_profiles.h"
#include "app/window/main_window.h"
#include "hosts/hosts_editor.h"
#include "probe/json_text.h"
#include "server/completion_port_server.h"

namespace {

HostsEditor* g_editor = nullptr;
// Set while a hosts edit runs; the window thread sets and clears it, a
// worker only reads it to refuse at once.
std::atomic<bool> g_editing{false};

std::mutex g_error_mutex;
Text g_last_error;

// Long enough for a write and its second of waiting under a slow system.
constexpr auto POST_WAIT = std::chrono::seconds(10);

// A worker's POST waits here for the window thread's answer. The exit
// sequence holds the window thread in the server's stop, which waits for
// the workers: it ends every wait first (`g_ending`), so no worker is left
// waiting on a thread that will not answer. Start clears it.
std::mutex g_wait_mutex;
std::condition_variable g_waits;
bool g_ending = false;  // under g_wait_mutex

void set_error(const Text& why) {
  std::lock_guard<std::mutex> lock(g_error_mutex);
  g_last_error = why;
}

void check_radio_of(const ProviderProfile* profile) {
  // The radios stay disabled; BM_SETCHECK touches one radio, so each is
  // set, and each set publishes the rule the workers read. The new one is
  // checked before the old one is unchecked: in between the rule is the
  // old provider's or the new one's, never none.
  for (Control c : RADIO_CONTROLS) {
    if (control_layout(c).name == std::string_view(profile->radio)) set_control_checked(c, true);
  }
  for (Control c : RADIO_CONTROLS) {
    if (control_layout(c).name != std::string_view(profile->radio)) set_control_checked(c, false);
  }
}

SwitchAnswer in_effect(const ProviderProfile* p) {
  return {200, "{\"provider\":" + probe::json_string(p->radio) + "}"};
}

// The form's one field: radio=NAME, nothing else.
std::string_view form_radio(std::string_view request) {
  const size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return {};
  std::string_view body = request.substr(head_end + 4);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  if (body.substr(0, 6) != "radio=") return {};
  return body.substr(6);
}

}  // namespace

void set_switch_editor(HostsEditor* editor) { g_editor = editor; }

bool hosts_edit_running() { return g_editing.load(); }

HostsEditMark::HostsEditMark() : owner_(!g_editing.exchange(true)) {}
HostsEditMark::~HostsEditMark() {
  if (owner_) g_editing.store(false);
}

Text last_switch_error() {
  std::lock_guard<std::mutex> lock(g_error_mutex);
  return g_last_error;
}

SwitchAnswer switch_provider(std::string_view name) {
  const ProviderProfile* to = name.empty() ? nullptr : profile_by_radio(name);
  if (!to) return {400, "not a provider: use one of ksyun, baishan, hicloud, wangsu, qcloud, ali\n"};
  const ProviderProfile* from = selected_profile(radio_checks());
  if (!g_editor || !g_server || g_server->slot == 0 || !from) return {409, "not serving\n"};
  if (from == to) return in_effect(to);
  // Also inside Start's or Exit's waits, which process messages.
  if (hosts_edit_running()) return {409, "another hosts edit runs\n"};
  HostsEditMark mark;
  const HostsSwitch done = g_editor->switch_to(to->redirected_hosts, [to] { check_radio_of(to); });
  if (done == HostsSwitch::failed) {
    Text why = hosts_failure_text(g_editor->last_report());
    if (why.empty()) why = "the hosts file could not be changed";
    why = g_editor->last_report().path + ": " + why;
    set_error(why);
    return {500, why + "\n"};
  }
  if (done == HostsSwitch::unchanged) check_radio_of(to);
  set_error(Text());
  return in_effect(to);
}

SwitchAnswer provider_post(std::string_view request) {
  const Text name(form_radio(request));
  if (!profile_by_radio(name)) return {400, "not a provider: use one of ksyun, baishan, hicloud, wangsu, qcloud, ali\n"};
  if (hosts_edit_running()) return {409, "another hosts edit runs\n"};
  struct Waited {
    bool done = false;  // under g_wait_mutex, as is the answer
    SwitchAnswer answer;
  };
  auto w = std::make_shared<Waited>();
  {
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    if (g_ending) return {409, "the program is ending\n"};
  }
  run_on_window_thread([w, name] {
    SwitchAnswer a = switch_provider(name);
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    w->answer = std::move(a);
    w->done = true;
    g_waits.notify_all();
  });
  std::unique_lock<std::mutex> lock(g_wait_mutex);
  if (!g_waits.wait_for(lock, POST_WAIT, [&w] { return w->done || g_ending; })) {
    return {409, "the window is busy; try again\n"};
  }
  if (!w->done) return {409, "the program is ending\n"};
  return w->answer;
}

void end_switch_waits() {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  g_ending = true;
  g_waits.notify_all();
}

void allow_switch_waits() {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  g_ending = false;
}
