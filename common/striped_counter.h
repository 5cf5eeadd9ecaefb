// Counters that many threads add to without sharing a cache line: each
// thread adds to its own stripe, and a reader sums the stripes. For counts
// that are only shown (nothing is ordered by them), so every access is
// relaxed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr size_t COUNTER_STRIPES = 32;

// The calling thread's stripe: handed out in turn the first time a thread
// asks, so a server's workers mostly get one each.
inline size_t counter_stripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % COUNTER_STRIPES;
  return mine;
}

template <size_t N>
class StripedCounters {
 public:
  void add(size_t i, uint64_t n = 1) { stripes_[counter_stripe()].v[i].fetch_add(n, std::memory_order_relaxed); }
  uint64_t sum(size_t i) const {
    uint64_t total = 0;
    for (const Stripe& s : stripes_) total += s.v[i].load(std::memory_order_relaxed);
    return total;
  }
  std::array<uint64_t, N> sums() const {
    std::array<uint64_t, N> out{};
    for (const Stripe& s : stripes_) {
      for (size_t i = 0; i < N; ++i) out[i] += s.v[i].load(std::memory_order_relaxed);
    }
    return out;
  }

 private:
  struct alignas(64) Stripe {
    std::array<std::atomic<uint64_t>, N> v{};
  };
  std::array<Stripe, COUNTER_STRIPES> stripes_{};
};
