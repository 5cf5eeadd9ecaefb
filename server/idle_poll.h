// Whether a worker that has run out of work polls for a moment before it
// sleeps in the kernel. A sleeping worker costs the client that wakes it:
// its send then does the wake-up. Polling pays only while the worker is
// nearly always busy: its idle spells are then short, most end within the
// poll, and what the poll burns is the small idle share. Under a lighter
// load it burns on every spell, so a worker polls only while its recent
// idle share is under a quarter (the figures: bench/README.md); one long
// rest ends it at once, so a program at rest sleeps.
#pragma once

#include <cstdint>

namespace cport::posix {

class IdlePoll {
 public:
  // Longest poll before the sleep, and the pause between two looks.
  static constexpr int64_t POLL_NS = 20000;
  static constexpr int64_t LOOK_EVERY_NS = 2000;

  // The worker found nothing at `now`; true: poll before sleeping.
  bool begin(int64_t now) {
    busy_avg_ += (capped(now - ended_) - busy_avg_) / WEIGHT;
    began_ = now;
    return 4 * idle_avg_ < idle_avg_ + busy_avg_;
  }

  // The worker has work again at `now` (found by the poll or after a sleep).
  void end(int64_t now) {
    idle_avg_ += (capped(now - began_) - idle_avg_) / WEIGHT;
    ended_ = now;
  }

 private:
  // A spell is held at a millisecond: one rest of minutes weighs no more
  // than one of a millisecond, and the load that follows is seen soon.
  static constexpr int64_t CAP_NS = 1000000;
  static constexpr int64_t WEIGHT = 8;  // each spell an eighth of the average
  static int64_t capped(int64_t ns) { return ns < CAP_NS ? ns : CAP_NS; }

  int64_t idle_avg_ = CAP_NS;  // until a load is seen: at rest
  int64_t busy_avg_ = 0;
  int64_t began_ = 0;
  int64_t ended_ = 0;
};

}  // namespace cport::posix
