// Whether a thread of this process sleeps in the kernel (Linux only: /proc).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

// True once the thread sleeps in the kernel (state S in its stat line).
inline bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}
