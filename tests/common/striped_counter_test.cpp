#include "common/striped_counter.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(counter.sum(), static_cast<uint64_t>(THREADS / 2) * ADDS * 4);
  EXPECT_FALSE(went_back);
}

}  // namespace
