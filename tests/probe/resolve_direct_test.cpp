// DNS asked directly, on both platforms, against a real DNS server that
// with_resolver.sh starts in a network namespace of the test's own and names
// in that namespace's resolv.conf. Both hosts files say otherwise for one
// name; one domain goes to a server that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe_net.h"

using probe_net::now_ms;
using probe_net::resolve_direct;

namespace {

// Outside with_resolver.sh the names would go to the machine's own DNS.
bool have_test_resolver() {
  const char* v = std::getenv("TOVRENDI_TEST_RESOLVER");
  return v && *v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Case {
  const char* host;
  std::vector<std::string> expected;  // sorted
  const char* why;
};

const Case CASES[] = {
    {"two.test", {"127.0.0.21", "127.0.0.22"}, "every A record"},
    {"alias.test", {"127.0.0.23"}, "a CNAME followed to its end"},
    {"inhosts.test", {"127.0.0.24"}, "the hosts files are never asked"},
    {"nosuch.test", {}, "no such name"},
    {"", {}, "no name"},
};

}  // namespace

TEST(ResolveDirect, AnswersAsTheServerSays) {
  if (!have_test_resolver()) GTEST_SKIP() << "runs only inside with_resolver.sh";
  for (const auto& c : CASES) {
    EXPECT_EQ(sorted(resolve_direct(c.host, 3000)), c.expected) << c.host << ": " << c.why;
  }
}

TEST(ResolveDirect, LookupsAtOnceEachGetTheirOwnAnswer) {
  if (!have_test_resolver()) GTEST_SKIP() << "runs only inside with_resolver.sh";
  // The check asks for all providers at the same time.
  std::vector<std::vector<std::string>> got(std::size(CASES));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(CASES); ++i) {
    threads.emplace_back([&, i] { got[i] = sorted(resolve_direct(CASES[i].host, 3000)); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(CASES); ++i) EXPECT_EQ(got[i], CASES[i].expected) << CASES[i].host;
}

TEST(ResolveDirect, ASilentServerCostsOnlyTheTimeOut) {
  if (!have_test_resolver()) GTEST_SKIP() << "runs only inside with_resolver.sh";
  // Left to itself the resolver would wait about 10 s (5 s, twice).
  const int64_t start = now_ms();
  EXPECT_TRUE(resolve_direct("silent.test", 1000).empty());
  const int64_t took = now_ms() - start;
  EXPECT_LT(took, 2500);
  // The lookup given up on holds nothing up.
  const int64_t next = now_ms();
  EXPECT_EQ(sorted(resolve_direct("two.test", 3000)), CASES[0].expected);
  EXPECT_LT(now_ms() - next, 2000);
#ifdef _WIN32
  // The lookup given up on still waits inside the DNS client, and Wine
  // crashes now and then when the process ends under it (seen once in a
  // full run). A second one, asked after it and given all the time it
  // needs, ends after it: then nothing is left in flight at the exit.
  EXPECT_TRUE(resolve_direct("silent.test", 30000).empty());
#endif
}
