// Counts over the last minute, from running totals sampled about once a
// second: the requests' own path only adds to the totals, and the minute is
// worked out when someone looks (the page). One sampler thread calls
// sample(); any thread may call last_minute().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace probe {

class MinuteCounts {
 public:
  static constexpr int64_t WINDOW_MS = 60 * 1000;

  // The totals at `now_ms` (a steady clock). The first sample is where the
  // counting began: a total it does not hold counts from zero.
  void sample(int64_t now_ms, const std::vector<uint64_t>& totals);
  // How much each total grew in the WINDOW_MS before `now_ms`: against the
  // newest sample at least that old, else against the first one.
  std::vector<uint64_t> last_minute(int64_t now_ms, const std::vector<uint64_t>& totals) const;

 private:
  struct Sample {
    int64_t at_ms = 0;
    std::vector<uint64_t> totals;
  };
  // A minute of samples a second apart, and a few more for a late one.
  static constexpr size_t KEPT = 64;
  mutable std::mutex mutex_;
  std::array<Sample, KEPT> ring_;
  size_t next_ = 0;   // where the next sample goes
  size_t count_ = 0;  // samples held
  Sample first_;
  bool started_ = false;
};

}  // namespace probe
