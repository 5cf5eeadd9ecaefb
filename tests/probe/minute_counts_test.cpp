// The last minute's counts from totals sampled once a second.
#include <gtest/gtest.h>

#include "probe/minute_counts.h"

namespace {

using probe::MinuteCounts;

TEST(MinuteCounts, CountsFromTheFirstSampleUntilAMinuteHasPassed) {
  MinuteCounts m;
  m.sample(5000, {10, 0});  // counted before the window began: not this minute's
  m.sample(6000, {12, 1});
  EXPECT_EQ(m.last_minute(6500, {15, 1}), (std::vector<uint64_t>{5, 1}));
}

TEST(MinuteCounts, OnlyTheLastSixtySecondsCountOnceTheyHavePassed) {
  // One request a second on the first total, one every other second on the
  // second, sampled each second for two minutes.
  MinuteCounts m;
  std::vector<uint64_t> totals{0, 0};
  for (int64_t s = 0; s <= 120; ++s) {
    totals = {static_cast<uint64_t>(s), static_cast<uint64_t>(s / 2)};
    m.sample(s * 1000, totals);
  }
  EXPECT_EQ(m.last_minute(120000, totals), (std::vector<uint64_t>{60, 30}));
  // Half a second later the base is still the sample of 60 s.
  EXPECT_EQ(m.last_minute(120500, {121, 60}), (std::vector<uint64_t>{61, 30}));
  // Nothing for a minute: nothing in the last minute.
  for (int64_t s = 121; s <= 181; ++s) m.sample(s * 1000, totals);
  EXPECT_EQ(m.last_minute(181000, totals), (std::vector<uint64_t>{0, 0}));
}

TEST(MinuteCounts, ATotalTheFirstSampleDidNotHaveCountsFromZero) {
  MinuteCounts m;
  EXPECT_EQ(m.last_minute(0, {3}), (std::vector<uint64_t>{3}));
  m.sample(0, {});
  EXPECT_EQ(m.last_minute(1000, {4, 2}), (std::vector<uint64_t>{4, 2}));
}

}  // namespace
