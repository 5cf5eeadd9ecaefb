/*
 * Stress-tests two sharded counters by having many threads add at once and comparing the totals
 * with values worked out independently. The first test runs a reader beside the adders; the second
 * spreads adds over six counters and rebuilds the expected sums on one thread. Final totals are
 * read only after the adders are joined, so no add is still in flight.
 */
#include "common/striped_counter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// More threads than stripes, so that some share one: no add is lost, and a
// reader running meanwhile never sees the sum go back.
TEST(StripedCounter, SumsEveryAddOfEveryThread) {
  StripedCounter counter;
  constexpr int THREADS = static_cast<int>(StripedCounter::STRIPES) + 8;
  constexpr int ADDS = 2000;
  std::atomic<bool> done{false};
  // A plain bool is enough: only the reader writes it, and the main thread looks at it after
  // joining the reader.
  bool went_back = false;
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      uint64_t now = counter.sum();
      if (now < last) went_back = true;
      last = now;
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < THREADS; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < ADDS; ++i) counter.add(t % 2 == 0 ? 1 : 3);
    });
  }
  for (auto& a : adders) a.join();
  done = true;
  reader.join();
  // Even-numbered threads add 1 and odd ones 3, so each pair gives 4 per round: 48 threads would
  // give 24 * 2000 * 4 = 192000. The formula needs an even THREADS.
  EXPECT_EQ(counter.sum(), static_cast<uint64_t>(THREADS / 2) * ADDS * 4);
  EXPECT_FALSE(went_back);
}

TEST(StripedCounters, SumsAreExactAcrossThreads) {
  StripedCounters<6> counters;
  constexpr int THREADS = 40;  // more than the stripes: some share one
  constexpr int ADDS = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread moves on one counter per add, so threads keep meeting on the same counter;
      // thread 4 starts at index 4 and adds 2 each time.
      for (int i = 0; i < ADDS; ++i) counters.add(static_cast<size_t>((t + i) % 6), static_cast<uint64_t>(t % 3 + 1));
    });
  }
  for (auto& t : threads) t.join();
  std::array<uint64_t, 6> model{};
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < ADDS; ++i) model[static_cast<size_t>((t + i) % 6)] += static_cast<uint64_t>(t % 3 + 1);
  }
  EXPECT_EQ(counters.sums(), model);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(counters.sum(i), model[i]);
}

TEST(StripedCounters, StripesDoNotShareACacheLine) {
  StripedCounters<3> counters;
  static_assert(sizeof(StripedCounters<3>) >= COUNTER_STRIPES * 64);
  static_assert(alignof(StripedCounters<3>) >= 64);
  EXPECT_EQ(counters.sum(0), 0u);
}

}  // namespace
