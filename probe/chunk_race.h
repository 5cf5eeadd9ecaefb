// The race: the client's own chunk, fetched from each provider in turn,
// timed and capped. A provider that cannot serve it shows as refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/own_address.h"
#include "common/text.h"
#include "probe/provider_check.h"

namespace probe {

struct RaceSettings {
  int per_provider_ms = 4000;
  uint64_t max_body = 1024 * 1024;       // each provider's body
  uint64_t head_allowance = 64 * 1024;   // each provider's heads and framing, beside its body
  uint64_t total_cap = 7 * 1024 * 1024;  // every byte read, all providers together, shared out before
  int max_redirects = 3;
  uint16_t port = 80;  // the providers' port: 80, but for tests
  // Where the program itself listens: never a provider's, never a redirect's.
  std::vector<Text> own_addresses = {Text(OWN_ADDRESS)};
  // Host → the address Start remembered, for a resolver that answers ours.
  std::map<Text, Text> remembered;
};

struct RaceResult {
  Text provider;
  Text target;
  int http_status = -1;      // the last status, after redirects
  uint64_t bytes = 0;        // body bytes
  double seconds = 0;        // from the first request sent to the last body byte
  uint64_t bytes_per_s = 0;
  int64_t first_byte_ms = -1;
  uint64_t wire_bytes = 0;   // every byte read for it, heads and framing included
  Verdict verdict = Verdict::error;
  // Why it is not ok ("cut short", "bad framing", "head too long", ...);
  // empty when it is.
  Text reason;
};

// Bytes each of `providers` may read in the race: its body and head
// allowance, or less when the race's whole cap is smaller.
uint64_t provider_share(const RaceSettings& s, size_t providers);

// Why a redirect to `address` may not be followed from a provider at
// `from`, or nullptr when it may: one of the program's own addresses, or
// loopback, private or link-local space the provider is not in itself.
const char* redirect_refusal(const Text& address, const Text& from,
                             const std::vector<Text>& own_addresses);

// True for "/depot/<digits>/chunk/<hex>", with or without a query.
bool is_chunk_path(std::string_view path);
// is_chunk_path and safe_request_path at once, in one pass.
bool is_safe_chunk_path(std::string_view path);
// Where a safe chunk path at the start of `text` ends: at the first byte no
// safe path holds (a space, a CR, the text's end), or npos when the text
// does not start with the chunk form. A path is a safe chunk path when
// this is its length.
size_t safe_chunk_end(std::string_view text);

// Fetches `path` from each checked provider at the address its check found,
// one at a time, with the client's own User-Agent. `hosts_text` gives the
// user's own lines for the hosts a redirect names.
std::vector<RaceResult> run_race(const std::vector<CheckResult>& checked, const Text& path,
                                 const Text& user_agent, std::string_view hosts_text,
                                 const RaceSettings& s = {});

// Index of the fastest provider that served the chunk whole, or -1.
int fastest_result(const std::vector<RaceResult>& results);

}  // namespace probe
