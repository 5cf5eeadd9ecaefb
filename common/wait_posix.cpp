/*
 * Waits by polling: each round runs the shared pump, if set, checks the monotonic clock, then
 * sleeps a millisecond.
 */
#include <time.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/wait.h"

namespace {

std::mutex g_pump_mutex;
std::function<void()> g_pump;

}  // namespace

unsigned tick_count() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

void set_message_pump(std::function<void()> pump) {
  std::lock_guard<std::mutex> lock(g_pump_mutex);
  g_pump = std::move(pump);
}

void wait_with_messages(int milliseconds) {
  if (milliseconds <= 0) return;
  const unsigned start = tick_count();
  for (;;) {
    // Copied under the lock but run outside it, so a pump may call set_message_pump without
    // deadlock.
    std::function<void()> pump;
    {
      std::lock_guard<std::mutex> lock(g_pump_mutex);
      pump = g_pump;
    }
    if (pump) pump();
    // Unsigned subtraction survives the wrap: start 4294967290 and now 10 give 16.
    if (tick_count() - start > static_cast<unsigned>(milliseconds)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
