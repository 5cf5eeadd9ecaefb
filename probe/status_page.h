// The status page: what the program serves to requests whose Host is its
// own address, 127.0.0.249 (with or without a port). No redirected host has
// that name, so no answer to the client changes. Pure text in, text out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/own_address.h"
#include "common/request_head.h"
#include "common/text.h"
#include "probe/chunk_race.h"
#include "probe/client_counts.h"
#include "probe/probe_view.h"
#include "probe/provider_check.h"

namespace probe {

// True when that host is 127.0.0.249 or 127.0.0.249:<port>.
bool is_own_host_request(std::string_view request);
// The same for a Host value already read.
bool is_own_host(std::string_view host);
// The same for another address of ours (a box serving its LAN listens on
// one of its own).
bool is_own_host(std::string_view host, std::string_view own_address);

struct HostCount {
  Text host;
  uint64_t redirected = 0;
  uint64_t passed = 0;
  // The same in the last 60 s.
  uint64_t last_minute_redirected = 0;
  uint64_t last_minute_passed = 0;
};

struct StatusSnapshot {
  Text provider;  // ASCII name; empty: none picked
  Text target;
  std::vector<HostCount> requests;
  std::vector<ClientCount> clients;  // per client address (ClientCounts::rows)
  Text https_listener = "off";  // "listening", "port taken" or "off"
  Text https_address = TOVRENDI_OWN_ADDRESS ":443";  // where it listens
  std::vector<std::pair<Text, uint64_t>> https_attempts;
  ProbeView probe;  // the probe service's, as it gave it
  Text race_token;
  bool measure = true;  // off: the program measures nothing and asks no one
  // The host table in use: "built-in" or the settings file's path; the
  // file a stale target is mended in, as the page names it; and the key
  // (H1..H10) of each target host, for that hint.
  Text table = "built-in";
  Text settings_file;
  std::vector<std::pair<Text, Text>> target_keys;  // target host, key
  Text version;             // the program's
  int64_t started_at = -1;  // Unix seconds when Start succeeded; -1: not serving
  int64_t now = 0;          // Unix seconds when the snapshot was taken
  Text switch_error;        // why the last switch of provider failed; empty: it did not
};

// The page's language: Chinese when the request's Accept-Language prefers
// Chinese or is absent, English when it prefers another language.
enum class PageLanguage { chinese, english };
PageLanguage page_language(std::string_view request);

// The provider's name on the page: the window's caption (UTF-8) in
// Chinese, the ASCII name in English.
Text provider_shown(std::string_view provider, PageLanguage lang);

// Text forms the page uses: 1,204; "3.9 MB/s" (MiB, one decimal);
// 2027-01-04T11:20:10Z.
Text thousands(uint64_t n);
Text mb_per_s(uint64_t bytes_per_s);
Text iso_utc(int64_t unix_seconds);

Text status_json(const StatusSnapshot& s);
Text status_html(const StatusSnapshot& s, PageLanguage lang = PageLanguage::chinese);
// The two answers, as the page shows them first: whether Steam comes
// through (and its HTTPS attempts), and the current and fastest provider.
Text steam_answer(const StatusSnapshot& s, PageLanguage lang);
Text fastest_answer(const StatusSnapshot& s, PageLanguage lang);

// What a request for the page asks.
enum class PageRoute { page, json, race, provider, forbidden, not_found };
// GET / and GET /status.json; POST /race and POST /provider only with the
// run's token in X-Race-Token and an Origin of the page itself (http:// and
// the request's own Host), so no other page can start a race or switch;
// anything else: not found.
// `head` is the request's, read once by the responder.
PageRoute route_page_request(const RequestHead& head, std::string_view request, std::string_view race_token);
inline PageRoute route_page_request(std::string_view request, std::string_view race_token) {
  return route_page_request(read_request_head(request), request, race_token);
}

// A whole HTTP/1.1 answer with Content-Length, never cached.
Text page_answer(int status, std::string_view reason, std::string_view content_type, std::string_view body);

}  // namespace probe
