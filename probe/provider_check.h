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

#include "probe/probe_net.h"
#include "probe/target_address.h"

namespace probe {

// What a provider is, for the check: its ASCII name and its target host.
struct ProbeTarget {
  Text provider;
  Text target;
};

// What DNS said decides the first three failures: no-address (it has none
// for the name), dns-error (it answered with a failure, or with an answer
// we cannot take), dns-timeout (no answer in time).
enum class Verdict { ok, token, no_address, dns_error, dns_timeout, refused, timeout, error };
// "ok", "token", "no-address", "dns-error", "dns-timeout", "refused", "timeout", "error".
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
  // DNS gave the program's own address: the resolver answers from the hosts file.
  bool resolver_reads_hosts = false;
};

// The verdict for a name DNS gave no address (no_address, error, timeout).
Verdict verdict_of_dns(probe_net::DnsOutcome outcome);

struct CheckSettings {
  int budget_ms = 5000;          // the whole check, all six together
  int connect_timeout_ms = 2000; // each of the three connects
  int connect_tries = 3;
  uint16_t port = 80;
  std::string path = "/";        // the last chunk path the client asked for, if any
  std::string user_agent;        // empty: ours
  AddressRules addresses;        // our own addresses, and what Start remembered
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

// `NAME TARGET ADDRESS CONNECT_MS STATUS VERDICT`, one line each, "-" for
// unknown; ` resolver-reads-hosts` after it when DNS gave our own address.
std::string format_check_lines(const std::vector<CheckResult>& results);
// A JSON array of objects (provider, target, address, connect_ms,
// http_status, verdict, resolver_reads_hosts), null for unknown.
std::string format_check_json(const std::vector<CheckResult>& results);

}  // namespace probe
