#include "probe/chunk_race.h"

#include <algorithm>

#include "common/text.h"
#include "probe/http_probe.h"
#include "probe/probe_net.h"

namespace probe {

using probe_net::now_ms;

namespace {

// Where "/depot/<digits>/chunk/<hex>" at the start of `path` ends, or npos
// when the path does not start so.
size_t chunk_form_end(std::string_view path) {
  constexpr std::string_view depot = "/depot/";
  constexpr std::string_view chunk = "/chunk/";
  if (path.substr(0, depot.size()) != depot) return std::string_view::npos;
  size_t i = depot.size();
  const size_t digits = i;
  while (i < path.size() && ascii_digit(path[i])) ++i;
  if (i == digits || path.substr(i, chunk.size()) != chunk) return std::string_view::npos;
  i += chunk.size();
  const size_t hex = i;
  while (i < path.size() && ascii_xdigit(path[i])) ++i;
  return i == hex ? std::string_view::npos : i;
}

}  // namespace

bool is_chunk_path(std::string_view path) {
  const size_t end = chunk_form_end(path);
  return end != std::string_view::npos && (end == path.size() || path[end] == '?');
}

size_t safe_chunk_end(std::string_view text) {
  size_t i = chunk_form_end(text);
  if (i == std::string_view::npos || i == text.size() || text[i] != '?') return i;
  // Up to here every byte was printable; only a query may hold others.
  for (++i; i < text.size(); ++i) {
    if (text[i] <= 0x20 || text[i] >= 0x7f) break;
  }
  return i;
}

bool is_safe_chunk_path(std::string_view path) { return safe_chunk_end(path) == path.size(); }

namespace {

// The address a redirect's host has for the client, by the check's rule.
TargetAddress address_for(const std::string& host, std::string_view hosts_text, const AddressRules& rules,
                          int64_t deadline) {
  const int64_t left = deadline - now_ms();
  if (left <= 0) {
    TargetAddress none;
    none.dns = probe_net::DnsOutcome::timeout;
    return none;
  }
  return find_target_address(host, hosts_text, rules, static_cast<int>(left));
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

RaceResult race_one_inner(const CheckResult& c, const Text& path, const Text& ua, std::string_view hosts_text,
                    const RaceSettings& s, uint64_t& budget) {
  RaceResult r;
  r.provider = c.provider;
  r.target = c.target;
  if (c.address.empty()) {
    // What DNS said for it in the check.
    r.verdict = c.verdict == Verdict::dns_error || c.verdict == Verdict::dns_timeout ? c.verdict : Verdict::no_address;
    return r;
  }
  const int64_t start = now_ms();
  const int64_t deadline = start + s.per_provider_ms;
  HttpProbeRequest req;
  req.address = c.address;
  req.port = s.port;
  req.host = c.target;
  req.path = path;
  req.range = "bytes=0-1048575";
  req.user_agent = ua;
  req.deadline_ms = deadline;
  for (int hop = 0;; ++hop) {
    req.max_body = std::min(s.max_body, budget);
    if (req.max_body == 0) {
      r.verdict = Verdict::error;  // the race's whole allowance is spent
      return r;
    }
    const int64_t sent = now_ms();
    const HttpProbeResult got = http_probe(req);
    budget -= std::min(budget, got.wire_bytes);
    switch (got.outcome) {
      case HttpOutcome::response: break;
      case HttpOutcome::refused: r.verdict = Verdict::refused; return r;
      case HttpOutcome::timeout: r.verdict = Verdict::timeout; return r;
      case HttpOutcome::no_address: r.verdict = Verdict::no_address; return r;
      case HttpOutcome::failed: r.verdict = Verdict::error; return r;
    }
    r.http_status = got.status;
    if (r.first_byte_ms < 0 && got.first_byte_ms >= 0) r.first_byte_ms = (sent - start) + got.first_byte_ms;
    if (is_redirect(got.status)) {
      HttpUrl next{req.host, req.port, req.path};
      if (hop >= s.max_redirects || !parse_http_location(got.location, next)) {
        r.verdict = Verdict::error;  // too many hops, or one we may not follow (https)
        return r;
      }
      if (next.host != req.host) {
        const TargetAddress found = address_for(next.host, hosts_text, s.addresses, deadline);
        if (found.address.empty()) {
          r.verdict = verdict_of_dns(found.dns);
          return r;
        }
        req.address = found.address;
      }
      req.host = next.host;
      req.port = next.port;
      req.path = next.path;
      continue;
    }
    if (got.status == 401 || got.status == 403 || got.status == 404) {
      r.verdict = Verdict::refused;
      return r;
    }
    if (got.status != 200 && got.status != 206) {
      r.verdict = Verdict::error;
      return r;
    }
    r.bytes = got.body_bytes;
    const int64_t end_ms = (sent - start) + got.body_ms;
    r.seconds = static_cast<double>(std::max<int64_t>(end_ms, 1)) / 1000.0;
    r.bytes_per_s = static_cast<uint64_t>(static_cast<double>(r.bytes) / r.seconds);
    // Headers and no body in time: the provider is there but does not deliver.
    r.verdict = r.bytes == 0 && got.body_cut ? Verdict::timeout : Verdict::ok;
    return r;
  }
}

// A provider that failed shows how long it took to fail, too.
RaceResult race_one(const CheckResult& c, const Text& path, const Text& ua, std::string_view hosts_text,
                    const RaceSettings& s, uint64_t& budget) {
  const int64_t start = now_ms();
  RaceResult r = race_one_inner(c, path, ua, hosts_text, s, budget);
  if (r.verdict != Verdict::ok) r.seconds = static_cast<double>(now_ms() - start) / 1000.0;
  return r;
}

}  // namespace

std::vector<RaceResult> run_race(const std::vector<CheckResult>& checked, const Text& path,
                                 const Text& ua, std::string_view hosts_text, const RaceSettings& s) {
  std::vector<RaceResult> out;
  uint64_t budget = s.total_cap;
  // One at a time: providers racing each other on one line would measure the line.
  for (const CheckResult& c : checked) out.push_back(race_one(c, path, ua, hosts_text, s, budget));
  return out;
}

int fastest_result(const std::vector<RaceResult>& results) {
  int best = -1;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (r.verdict != Verdict::ok || r.bytes == 0) continue;
    if (best < 0 || r.bytes_per_s > results[static_cast<size_t>(best)].bytes_per_s) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace probe
