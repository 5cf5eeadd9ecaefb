#include "app/provider_probe.h"

#include <array>
#include <atomic>

#include "app/program_settings.h"
#include "app/provider_profiles.h"
#include "app/start_settings.h"
#include "app/status_service.h"
#include "common/file_io.h"
#include "common/message_box.h"
#include "common/own_address.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_memory.h"
#include "probe/probe_service.h"

namespace {

// The window's order, row by row, which the check's lines follow.
constexpr std::array<const char*, PROFILE_COUNT> WINDOW_ORDER = {"ksyun", "baishan", "hicloud",
                                                                 "wangsu", "qcloud", "ali"};

constexpr size_t HOSTS_READ_LIMIT = 16 * 1024 * 1024;

}  // namespace

// The hosts file as the check reads it: its lines, and the user's own lines
// that Start took out and keeps in the journal beside it until Exit. With
// their provider picked, Start would have kept them, so they are where the
// client would go. Read only: nothing is written.
Text hosts_text_now(const Text& path) {
  Bytes bytes;
  if (!read_whole_file(path, bytes, nullptr, HOSTS_READ_LIMIT)) bytes.clear();
  HostsState state;
  if (peek_hosts_journal(path, state)) {
    for (const RememberedLine& r : state.remembered) bytes += "\n" + r.line;
  }
  return bytes;
}

std::vector<probe::ProbeTarget> probe_targets() {
  std::vector<probe::ProbeTarget> out;
  for (const char* name : WINDOW_ORDER) out.push_back({name, profile_by_radio(name)->target_host});
  return out;
}

void wire_provider_probe(const HostsEditor* editor) {
  probe::ProbeConfig config;
  config.targets = probe_targets();
  // Read on the check's thread; the editor's path is fixed at its start.
  config.hosts_text = [editor] { return editor ? hosts_text_now(editor->path()) : std::string(); };
  config.measure = measure_now();
  // Where this program listens is never where a provider or its redirect is.
  config.race.own_addresses = {Text(OWN_ADDRESS)};
  if (page_address() != OWN_ADDRESS) config.race.own_addresses.push_back(page_address());
  // The check too: a resolver that answers that address gives no provider.
  config.own_addresses.assign(config.race.own_addresses.begin() + 1, config.race.own_addresses.end());
  probe::probe_service().configure(std::move(config));
  race_token();
}

void remember_target_addresses() { probe::probe_service().remember_targets(REMEMBER_TIMEOUT_MS); }

Text measure_off_text() {
  // Said where it was turned off: the front end's flag, else the file.
  const Text& file = settings_file_shown_name();
  const Text hint = !start_settings().measure ? start_settings().measure_off_hint
                                              : "把 " + file + " 中的 measure=off 改为 measure=on 即可打开 (set measure=on in " +
                                                    file + " to turn it on)";
  return "测量已关闭: 本程序不检查服务商, 也不自行连接网络 (measuring is off: no check, no race, no connection "
         "of the program's own).\n" +
         hint;
}

Text check_tip_text(const std::vector<probe::CheckResult>& results) {
  const Text hint = stale_target_hint(results);
  return probe::format_check_lines(results) + (hint.empty() ? "" : hint + "\n") + "\n按下启动重定向之后, 关于将打开状态页 " +
         status_page_url();
}

bool about_check_then_tip() {
  // One box at a time: About pressed again while it is open adds none.
  static std::atomic<bool> open{false};
  if (open.exchange(true)) return false;
  if (!probe::probe_service().measuring()) {
    // Said, not done: the user chose that the program asks no one.
    show_message_box(measure_off_text(), "Tips", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
    open.store(false);
    return true;
  }
  // The box comes from the check's own thread, so the window never waits.
  const bool started = probe::probe_service().start_check([](const std::vector<probe::CheckResult>& results) {
    show_message_box(check_tip_text(results), "Tips", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
    open.store(false);
  });
  if (!started) open.store(false);
  return started;
}
