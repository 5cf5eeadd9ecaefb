#include "probe/provider_check.h"

#include <algorithm>
#include <thread>

#include "common/own_address.h"
#include "probe/http_probe.h"
#include "probe/json_text.h"
#include "probe/probe_net.h"

namespace probe {

using probe_net::NetError;
using probe_net::now_ms;

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::ok: return "ok";
    case Verdict::token: return "token";
    case Verdict::no_address: return "no-address";
    case Verdict::refused: return "refused";
    case Verdict::timeout: return "timeout";
    case Verdict::error: break;
  }
  return "error";
}

namespace {

bool is_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = i;
    int value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) value = value * 10 + (s[j++] - '0');
    if (j == i || value > 255) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return false;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Verdict verdict_of(NetError e) {
  switch (e) {
    case NetError::none: return Verdict::ok;
    case NetError::refused: return Verdict::refused;
    case NetError::timed_out: return Verdict::timeout;
    case NetError::no_address: return Verdict::no_address;
    case NetError::closed:
    case NetError::reset:
    case NetError::failed: break;
  }
  return Verdict::error;
}

Text provider_address(std::string_view host, std::string_view hosts_text, int timeout_ms) {
  Text address = user_hosts_address(hosts_text, host);
  if (!address.empty() || timeout_ms <= 0) return address;
  const auto found = probe_net::resolve_direct(Text(host), timeout_ms);
  return found.empty() ? Text() : found.front();
}

Text user_hosts_address(std::string_view text, std::string_view host) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    line = line.substr(0, line.find('#'));
    const auto fields = fields_of(line);
    if (fields.size() < 2 || fields[0] == OWN_ADDRESS || !is_ipv4(fields[0])) continue;
    if (std::find(fields.begin() + 1, fields.end(), host) != fields.end()) return Text(fields[0]);
  }
  return {};
}

CheckResult check_provider(const ProbeTarget& t, std::string_view hosts_text, const CheckSettings& s,
                           int64_t deadline_ms) {
  CheckResult r;
  r.provider = t.provider;
  r.target = t.target;
  const int64_t left = deadline_ms - now_ms();
  r.address = provider_address(t.target, hosts_text, static_cast<int>(std::clamp<int64_t>(left, 0, s.connect_timeout_ms)));
  if (r.address.empty()) {
    r.verdict = Verdict::no_address;
    return r;
  }
  // Best of a few connects: one slow handshake is no verdict on a provider.
  probe_net::Connection best;
  NetError last = NetError::timed_out;
  for (int i = 0; i < s.connect_tries; ++i) {
    const int64_t start = now_ms();
    const int64_t left = deadline_ms - start;
    if (left <= 0) break;
    probe_net::Connection c;
    last = probe_net::connect_tcp(r.address, s.port, static_cast<int>(std::min<int64_t>(left, s.connect_timeout_ms)), c);
    if (last != NetError::none) continue;
    const int64_t took = now_ms() - start;
    if (r.connect_ms < 0 || took < r.connect_ms) {
      r.connect_ms = took;
      best = std::move(c);
    }
  }
  if (!best.valid()) {
    r.verdict = verdict_of(last);
    return r;
  }
  HttpProbeRequest req;
  req.address = r.address;
  req.port = s.port;
  req.host = t.target;
  req.path = safe_request_path(s.path) ? s.path : "/";
  req.range = "bytes=0-0";
  req.user_agent = s.user_agent;
  req.deadline_ms = deadline_ms;
  const HttpProbeResult answer = http_probe_on(best, req);
  if (answer.status >= 0) r.http_status = answer.status;
  if (answer.fault != HttpFault::none) {
    r.verdict = Verdict::error;
  } else if (answer.status >= 0) {
    r.verdict = answer.status == 401 || answer.status == 403 ? Verdict::token : Verdict::ok;
  } else {
    r.verdict = answer.error == NetError::none ? Verdict::error : verdict_of(answer.error);
  }
  return r;
}

std::vector<CheckResult> run_check(const std::vector<ProbeTarget>& targets, std::string_view hosts_text,
                                   const CheckSettings& s, const CheckRowDone& row_done) {
  std::vector<CheckResult> results(targets.size());
  const int64_t deadline = now_ms() + s.budget_ms;
  std::vector<std::thread> threads;
  threads.reserve(targets.size());
  // Each check is bounded by the same deadline, so the joins are too.
  for (size_t i = 0; i < targets.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = check_provider(targets[i], hosts_text, s, deadline);
      if (row_done) row_done(i, results[i]);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

Text format_check_lines(const std::vector<CheckResult>& results) {
  Text out;
  auto field = [](const Text& s) { return s.empty() ? Text("-") : s; };
  auto number = [](int64_t n) { return n < 0 ? Text("-") : std::to_string(n); };
  for (const auto& r : results) {
    out += field(r.provider) + " " + field(r.target) + " " + field(r.address) + " " + number(r.connect_ms) + " " +
           number(r.http_status) + " " + verdict_name(r.verdict) + "\n";
  }
  return out;
}

Text format_check_json(const std::vector<CheckResult>& results) {
  Text out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (i) out += ",";
    out += "{\"provider\":" + json_string(r.provider) + ",\"target\":" + json_string(r.target) +
           ",\"address\":" + json_string_or_null(r.address) + ",\"connect_ms\":" + json_count_or_null(r.connect_ms) +
           ",\"http_status\":" + json_count_or_null(r.http_status) + ",\"verdict\":" + json_string(verdict_name(r.verdict)) +
           "}";
  }
  return out + "]";
}

}  // namespace probe
