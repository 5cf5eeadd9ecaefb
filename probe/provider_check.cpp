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
    case Verdict::dns_error: return "dns-error";
    case Verdict::dns_timeout: return "dns-timeout";
    case Verdict::refused: return "refused";
    case Verdict::timeout: return "timeout";
    case Verdict::error: break;
  }
  return "error";
}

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

Verdict verdict_of_dns(probe_net::DnsOutcome outcome) {
  switch (outcome) {
    case probe_net::DnsOutcome::no_address: return Verdict::no_address;
    case probe_net::DnsOutcome::timeout: return Verdict::dns_timeout;
    default: return Verdict::dns_error;
  }
}

CheckResult check_provider(const ProbeTarget& t, std::string_view hosts_text, const CheckSettings& s,
                           int64_t deadline_ms) {
  CheckResult r;
  r.provider = t.provider;
  r.target = t.target;
  // DNS gets what a connect would: the rest are the connects' and the request's.
  const int64_t left = std::max<int64_t>(0, deadline_ms - now_ms());
  const TargetAddress found = find_target_address(t.target, hosts_text, s.addresses,
                                                  static_cast<int>(std::min<int64_t>(left, s.connect_timeout_ms)));
  r.resolver_reads_hosts = found.resolver_reads_hosts;
  if (found.address.empty()) {
    r.verdict = verdict_of_dns(found.dns);
    return r;
  }
  r.address = found.address;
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
           number(r.http_status) + " " + verdict_name(r.verdict) + (r.resolver_reads_hosts ? " resolver-reads-hosts" : "") +
           "\n";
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
           ",\"resolver_reads_hosts\":" + (r.resolver_reads_hosts ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace probe
