#include "probe/chunk_race.h"

#include <algorithm>

#include "common/ipv4.h"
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
  // In "/depot/12/chunk/ab?x" the digits end at 9, the hex starts at 16 and the result is 18,
  // where the '?' stands.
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

using probe_net::NetError;

// The block of local space an address lies in, or nullptr for the internet.
// 0/8 counts as loopback: a connect there reaches this machine.
const char* local_block(uint32_t a) {
  if (a >> 24 == 127 || a >> 24 == 0) return "loopback";
  if (a >> 24 == 10) return "10/8";
  if (a >> 20 == (172u << 4 | 1)) return "172.16/12";
  if (a >> 16 == (192u << 8 | 168)) return "192.168/16";
  if (a >> 16 == (169u << 8 | 254)) return "link-local";
  return nullptr;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Why a fetch that ended without a whole answer is no measurement.
const char* fault_reason(const HttpProbeResult& got) {
  switch (got.fault) {
    case HttpFault::not_http: return "not http";
    case HttpFault::head_too_long: return "head too long";
    case HttpFault::bad_framing: return "bad framing";
    case HttpFault::cut_short: return "cut short";
    case HttpFault::over_share: return "over its share";
    case HttpFault::none: break;
  }
  switch (got.error) {
    case NetError::refused: return "refused";
    case NetError::no_address: return "no address";
    case NetError::timed_out: return got.status < 0 ? "no answer in time" : "too slow";
    case NetError::closed: return "closed";
    case NetError::reset: return "reset";
    case NetError::failed:
    case NetError::none: break;
  }
  return "network error";
}

struct Hop {
  HttpProbeRequest req;
  Text from;  // the provider's own address, which the local-space rule goes by
};

// Points the request where the redirect says, or says why not.
const char* follow(const HttpProbeResult& got, const RaceSettings& s, std::string_view hosts_text, int64_t deadline,
                   Hop& hop) {
  HttpUrl next;
  if (!parse_http_location(got.location, next)) return "redirect not http";
  if (!next.same_host) {
    // A download goes to port 80 only; our port setting stands for it.
    if (next.port != 80) return "redirect to another port";
    uint32_t literal = 0;
    Text address;
    if (parse_ipv4(next.host, literal)) {
      address = next.host;
    } else {
      const int64_t left = deadline - now_ms();
      // The check's rule: a line of the user's, else DNS, never our own address.
      const AddressRules rules{s.own_addresses, s.remembered};
      address = left > 0 ? find_target_address(next.host, hosts_text, rules, static_cast<int>(left)).address : Text();
      if (address.empty()) return "no address for redirect";
    }
    if (const char* no = redirect_refusal(address, hop.from, s.own_addresses)) return no;
    hop.req.address = address;
    hop.req.host = next.host;
    hop.req.port = s.port;
  }
  hop.req.path = next.path;
  return nullptr;
}

void fail(RaceResult& r, Verdict v, const char* reason) {
  r.verdict = v;
  r.reason = reason;
}

RaceResult race_one_inner(const CheckResult& c, const Text& path, const Text& ua, std::string_view hosts_text,
                          const RaceSettings& s, uint64_t share) {
  RaceResult r;
  r.provider = c.provider;
  r.target = c.target;
  if (c.address.empty()) {
    // What DNS said for it in the check.
    const bool dns = c.verdict == Verdict::dns_error || c.verdict == Verdict::dns_timeout;
    fail(r, dns ? c.verdict : Verdict::no_address, "no address");
    return r;
  }
  if (std::find(s.own_addresses.begin(), s.own_addresses.end(), c.address) != s.own_addresses.end()) {
    fail(r, Verdict::error, "our own address");
    return r;
  }
  const int64_t start = now_ms();
  const int64_t deadline = start + s.per_provider_ms;
  Hop hop;
  hop.from = c.address;
  hop.req.address = c.address;
  hop.req.port = s.port;
  hop.req.host = c.target;
  hop.req.path = path;
  hop.req.range = "bytes=0-" + std::to_string(s.max_body - 1);
  hop.req.user_agent = ua;
  hop.req.deadline_ms = deadline;
  hop.req.max_body = s.max_body;
  for (int redirects = 0;; ++redirects) {
    // Every hop reads from the provider's one share.
    if (r.wire_bytes >= share) {
      fail(r, Verdict::error, "over its share");
      return r;
    }
    hop.req.max_wire = share - r.wire_bytes;
    const int64_t sent = now_ms();
    const HttpProbeResult got = http_probe(hop.req);
    r.wire_bytes += got.wire_bytes;
    if (got.status >= 0) r.http_status = got.status;
    if (r.first_byte_ms < 0 && got.first_byte_ms >= 0) r.first_byte_ms = (sent - start) + got.first_byte_ms;
    r.bytes = got.body_bytes;
    if (got.fault != HttpFault::none || got.status < 0) {
      fail(r, got.fault != HttpFault::none ? Verdict::error : verdict_of(got.error), fault_reason(got));
      return r;
    }
    if (is_redirect(got.status)) {
      if (redirects >= s.max_redirects) {
        fail(r, Verdict::error, "too many redirects");
        return r;
      }
      if (const char* no = follow(got, s, hosts_text, deadline, hop)) {
        fail(r, std::string_view(no) == "no address for redirect" ? Verdict::no_address : Verdict::error, no);
        return r;
      }
      continue;
    }
    if (got.status == 401 || got.status == 403 || got.status == 404) {
      fail(r, Verdict::refused, "refused by status");
      return r;
    }
    if (got.status != 200 && got.status != 206) {
      fail(r, Verdict::error, "unexpected status");
      return r;
    }
    if (!got.whole) {
      fail(r, got.fault != HttpFault::none ? Verdict::error : verdict_of(got.error), fault_reason(got));
      return r;
    }
    // Only a whole answer is a measurement.
    const int64_t end_ms = (sent - start) + got.body_ms;
    r.seconds = static_cast<double>(std::max<int64_t>(end_ms, 1)) / 1000.0;
    r.bytes_per_s = static_cast<uint64_t>(static_cast<double>(r.bytes) / r.seconds);
    r.verdict = Verdict::ok;
    return r;
  }
}

// A provider that failed shows how long it took to fail, too.
RaceResult race_one(const CheckResult& c, const Text& path, const Text& ua, std::string_view hosts_text,
                    const RaceSettings& s, uint64_t share) {
  const int64_t start = now_ms();
  RaceResult r = race_one_inner(c, path, ua, hosts_text, s, share);
  if (r.verdict != Verdict::ok) r.seconds = static_cast<double>(now_ms() - start) / 1000.0;
  return r;
}

}  // namespace

uint64_t provider_share(const RaceSettings& s, size_t providers) {
  const uint64_t own = s.max_body + s.head_allowance;
  return providers == 0 ? own : std::min<uint64_t>(own, s.total_cap / providers);
}

const char* redirect_refusal(const Text& address, const Text& from,
                             const std::vector<Text>& own_addresses) {
  uint32_t to = 0, origin = 0;
  if (!parse_ipv4(address, to)) return "redirect to no address";
  for (const Text& own : own_addresses) {
    uint32_t mine = 0;
    if (parse_ipv4(own, mine) && mine == to) return "redirect to our own address";
  }
  const char* block = local_block(to);
  if (!block) return nullptr;
  const char* provider_block = parse_ipv4(from, origin) ? local_block(origin) : nullptr;
  // A provider on the internet may not send the race into the user's LAN.
  if (!provider_block || std::string_view(provider_block) != block) return "redirect into local space";
  return nullptr;
}

std::vector<RaceResult> run_race(const std::vector<CheckResult>& checked, const Text& path,
                                 const Text& ua, std::string_view hosts_text, const RaceSettings& s) {
  std::vector<RaceResult> out;
  // Shared out before the first fetch, so no provider can spend another's.
  const uint64_t share = provider_share(s, checked.size());
  // One at a time: providers racing each other on one line would measure the line.
  for (const CheckResult& c : checked) out.push_back(race_one(c, path, ua, hosts_text, s, share));
  return out;
}

int fastest_result(const std::vector<RaceResult>& results) {
  int best = -1;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (r.verdict != Verdict::ok || r.bytes == 0 || r.bytes_per_s == 0) continue;
    if (best < 0 || r.bytes_per_s > results[static_cast<size_t>(best)].bytes_per_s) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace probe
