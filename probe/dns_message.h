// One DNS question for a name's IPv4 addresses, and a strict reading of
// what comes back. Pure bytes in, values out, on both platforms: the native
// resolver sends these bytes itself; the Windows one hands the DNS client's
// records to follow_answer, so both count the same records.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace probe_net {

// What DNS said about a name.
enum class DnsOutcome {
  found,       // at least one IPv4 address
  no_address,  // it answered: no such name, or no address for it
  error,       // it answered with a failure, or with something we cannot take
  timeout,     // no answer in time, over UDP or over TCP
};

struct DnsAnswer {
  DnsOutcome outcome = DnsOutcome::timeout;
  std::vector<Text> addresses;  // dotted IPv4, in the answer's order; only when found
};

// At most this many addresses are kept of one answer: the check uses the
// first, and an answer of thousands must not cost thousands of strings.
inline constexpr size_t MAX_DNS_ADDRESSES = 16;
// CNAMEs followed from the name asked before the answer counts as broken.
inline constexpr int MAX_CNAME_HOPS = 32;

// The query for `host`'s A records with recursion desired; empty when
// `host` is no name DNS can carry (empty, a label over 63 bytes, over 253
// bytes in all, a blank or a control byte in it).
Bytes dns_query_a(std::string_view host, uint16_t id);

struct DnsRead {
  DnsAnswer answer;
  bool truncated = false;  // the server said the answer did not fit: ask again over TCP
  bool foreign = false;    // not an answer to our query (another id, or no answer bit): ignore it
};

// Reads `message` as the answer to dns_query_a(host, id). Only a whole,
// well-formed message counts: its question must be ours, every record must
// lie inside it, and names may point only backwards, before the part that
// points (so a compression loop ends as an error, not in a spin). Of the
// answer section only the A records of `host`, or of the CNAME chain from
// it, are taken.
DnsRead read_dns_answer(std::string_view message, std::string_view host, uint16_t id);

// One record of an answer section, as both platforms see it.
struct DnsRecord {
  Text owner;   // the name it is for, lower case, no final dot
  bool cname = false;
  Text value;   // a CNAME's target (lower case, no final dot) or an A record's dotted address
};

// What the answer section says about `host`: its A records, else those at
// the end of its CNAME chain. No record at all: no_address; records, but
// none for `host`: error (an answer for another name); a chain that ends
// without an address: no_address; a chain over MAX_CNAME_HOPS: error.
DnsAnswer follow_answer(const std::vector<DnsRecord>& answer, std::string_view host);

// `name` in lower case without a final dot, the form DnsRecord holds.
Text dns_name_key(std::string_view name);

}  // namespace probe_net
