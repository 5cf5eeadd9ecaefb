// Whether a thread of this process sleeps in the kernel (Linux only: /proc).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// True once the thread sleeps in the kernel (state S in its stat line).
inline bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Waits until the thread whose id `tid` holds (0 until the thread has set
// it) sleeps in the kernel, or until `until`; true when it sleeps.
inline bool wait_until_asleep(const std::atomic<pid_t>& tid, std::chrono::steady_clock::time_point until) {
  while ((tid.load() == 0 || !thread_sleeps(tid.load())) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  return tid.load() != 0 && thread_sleeps(tid.load());
}
