// The futex lock (the native port's records and heap, the probe's newest
// request): exclusion under contention, against a plain count, and the
// wake of a thread that sleeps in the kernel for it.
#include "common/futex_lock_linux.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/thread_state_linux.h"

namespace {

TEST(FutexLock, NoTwoHoldersAndNoLostIncrementsUnderContention) {
  struct Case {
    int threads;
    int rounds;
    int work;  // steps inside the lock: long ones make the others wait
  };
  const Case cases[] = {{2, 200000, 0}, {8, 50000, 0}, {8, 5000, 200}};
  for (const Case& k : cases) {
    FutexLock lock;
    long count = 0;  // plain: only the lock orders it
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k.threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < k.rounds; ++i) {
          std::lock_guard<FutexLock> hold(lock);
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          volatile long spin = 0;
          for (int w = 0; w < k.work; ++w) spin = spin + 1;
          ++count;
          inside.fetch_sub(1);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0) << k.threads << " threads";
    EXPECT_EQ(count, static_cast<long>(k.threads) * k.rounds) << k.threads << " threads";
  }
}

TEST(FutexLock, AThreadAsleepForTheLockGetsItWhenTheHolderLetsGo) {
  FutexLock lock;
  lock.lock();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    lock.lock();
    got = true;
    lock.unlock();
  });
  ASSERT_TRUE(wait_until_asleep(tid, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
      << "the waiter never slept";
  EXPECT_FALSE(got.load());
  lock.unlock();
  waiter.join();  // hangs (and times out) if the unlock woke nobody
  EXPECT_TRUE(got.load());
  // Free again: this thread takes it at once.
  lock.lock();
  lock.unlock();
}

}  // namespace
