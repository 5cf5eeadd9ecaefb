#include "app/provider_probe.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/program_settings.h"
#include "app/provider_profiles.h"
#include "app/start_settings.h"
#include "app/window/main_window.h"
#include "common/file_io.h"
#include "common/message_box.h"
#include "common/own_address.h"
#include "common/striped_counter.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_memory.h"
#include "probe/hello_gate.h"
#include "probe/minute_counts.h"
#include "probe/probe_service.h"
#include "probe/tls_client_hello.h"
#include "redirect/redirect_responder.h"
#include "tovrendi_version.h"

namespace {

// The window's order, row by row, which the check's lines follow.
constexpr std::array<const char*, PROFILE_COUNT> WINDOW_ORDER = {"ksyun", "baishan", "hicloud",
                                                                 "wangsu", "qcloud", "ali"};

// Per handled host (H1..H10), then the names under S1, then any other
// name: redirected and passed-through counts side by side.
constexpr size_t SUFFIX_ROW = HOST_COUNT;
constexpr size_t OTHER_ROW = HOST_COUNT + 1;
constexpr size_t COUNT_ROWS = HOST_COUNT + 2;
StripedCounters<COUNT_ROWS * 2> g_host_counts;
probe::ClientCounts g_client_counts;

Text& page_address_text() {
  static Text address(OWN_ADDRESS);
  return address;
}

constexpr size_t MAX_SEND = 4096;            // what one send of the server takes at most
constexpr size_t MAX_SNI_NAMES = 64;         // distinct names kept; the rest count as "other"
constexpr size_t HOSTS_READ_LIMIT = 16 * 1024 * 1024;

CompletionPortServer* g_https = nullptr;
std::atomic<int> g_https_state{0};  // 0 off, 1 listening, 2 port taken

std::mutex g_tls_mutex;
std::map<std::string, uint64_t> g_tls_attempts;
// What each connection to the counter may cost, made at its start and
// stopped (never destroyed: a late event may still ask it) at its stop.
probe::HelloGate* g_hello_gate = nullptr;

size_t row_for_host(std::string_view host) {
  const auto& table = host_table();
  const auto handled_row = [&table](std::string_view name) {
    size_t i = 0;
    while (i < HOST_COUNT && name != table[i]) ++i;
    return i;
  };
  // A handled name holds no ':': a Host that is one is found before its
  // port is looked for, which reads the name byte by byte from its end.
  if (const size_t row = handled_row(host); row < HOST_COUNT) return row;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    host = host.substr(0, colon);
    if (const size_t row = handled_row(host); row < HOST_COUNT) return row;
  }
  const Text& s1 = domain_suffix();
  if (host.size() > s1.size() && host.substr(host.size() - s1.size()) == s1) return SUFFIX_ROW;
  return OTHER_ROW;
}

std::string make_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 8; ++i) {
    const unsigned v = rd();
    for (int k = 0; k < 4; ++k) t += hex[(v >> (k * 4)) & 0xf];
  }
  return t;
}

void send_in_pieces(ConnectionHandle connection, const std::string& answer) {
  // The server sends at most MAX_SEND bytes at once, and keeps the order of
  // the sends on one connection.
  for (size_t at = 0; at < answer.size(); at += MAX_SEND) g_server->send(connection, answer.substr(at, MAX_SEND));
}

void count_tls_attempt(const std::string& name) {
  // g_tls_mutex held.
  const std::string key = name.empty() ? "(no name)" : name;
  auto it = g_tls_attempts.find(key);
  if (it != g_tls_attempts.end()) {
    ++it->second;
  } else if (g_tls_attempts.size() < MAX_SNI_NAMES) {
    g_tls_attempts[key] = 1;
  } else {
    ++g_tls_attempts["(other)"];
  }
}

}  // namespace

// The hosts file as the check reads it: its lines, and the user's own lines
// that Start took out and keeps in the journal beside it until Exit. With
// their provider picked, Start would have kept them, so they are where the
// client would go. Read only: nothing is written.
std::string hosts_text_now(const Text& path) {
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

void set_page_address(const Text& address) { page_address_text() = address; }
const Text& page_address() { return page_address_text(); }

std::vector<probe::ClientCount> client_counts() { return g_client_counts.rows(); }

Text status_page_url() {
  const int32_t port = start_settings().port;
  Text url = "http://" + page_address();
  if (port != 80) {
    url += ':';
    url += int_to_text(port);
  }
  url += '/';
  return url;
}

const std::string& race_token() {
  static const std::string token = make_token();
  return token;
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

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<uint64_t> count_totals() {
  const auto sums = g_host_counts.sums();
  return std::vector<uint64_t>(sums.begin(), sums.end());
}

// The counts' totals once a second, so that the page can tell the last
// minute; the requests only ever add to the totals.
probe::MinuteCounts& minute_counts() {
  static probe::MinuteCounts* counts = [] {
    auto* c = new probe::MinuteCounts;  // never destroyed: its thread runs to the end
    c->sample(steady_ms(), count_totals());
    std::thread([c] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        c->sample(steady_ms(), count_totals());
      }
    }).detach();
    return c;
  }();
  return *counts;
}

std::atomic<int64_t> g_started_at{-1};  // Unix seconds of the last Start; -1: none

}  // namespace

void note_serving_started() {
  g_started_at.store(unix_seconds());
  minute_counts();
}

std::vector<probe::HostCount> host_counts() {
  const std::vector<uint64_t> sums = count_totals();
  const std::vector<uint64_t> minute = minute_counts().last_minute(steady_ms(), sums);
  std::vector<probe::HostCount> out;
  for (size_t i = 0; i < COUNT_ROWS; ++i) {
    const uint64_t redirected = sums[i * 2], passed = sums[i * 2 + 1];
    // The ten and the row of any other name always show; the names under
    // the suffix once something landed there.
    if (i == SUFFIX_ROW && redirected == 0 && passed == 0) continue;
    const Text name = i < HOST_COUNT ? host_table()[i] : i == SUFFIX_ROW ? "*" + domain_suffix() : Text("(other)");
    out.push_back({name, redirected, passed, minute[i * 2], minute[i * 2 + 1]});
  }
  return out;
}

probe::StatusSnapshot status_snapshot() {
  probe::StatusSnapshot s;
  if (const ProviderProfile* p = published_profile()) {
    s.provider = p->radio;
    s.target = p->target_host;
  }
  s.requests = host_counts();
  s.clients = client_counts();
  const int https = g_https_state.load();
  s.https_listener = https == 1 ? "listening" : https == 2 ? "port taken" : "off";
  s.https_address = page_address() + ":" + int_to_text(start_settings().https_port);
  {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    s.https_attempts.assign(g_tls_attempts.begin(), g_tls_attempts.end());
  }
  const auto v = probe::probe_service().view();
  s.check = v.check;
  s.check_running = v.check_running;
  s.race_state = v.race_state;
  s.race_path = v.race_path;
  s.race = v.race;
  s.race_fastest = v.fastest;
  s.race_token = race_token();
  s.measure = measure_now();
  s.table = settings_in_use().source();
  s.settings_file = settings_file_shown_name();
  s.version = TOVRENDI_VERSION_SHORT;
  s.started_at = g_started_at.load();
  s.now = unix_seconds();
  for (size_t i = 0; i < HOST_COUNT; ++i) {
    Text key = "H";
    key += int_to_text(static_cast<int64_t>(i) + 1);
    s.target_keys.push_back({host_table()[i], key});
  }
  return s;
}

bool answer_own_request(std::string_view request, const RequestHead& head, ConnectionHandle connection) {
  if (!probe::is_own_host(head.host, page_address())) return false;
  std::string answer;
  switch (probe::route_page_request(head, request, race_token())) {
    case probe::PageRoute::page:
      answer = probe::page_answer(200, "OK", "text/html; charset=utf-8", probe::status_html(status_snapshot(), probe::page_language(request)));
      break;
    case probe::PageRoute::json:
      answer = probe::page_answer(200, "OK", "application/json", probe::status_json(status_snapshot()));
      break;
    case probe::PageRoute::race:
      switch (probe::probe_service().start_race()) {
        case probe::RaceStart::started: answer = probe::page_answer(202, "Accepted", "text/plain", "race started\n"); break;
        case probe::RaceStart::running: answer = probe::page_answer(409, "Conflict", "text/plain", "a race runs\n"); break;
        case probe::RaceStart::no_chunk:
          answer = probe::page_answer(409, "Conflict", "text/plain", "no chunk requested yet\n");
          break;
        case probe::RaceStart::off:
          answer = probe::page_answer(409, "Conflict", "text/plain", "measuring is off\n");
          break;
      }
      break;
    case probe::PageRoute::provider:  // the switch arrives with its own change
    case probe::PageRoute::not_found:
      answer = probe::page_answer(404, "Not Found", "text/plain", "not found\n");
      break;
    case probe::PageRoute::forbidden:
      answer = probe::page_answer(403, "Forbidden", "text/plain", "forbidden\n");
      break;
  }
  send_in_pieces(connection, answer);
  return true;
}

void observe_answer(std::string_view request, const RequestHead& head, bool redirected, ConnectionHandle connection) {
  g_host_counts.add(row_for_host(head.host) * 2 + (redirected ? 0 : 1));
  g_client_counts.add(g_server->client_address(connection), redirected);
  if (redirected) probe::probe_service().note_redirected_request(request, head);
}

void on_tls_event(int32_t event, ConnectionHandle connection, int32_t bytes) {
  CompletionPortServer* server = g_https;
  probe::HelloGate* gate = g_hello_gate;
  if (!server || !gate) return;
  switch (event) {
    case EVENT_CONNECTED: gate->admit(connection); return;
    case EVENT_CLOSED: gate->forget(connection); return;
    case EVENT_DATA: break;
    default: return;
  }
  const probe::HelloSeen seen = gate->feed(connection, server->received_view(connection, bytes));
  if (!seen.counted) return;
  {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    count_tls_attempt(seen.name);
  }
  // Never an answer: the client sees the connection end and goes elsewhere.
  server->close_client(connection);
}

void start_https_listener() {
  const int32_t port = start_settings().https_port;
  if (port <= 0 || !measure_now()) return;
  if (!g_https) g_https = new CompletionPortServer;
  // A fresh gate for each start: the last one's thread ended with its stop.
  {
    g_hello_gate = new probe::HelloGate(probe::HelloLimits{}, [](probe::HelloGate::Key connection) {
      g_https->close_client(const_cast<ConnectionHandle>(static_cast<const IoContext*>(connection)));
    });
  }
  const bool ok = g_https->start(page_address(), true, port, on_tls_event, 64, 2);
  g_https_state.store(ok ? 1 : 2);
}

void remember_target_addresses() { probe::probe_service().remember_targets(REMEMBER_TIMEOUT_MS); }

void stop_https_listener() {
  if (!g_https) return;
  // No close is asked for once the server has let its connections go.
  if (g_hello_gate) g_hello_gate->stop();
  g_https->stop();
  g_https_state.store(0);
}

bool measure_now() { return start_settings().measure && measuring_on(); }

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
