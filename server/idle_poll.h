// Whether a worker that has run out of work polls for a moment before it
// sleeps in the kernel. A sleeping worker costs the client that wakes it:
// its send then does the wake-up (measured at 2 processors under wrk -t2
// -c50: about 5 µs of the client's CPU a wake, one wake per 17 requests, a
// p99 of 195 µs against nginx's 190, whose busier workers slept once per
// 70). Polling pays only while the worker is nearly always busy: its idle
// spells are then short, most end within the poll, and what the poll burns
// is the small idle share. Under a lighter load it burns on every spell
// (measured at 8 processors, polling always: 9.2 µs of CPU a request
// against 7.3), so a worker polls only while its recent idle share is
// under a quarter (measured per worker: 19-26 % at 2 processors under that
// client, 30-54 % at 8 under -t6 -c512); one long rest ends it at once, so
// a program at rest sleeps.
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
