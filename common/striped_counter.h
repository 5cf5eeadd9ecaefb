// A count that many threads raise at once without meeting on one cache
// line: each thread adds to a stripe of its own, and a read sums the
// stripes. Made for counts raised per request and read rarely (the status
// line, the glyph). A sum is never smaller than one read before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class StripedCounter {
 public:
  static constexpr size_t STRIPES = 64;  // more than the workers of any server here

  void add(uint64_t n = 1) { stripes_[stripe()].value.fetch_add(n, std::memory_order_relaxed); }

  uint64_t sum() const {
    uint64_t total = 0;
    for (const Stripe& s : stripes_) total += s.value.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(64) Stripe {
    std::atomic<uint64_t> value{0};
  };

  // The calling thread's stripe, the same for every counter: threads take
  // them in turn as they first count.
  static size_t stripe() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % STRIPES;
    return mine;
  }

  Stripe stripes_[STRIPES];
};
