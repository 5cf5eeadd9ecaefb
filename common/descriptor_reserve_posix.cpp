#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "common/descriptor_reserve.h"

namespace {

// Enough for the file work at exit: the hosts file, a temporary file or the
// copy of an in-place write, the folder for its sync, and room to spare.
constexpr int RESERVE = 8;

std::mutex g_mutex;
int g_fds[RESERVE] = {-1, -1, -1, -1, -1, -1, -1, -1};

}  // namespace

void hold_descriptor_reserve() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int& fd : g_fds) {
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

void release_descriptor_reserve() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int& fd : g_fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int descriptor_reserve_size() {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (int fd : g_fds) n += fd >= 0;
  return n;
}
