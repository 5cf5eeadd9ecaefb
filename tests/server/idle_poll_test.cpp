// When a worker that ran out of work polls before it sleeps: only while it
// is nearly always busy, never at rest, and again soon after a rest once
// the load is back.
#include "server/idle_poll.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using cport::posix::IdlePoll;

constexpr int64_t US = 1000;

// Runs `spells` rounds of busy-then-idle on `poll` from `*now`; returns how
// many of the last `tail` rounds would have polled.
int polls_in_tail(IdlePoll& poll, int64_t* now, int spells, int64_t busy, int64_t idle, int tail) {
  int polled = 0;
  for (int i = 0; i < spells; ++i) {
    *now += busy;
    bool p = poll.begin(*now);
    *now += idle;
    poll.end(*now);
    if (i >= spells - tail) polled += p;
  }
  return polled;
}

TEST(IdlePoll, PollsOnlyWhileTheIdleShareIsUnderAQuarter) {
  struct Case {
    int64_t busy;
    int64_t idle;
    bool polls;
  };
  const Case cases[] = {
      {100 * US, 16 * US, true},    // 14 % idle: two workers under a saturating client
      {40 * US, 12 * US, true},     // 23 %
      {40 * US, 14 * US, false},    // 26 %
      {66 * US, 34 * US, false},    // 34 %: eight workers, the same client
      {5 * US, 1 * US, true},       // short spells, mostly busy
      {1 * US, 5 * US, false},      // short spells, mostly idle
      {2000 * US, 100 * US, true},  // spells longer than the cap: each counts as the cap
  };
  for (const Case& c : cases) {
    IdlePoll poll;
    int64_t now = 1000000 * US;
    EXPECT_EQ(polls_in_tail(poll, &now, 200, c.busy, c.idle, 50), c.polls ? 50 : 0)
        << "busy " << c.busy / US << " us, idle " << c.idle / US << " us";
  }
}

TEST(IdlePoll, AtRestItSleepsAtOnceAndUnderLoadAgainSoon) {
  IdlePoll poll;
  int64_t now = 5 * US;  // as a clock that started just before
  EXPECT_FALSE(poll.begin(now)) << "the first spell of a new worker polled";
  poll.end(now += 3 * US);
  // Under load it comes to poll within a few dozen spells.
  EXPECT_EQ(polls_in_tail(poll, &now, 40, 100 * US, 10 * US, 10), 10);
  // One rest of a minute, and the next spell sleeps at once...
  now += 100 * US;
  ASSERT_TRUE(poll.begin(now));
  now += 60LL * 1000000 * US;
  poll.end(now);
  now += 100 * US;
  EXPECT_FALSE(poll.begin(now)) << "a worker back from a rest polled";
  poll.end(now += 10 * US);
  // ...but the minute counts no more than a millisecond: the load is seen again soon.
  EXPECT_EQ(polls_in_tail(poll, &now, 40, 100 * US, 10 * US, 10), 10);
}

}  // namespace
