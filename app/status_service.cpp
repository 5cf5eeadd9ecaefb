#include "app/status_service.h"

#include <chrono>
#include <random>

#include "app/host_counts.h"
#include "app/https_listener.h"
#include "app/program_settings.h"
#include "app/provider_profiles.h"
#include "app/start_settings.h"
#include "app/window/main_window.h"
#include "common/own_address.h"
#include "probe/probe_service.h"
#include "tovrendi_version.h"

namespace {

constexpr size_t MAX_SEND = 4096;  // what one send of the server takes at most

Text& page_address_text() {
  static Text address(OWN_ADDRESS);
  return address;
}

Text make_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  Text t;
  for (int i = 0; i < 8; ++i) {
    const unsigned v = rd();
    for (int k = 0; k < 4; ++k) t += hex[(v >> (k * 4)) & 0xf];
  }
  return t;
}

void send_in_pieces(ConnectionHandle connection, const Text& answer) {
  // The server sends at most MAX_SEND bytes at once, and keeps the order of
  // the sends on one connection.
  for (size_t at = 0; at < answer.size(); at += MAX_SEND) g_server->send(connection, answer.substr(at, MAX_SEND));
}

Text race_answer() {
  switch (probe::probe_service().start_race()) {
    case probe::RaceStart::started: return probe::page_answer(202, "Accepted", "text/plain", "race started\n");
    case probe::RaceStart::running: return probe::page_answer(409, "Conflict", "text/plain", "a race runs\n");
    case probe::RaceStart::no_chunk: return probe::page_answer(409, "Conflict", "text/plain", "no chunk requested yet\n");
    case probe::RaceStart::off: break;
  }
  return probe::page_answer(409, "Conflict", "text/plain", "measuring is off\n");
}

}  // namespace

void set_page_address(const Text& address) { page_address_text() = address; }
const Text& page_address() { return page_address_text(); }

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

const Text& race_token() {
  static const Text token = make_token();
  return token;
}

probe::StatusSnapshot status_snapshot() {
  probe::StatusSnapshot s;
  if (const ProviderProfile* p = published_profile()) {
    s.provider = p->radio;
    s.target = p->target_host;
  }
  s.requests = host_counts();
  s.clients = client_counts();
  HttpsAttempts https = https_attempts(page_address());
  s.https_listener = std::move(https.listener);
  s.https_address = std::move(https.address);
  s.https_attempts = std::move(https.by_name);
  s.probe = probe::probe_service().view();
  s.race_token = race_token();
  s.measure = measure_now();
  s.table = settings_in_use().source();
  s.settings_file = settings_file_shown_name();
  s.version = TOVRENDI_VERSION_SHORT;
  s.started_at = serving_started_at();
  s.now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (size_t i = 0; i < HOST_COUNT; ++i) {
    Text key = "H";
    key += int_to_text(static_cast<int64_t>(i) + 1);
    s.target_keys.push_back({host_table()[i], key});
  }
  return s;
}

bool answer_own_request(std::string_view request, const RequestHead& head, ConnectionHandle connection) {
  if (!probe::is_own_host(head.host, page_address())) return false;
  Text answer;
  switch (probe::route_page_request(head, request, race_token())) {
    case probe::PageRoute::page:
      answer = probe::page_answer(200, "OK", "text/html; charset=utf-8",
                                  probe::status_html(status_snapshot(), probe::page_language(request)));
      break;
    case probe::PageRoute::json:
      answer = probe::page_answer(200, "OK", "application/json", probe::status_json(status_snapshot()));
      break;
    case probe::PageRoute::race: answer = race_answer(); break;
    case probe::PageRoute::provider:  // the switch arrives with its own change
      answer = probe::page_answer(404, "Not Found", "text/plain", "not found\n");
      break;
    case probe::PageRoute::forbidden:
      answer = probe::page_answer(403, "Forbidden", "text/plain", "forbidden\n");
      break;
    case probe::PageRoute::not_found:
      answer = probe::page_answer(404, "Not Found", "text/plain", "not found\n");
      break;
  }
  send_in_pieces(connection, answer);
  return true;
}

void observe_answer(std::string_view request, const RequestHead& head, bool redirected, ConnectionHandle connection) {
  count_answer(head.host, redirected, connection);
  if (redirected) probe::probe_service().note_redirected_request(request, head);
}
