#include "probe/minute_counts.h"

namespace probe {

void MinuteCounts::sample(int64_t now_ms, const std::vector<uint64_t>& totals) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) {
    first_ = {now_ms, totals};
    started_ = true;
  }
  ring_[next_] = {now_ms, totals};
  next_ = (next_ + 1) % KEPT;
  if (count_ < KEPT) ++count_;
}

std::vector<uint64_t> MinuteCounts::last_minute(int64_t now_ms, const std::vector<uint64_t>& totals) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Sample* base = started_ ? &first_ : nullptr;
  // Newest first: the first one old enough is the base.
  for (size_t i = 0; i < count_; ++i) {
    const Sample& s = ring_[(next_ + KEPT - 1 - i) % KEPT];
    if (now_ms - s.at_ms >= WINDOW_MS) {
      base = &s;
      break;
    }
  }
  std::vector<uint64_t> out(totals.size(), 0);
  for (size_t i = 0; i < totals.size(); ++i) {
    const uint64_t then = base && i < base->totals.size() ? base->totals[i] : 0;
    out[i] = totals[i] >= then ? totals[i] - then : 0;
  }
  return out;
}

}  // namespace probe
