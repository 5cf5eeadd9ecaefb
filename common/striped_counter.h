// Counts that many threads raise at once without meeting on one cache line:
// each thread adds to a stripe of its own, and a read sums the stripes. Made
// for counts raised per request and read rarely (the status line, the glyph,
// the status page), so every access is relaxed: nothing is ordered by them.
// A sum is never smaller than one read before it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr size_t COUNTER_STRIPES = 64;  // more than the workers of any server here

// The calling thread's stripe, the same for every counter: handed out in
// turn the first time a thread counts, so a server's workers mostly get one
// each.
inline size_t counter_stripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % COUNTER_STRIPES;
  return mine;
}

// N counts side by side, striped together. A count that must be seen
// before another (a block taken before it is given back) passes release
// to its add and acquire to its sum; the rest is relaxed.
template <size_t N>
class StripedCounters {
 public:
  void add(size_t i, uint64_t n = 1, std::memory_order order = std::memory_order_relaxed) {
    stripes_[counter_stripe()].v[i].fetch_add(n, order);
  }
  uint64_t sum(size_t i, std::memory_order order = std::memory_order_relaxed) const {
    uint64_t total = 0;
    for (const Stripe& s : stripes_) total += s.v[i].load(order);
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

// One count.
class StripedCounter {
 public:
  static constexpr size_t STRIPES = COUNTER_STRIPES;
  void add(uint64_t n = 1) { counts_.add(0, n); }
  uint64_t sum() const { return counts_.sum(0); }

 private:
  StripedCounters<1> counts_;
};

// A balance many threads raise and lower (blocks taken and given back,
// operations issued and settled), kept as two striped counts. Exact once
// nobody changes it; while threads do, a lowering is never seen without the
// raising before it (it is released, and read with acquire first), so the
// balance read is never below the true one.
class StripedBalance {
 public:
  void raise() { counts_.add(UP); }
  void lower() { counts_.add(DOWN, 1, std::memory_order_release); }
  int64_t balance() const {
    const auto down = static_cast<int64_t>(counts_.sum(DOWN, std::memory_order_acquire));
    return static_cast<int64_t>(counts_.sum(UP)) - down - base_;
  }
  // What it is now counts as zero from here on.
  void rebase() {
    base_ = 0;
    base_ = balance();
  }

 private:
  enum { UP, DOWN };
  StripedCounters<2> counts_;
  int64_t base_ = 0;
};
