// DNS asked directly, on both platforms, against real DNS servers that
// with_resolver.sh starts in a network namespace of the test's own and names
// in that namespace's resolv.conf. Plainly: a dnsmasq, whose answers both
// hosts files contradict for one name, and one domain sent to a server that
// never answers. With --hostile: a server of ours that answers each name as
// its first label says, as a broken or hostile server would; whatever it
// does, the look-up ends in its time with what DNS did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe_net.h"
#include "probe/resolver.h"

using probe_net::DnsAnswer;
using probe_net::DnsOutcome;
using probe_net::now_ms;
using probe_net::resolve_direct;

namespace {

// Outside with_resolver.sh the names would go to the machine's own DNS.
const char* test_resolver() {
  const char* v = std::getenv("TOVRENDI_TEST_RESOLVER");
  return v ? v : "";
}
bool plain_resolver() { return *test_resolver() && std::strcmp(test_resolver(), "hostile") != 0; }
bool hostile_resolver() { return std::strcmp(test_resolver(), "hostile") == 0; }

const char* name_of(DnsOutcome o) {
  switch (o) {
    case DnsOutcome::found: return "found";
    case DnsOutcome::no_address: return "no_address";
    case DnsOutcome::error: return "error";
    case DnsOutcome::timeout: return "timeout";
  }
  return "?";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Case {
  const char* host;
  DnsOutcome outcome;
  std::vector<std::string> expected;  // sorted
  const char* why;
};

const Case CASES[] = {
    {"two.test", DnsOutcome::found, {"127.0.0.21", "127.0.0.22"}, "every A record"},
    {"alias.test", DnsOutcome::found, {"127.0.0.23"}, "a CNAME followed to its end"},
    {"inhosts.test", DnsOutcome::found, {"127.0.0.24"}, "the hosts files are never asked"},
    {"nosuch.test", DnsOutcome::no_address, {}, "no such name"},
    {"", DnsOutcome::error, {}, "no name"},
};

}  // namespace

TEST(ResolveDirect, AnswersAsTheServerSays) {
  if (!plain_resolver()) GTEST_SKIP() << "runs only inside with_resolver.sh";
  for (const auto& c : CASES) {
    const DnsAnswer a = resolve_direct(c.host, 3000);
    EXPECT_STREQ(name_of(a.outcome), name_of(c.outcome)) << c.host << ": " << c.why;
    EXPECT_EQ(sorted(a.addresses), c.expected) << c.host << ": " << c.why;
  }
}

TEST(ResolveDirect, LookupsAtOnceEachGetTheirOwnAnswer) {
  if (!plain_resolver()) GTEST_SKIP() << "runs only inside with_resolver.sh";
  // The check asks for all providers at the same time.
  std::vector<std::vector<std::string>> got(std::size(CASES));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(CASES); ++i) {
    threads.emplace_back([&, i] { got[i] = sorted(resolve_direct(CASES[i].host, 3000).addresses); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(CASES); ++i) EXPECT_EQ(got[i], CASES[i].expected) << CASES[i].host;
}

TEST(ResolveDirect, ASilentServerCostsOnlyTheTimeOut) {
  if (!plain_resolver()) GTEST_SKIP() << "runs only inside with_resolver.sh";
  // Left to itself the resolver would wait about 10 s (5 s, twice).
  const int64_t start = now_ms();
  EXPECT_EQ(resolve_direct("silent.test", 1000).outcome, DnsOutcome::timeout);
  const int64_t took = now_ms() - start;
  EXPECT_LT(took, 2500);
  // The lookup given up on holds nothing up.
  const int64_t next = now_ms();
  EXPECT_EQ(sorted(resolve_direct("two.test", 3000).addresses), CASES[0].expected);
  EXPECT_LT(now_ms() - next, 2000);
#ifdef _WIN32
  // The lookup given up on still waits inside the DNS client, and Wine
  // crashes now and then when the process ends under it (seen once in a
  // full run). A second one, asked after it and given all the time it
  // needs, ends after it: then nothing is left in flight at the exit.
  resolve_direct("silent.test", 30000);
#endif
}

namespace {

struct Hostile {
  const char* host;
  DnsOutcome outcome;
  const char* first;  // the first address, when found
  size_t count;       // how many addresses are kept
  const char* what;
  // Under Wine, where its DNS client (the resolver library underneath)
  // decides otherwise: it waits past an answer to another question as if
  // none came, and gives up on 4,000 records (DNS_ERROR_RCODE_NOT_IMPLEMENTED).
  bool wine_differs = false;
  DnsOutcome wine = DnsOutcome::found;
};

const int HOSTILE_TIMEOUT_MS = 1500;

// What the server of hostile_dns.py does for each first label.
const Hostile HOSTILE[] = {
    {"ok.test", DnsOutcome::found, "127.0.0.31", 1, "one A record"},
    {"nxdomain.test", DnsOutcome::no_address, "", 0, "NXDOMAIN"},
    {"nodata.test", DnsOutcome::no_address, "", 0, "the name, with no A record"},
    {"servfail.test", DnsOutcome::error, "", 0, "SERVFAIL"},
    {"refused.test", DnsOutcome::error, "", 0, "REFUSED"},
    {"silent.test", DnsOutcome::timeout, "", 0, "no answer at all"},
    {"tc-then-tcp.test", DnsOutcome::found, "127.0.0.11", 1, "truncated over UDP, whole over TCP"},
    {"tc-tcp-silent.test", DnsOutcome::timeout, "", 0, "truncated over UDP, a TCP server that never answers"},
    {"loop.test", DnsOutcome::error, "", 0, "a name compressed into itself"},
    {"cut.test", DnsOutcome::error, "", 0, "a packet that stops inside its record"},
    {"other-name.test", DnsOutcome::error, "", 0, "the question and answer of another name", true, DnsOutcome::timeout},
    {"other-owner.test", DnsOutcome::error, "", 0, "an A record of another name"},
    {"many.test", DnsOutcome::found, "127.0.0.11", probe_net::MAX_DNS_ADDRESSES, "4,000 A records over TCP", true,
     DnsOutcome::error},
    {"big.test", DnsOutcome::found, "127.0.0.11", 1, "a 20 KiB answer over TCP"},
    {"chain20.test", DnsOutcome::found, "127.0.0.11", 1, "a chain of 20 CNAMEs"},
};

}  // namespace

TEST(ResolveDirectHostile, EachServerGetsItsOutcomeInTime) {
  if (!hostile_resolver()) GTEST_SKIP() << "runs only inside with_resolver.sh --hostile";
  for (auto c : HOSTILE) {
#ifdef _WIN32
    if (c.wine_differs) {
      c.outcome = c.wine;
      c.count = 0;
    }
#endif
    const int64_t start = now_ms();
    const DnsAnswer a = resolve_direct(c.host, HOSTILE_TIMEOUT_MS);
    const int64_t took = now_ms() - start;
    EXPECT_STREQ(name_of(a.outcome), name_of(c.outcome)) << c.host << ": " << c.what;
    EXPECT_EQ(a.addresses.size(), c.count) << c.host;
    if (c.count && !a.addresses.empty()) {
      EXPECT_EQ(a.addresses.front(), c.first) << c.host;
    }
    EXPECT_LE(took, HOSTILE_TIMEOUT_MS + 300) << c.host << ": " << c.what;
    std::printf("%-20s %-10s %4lld ms  %s\n", c.host, name_of(a.outcome), static_cast<long long>(took), c.what);
  }
}
