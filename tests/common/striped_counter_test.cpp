// Striped counters against a plain model: threads add what they add, and
// the sums are exact once they are done.
#include "common/striped_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(StripedCounters, SumsAreExactAcrossThreads) {
  StripedCounters<6> counters;
  constexpr int THREADS = 40;  // more than the stripes: some share one
  constexpr int ADDS = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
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
