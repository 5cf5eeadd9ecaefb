// A lock of one atomic word that calls the kernel only when a thread has
// to wait (Linux only: futex). The native port locks a socket's record four
// times a request and its heap twice, and the probe its newest-chunk record
// once, nearly always with nobody else there; the library's mutex spent
// about 80 instructions on each lock and unlock, this one about 15. Usable
// with std::unique_lock and std::lock_guard.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

class FutexLock {
 public:
  FutexLock() = default;
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

  void lock() {
    uint32_t seen = FREE;
    if (state_.compare_exchange_strong(seen, HELD, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Waited for from now on: the holder's unlock then wakes a waiter.
    if (seen != WAITED) seen = state_.exchange(WAITED, std::memory_order_acquire);
    while (seen != FREE) {
      ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, WAITED, nullptr, nullptr, 0);
      seen = state_.exchange(WAITED, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(FREE, std::memory_order_release) == WAITED) {
      ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr uint32_t FREE = 0, HELD = 1, WAITED = 2;
  // The futex word is the atomic itself.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> state_{FREE};
};
