// The provider check: for each provider, the address the client would use
// if it were picked, how fast port 80 there connects, and what one small
// request gets. Runs the six in parallel within one time budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "probe/probe_net.h"

namespace probe {

// What a provider is, for the check: its ASCII name and its target host.
struct ProbeTarget {
  Text provider;
  Text target;
};

enum class Verdict { ok, token, no_address, refused, timeout, error };
// "ok", "token", "no-address", "refused", "timeout", "error".
const char* verdict_name(Verdict v);
// What a connection's end says of a provider: the one translation of a
// network error into a verdict.
Verdict verdict_of(probe_net::NetError e);

struct CheckResult {
  Text provider;
  Text target;
  Text address;      // empty: unknown
  int64_t connect_ms = -1;  // -1: unknown
  int http_status = -1;     // -1: unknown
  Verdict verdict = Verdict::error;
};

// The address of the user's own hosts line for `host`: a line, outside a
// comment, whose address is IPv4 and that names `host` exactly as one of
// its host fields. The program's own 127.0.0.249 lines never count. Empty
// when there is none; the first such line wins, as it does for a resolver.
Text user_hosts_address(std::string_view hosts_text, std::string_view host);

// The address the client would reach `host` at: the user's own hosts line,
// else DNS asked directly (never the hosts file, which points the handled
// hosts at us while serving), within timeout_ms. Empty when neither has one.
// The check and the race's redirects both ask it.
Text provider_address(std::string_view host, std::string_view hosts_text, int timeout_ms);

struct CheckSettings {
  int budget_ms = 5000;          // the whole check, all six together
  int connect_timeout_ms = 2000; // each of the three connects
  int connect_tries = 3;
  uint16_t port = 80;
  Text path = "/";        // the last chunk path the client asked for, if any
  Text user_agent;        // empty: ours
};

// One provider, before `deadline_ms` (a probe_net::now_ms() value).
CheckResult check_provider(const ProbeTarget& target, std::string_view hosts_text, const CheckSettings& s,
                           int64_t deadline_ms);
// Called with a row's index and result as soon as that provider is done, on
// the thread that checked it.
using CheckRowDone = std::function<void(size_t, const CheckResult&)>;
// All of them, in parallel, in the order given; back within the budget.
std::vector<CheckResult> run_check(const std::vector<ProbeTarget>& targets, std::string_view hosts_text,
                                   const CheckSettings& s, const CheckRowDone& row_done = {});

// `NAME TARGET ADDRESS CONNECT_MS STATUS VERDICT`, one line each, "-" for unknown.
Text format_check_lines(const std::vector<CheckResult>& results);
// A JSON array of objects (provider, target, address, connect_ms,
// http_status, verdict), null for unknown.
Text format_check_json(const std::vector<CheckResult>& results);

}  // namespace probe
