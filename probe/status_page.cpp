#include "probe/status_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "probe/json_text.h"

namespace probe {

namespace {

Text html_escape(std::string_view s) {
  Text out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Outside input may hold anything; the page is ASCII.
        out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
    }
  }
  return out;
}

Text cell(std::string_view s) { return "<td>" + html_escape(s.empty() ? "-" : s) + "</td>"; }
Text num_cell(int64_t n) { return "<td>" + (n < 0 ? Text("-") : std::to_string(n)) + "</td>"; }

// A bar `share` (0..1) of the full width.
Text bar_cell(double share) {
  const int pct = static_cast<int>(std::clamp(share, 0.0, 1.0) * 100.0 + 0.5);
  return "<td class=\"barcell\"><div class=\"bar\" style=\"width:" + std::to_string(pct) + "%\"></div></td>";
}

Text seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

bool good(Verdict v) { return v == Verdict::ok; }

// The page is UTF-8 whatever the program's texts are compiled to.
Text utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Under the check: the table in use, and for each target whose name no
// longer exists, the key to change and the file to change it in.
Text table_lines(const StatusSnapshot& s) {
  Text h = "<p id=\"table\">" + utf8(u8"主机表") + " (host table): " + html_escape(s.table) + "</p>";
  for (const auto& c : s.probe.check) {
    if (c.verdict != Verdict::no_address) continue;
    Text key;
    for (const auto& [target, k] : s.target_keys) {
      if (target == c.target) key = k;
    }
    h += "<p class=\"no\" id=\"stale-" + html_escape(c.provider) + "\">" + utf8(u8"目标主机已无解析，可在 ") +
         html_escape(s.settings_file) + utf8(u8" 中更换") + ": " + html_escape(key) + " " + html_escape(c.target) +
         "</p>";
  }
  return h;
}

// The client's chunk path as the page shows it: its query may carry the
// CDN's token, and the page is for any local user, so it is left out.
std::string_view shown_path(std::string_view path) { return path.substr(0, path.find('?')); }
bool has_query(std::string_view path) { return path.find('?') != std::string_view::npos; }

Text shown_path_json(std::string_view path) {
  if (path.empty()) return "null";
  Text out = json_string(shown_path(path));
  if (has_query(path)) out.insert(out.size() - 1, "?\\u2026");
  return out;
}

Text shown_path_html(std::string_view path) {
  return html_escape(shown_path(path)) + (has_query(path) ? "?&hellip;" : "");
}

}  // namespace

bool is_own_host_request(std::string_view request) { return is_own_host(request_host(request)); }

bool is_own_host(std::string_view host) { return is_own_host(host, OWN_ADDRESS); }

bool is_own_host(std::string_view host, std::string_view own_address) {
  if (own_address.empty() || host.substr(0, own_address.size()) != own_address) return false;
  const std::string_view rest = host.substr(own_address.size());
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest.size() <= 6 && rest[0] == ':' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PageRoute route_page_request(const RequestHead& head, std::string_view request, std::string_view token) {
  if (!head.has_version) return PageRoute::not_found;
  const std::string_view method = head.method;
  const std::string_view path = head.target.substr(0, head.target.find('?'));
  if (method == "GET" && path == "/") return PageRoute::page;
  if (method == "GET" && path == "/status.json") return PageRoute::json;
  if (method == "POST" && path == "/race") {
    const std::string_view given = request_header(request, "X-Race-Token");
    const Text origin = "http://" + Text(head.host);
    // Every byte compared, whatever the first difference.
    bool same = !token.empty() && given.size() == token.size();
    unsigned diff = 0;
    for (size_t i = 0; same && i < token.size(); ++i) diff |= static_cast<unsigned>(given[i] ^ token[i]);
    if (!same || diff != 0 || request_header(request, "Origin") != origin) return PageRoute::forbidden;
    return PageRoute::race;
  }
  return PageRoute::not_found;
}

Text page_answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  Text out = "HTTP/1.1 " + std::to_string(status) + " " + Text(reason) + "\r\n";
  out += "Content-Type: " + Text(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  out += body;
  return out;
}

Text status_json(const StatusSnapshot& s) {
  Text out = "{\"provider\":" + json_string_or_null(s.provider) + ",\"target\":" + json_string_or_null(s.target);
  out += ",\"requests\":{";
  for (size_t i = 0; i < s.requests.size(); ++i) {
    const auto& r = s.requests[i];
    if (i) out += ',';
    out += json_string(r.host) + ":{\"redirected\":" + std::to_string(r.redirected) +
           ",\"passed\":" + std::to_string(r.passed) + "}";
  }
  out += "},\"https\":{\"listener\":" + json_string(s.https_listener) + ",\"attempts\":{";
  for (size_t i = 0; i < s.https_attempts.size(); ++i) {
    if (i) out += ',';
    out += json_string(s.https_attempts[i].first) + ":" + std::to_string(s.https_attempts[i].second);
  }
  out += Text("}},\"measure\":") + (s.measure ? "true" : "false");
  out += ",\"check\":" + format_check_json(s.probe.check);
  out += ",\"race\":{\"state\":" + json_string(race_state_name(s.probe.race_state)) +
         ",\"path\":" + shown_path_json(s.probe.race_path) + ",\"results\":[";
  for (size_t i = 0; i < s.probe.race.size(); ++i) {
    const auto& r = s.probe.race[i];
    out += Text(i ? "," : "") + "{\"provider\":" + json_string(r.provider) + ",\"target\":" + json_string(r.target) +
           ",\"http_status\":" + json_count_or_null(r.http_status) + ",\"bytes\":" + std::to_string(r.bytes) +
           ",\"wire_bytes\":" + std::to_string(r.wire_bytes) +
           ",\"seconds\":" + seconds_text(r.seconds) +
           ",\"bytes_per_s\":" + (good(r.verdict) ? std::to_string(r.bytes_per_s) : Text("null")) +
           ",\"first_byte_ms\":" + json_count_or_null(r.first_byte_ms) + ",\"verdict\":" + json_string(verdict_name(r.verdict)) +
           ",\"reason\":" + json_string_or_null(r.reason) + "}";
  }
  const Text fastest =
      s.probe.fastest >= 0 && static_cast<size_t>(s.probe.fastest) < s.probe.race.size() ? s.probe.race[static_cast<size_t>(s.probe.fastest)].provider : "";
  out += "],\"fastest\":" + json_string_or_null(fastest) + "},\"clients\":{";
  for (size_t i = 0; i < s.clients.size(); ++i) {
    const auto& c = s.clients[i];
    if (i) out += ',';
    out += json_string(c.address) + ":{\"redirected\":" + std::to_string(c.redirected) +
           ",\"passed\":" + std::to_string(c.passed) + "}";
  }
  out += "},\"table\":" + json_string(s.table) + "}";
  return out;
}

Text status_html(const StatusSnapshot& s) {
  Text h;
  h += "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"2\">";
  h += "<meta name=\"race-token\" content=\"" + html_escape(s.race_token) + "\"><title>Tovrendi status</title>";
  h += "<style>body{font:14px sans-serif;margin:16px;color:#222}table{border-collapse:collapse;margin:6px 0 14px}"
       "td,th{padding:2px 10px;text-align:left;border-bottom:1px solid #ddd}h2{font-size:16px;margin:12px 0 2px}"
       ".barcell{width:160px}.bar{background:#3a8;height:10px}.no{color:#b33}</style></head><body>";
  h += "<h1>Tovrendi</h1><p id=\"provider\">Provider: <b>" + html_escape(s.provider.empty() ? "none" : s.provider) +
       "</b> &rarr; " + html_escape(s.target.empty() ? "-" : s.target) + "</p>";

  if (!s.measure) h += "<p id=\"measure-off\">Measuring is off: no check, no race, no HTTPS count.</p>";
  h += "<h2>Requests</h2><table id=\"requests\"><tr><th>host</th><th>redirected</th><th>passed through</th></tr>";
  for (const auto& r : s.requests) {
    h += "<tr>" + cell(r.host) + num_cell(static_cast<int64_t>(r.redirected)) + num_cell(static_cast<int64_t>(r.passed)) + "</tr>";
  }
  h += "</table>";

  h += "<h2>Clients</h2><table id=\"clients\"><tr><th>address</th><th>redirected</th><th>passed through</th></tr>";
  for (const auto& c : s.clients) {
    h += "<tr>" + cell(c.address) + num_cell(static_cast<int64_t>(c.redirected)) + num_cell(static_cast<int64_t>(c.passed)) + "</tr>";
  }
  h += "</table>";

  h += "<h2>HTTPS attempts</h2><p id=\"https-listener\">" + html_escape(s.https_address) + ": " + html_escape(s.https_listener) + "</p>";
  h += "<table id=\"https\"><tr><th>host</th><th>attempts</th></tr>";
  for (const auto& [host, n] : s.https_attempts) h += "<tr>" + cell(host) + num_cell(static_cast<int64_t>(n)) + "</tr>";
  h += "</table>";

  h += "<h2>Provider check" + Text(s.probe.check_running ? " (running)" : "") + "</h2>";
  h += "<table id=\"check\"><tr><th>provider</th><th>target</th><th>address</th><th>connect ms</th><th>status</th>"
       "<th>verdict</th><th></th></tr>";
  int64_t quickest = -1;
  for (const auto& c : s.probe.check) {
    if (c.connect_ms >= 0 && (quickest < 0 || c.connect_ms < quickest)) quickest = c.connect_ms;
  }
  for (const auto& c : s.probe.check) {
    const bool ok = c.verdict == Verdict::ok;
    const double share = ok && c.connect_ms >= 0 ? (static_cast<double>(std::max<int64_t>(quickest, 1)) / std::max<int64_t>(c.connect_ms, 1)) : 0;
    h += Text("<tr") + (ok ? "" : " class=\"no\"") + ">" + cell(c.provider) + cell(c.target) + cell(c.address) +
         num_cell(c.connect_ms) + num_cell(c.http_status) +
         cell(Text(verdict_name(c.verdict)) + (c.resolver_reads_hosts ? " (resolver reads the hosts file)" : "")) +
         bar_cell(share) + "</tr>";
  }
  h += "</table>" + table_lines(s);

  h += "<h2>Race</h2><p id=\"race-state\">" + Text(race_state_name(s.probe.race_state)) +
       (s.probe.race_path.empty() ? "" : ": " + shown_path_html(s.probe.race_path)) + "</p>";
  h += "<table id=\"race\"><tr><th>provider</th><th>target</th><th>status</th><th>bytes</th><th>seconds</th>"
       "<th>bytes/s</th><th>verdict</th><th>reason</th><th></th></tr>";
  uint64_t top = 1;
  for (const auto& r : s.probe.race) top = std::max(top, good(r.verdict) ? r.bytes_per_s : 0);
  for (const auto& r : s.probe.race) {
    const bool ok = good(r.verdict);
    h += Text("<tr") + (ok ? "" : " class=\"no\"") + ">" + cell(r.provider) + cell(r.target) +
         num_cell(r.http_status) + num_cell(static_cast<int64_t>(r.bytes)) + cell(seconds_text(r.seconds)) +
         num_cell(ok ? static_cast<int64_t>(r.bytes_per_s) : -1) + cell(verdict_name(r.verdict)) + cell(r.reason) +
         bar_cell(ok ? static_cast<double>(r.bytes_per_s) / static_cast<double>(top) : 0) + "</tr>";
  }
  h += "</table>";
  const Text fastest =
      s.probe.fastest >= 0 && static_cast<size_t>(s.probe.fastest) < s.probe.race.size() ? s.probe.race[static_cast<size_t>(s.probe.fastest)].provider : "-";
  h += "<p id=\"fastest\">Fastest: <b>" + html_escape(fastest) + "</b></p>";
  h += "<button id=\"race-again\">Race again</button><script>document.getElementById('race-again').onclick="
       "function(){fetch('/race',{method:'POST',headers:{'X-Race-Token':"
       "document.querySelector('meta[name=race-token]').content}}).then(function(){location.reload()})}</script>";
  h += "</body></html>";
  return h;
}

}  // namespace probe
