#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "common/descriptor_reserve.h"
#include "common/unique_fd.h"

namespace {

// Enough for the file work at exit: the hosts file, a temporary file or the
// copy of an in-place write, the folder for its sync, and room to spare.
constexpr int RESERVE = 8;

std::mutex g_mutex;
UniqueFd g_fds[RESERVE];

}  // namespace

void hold_descriptor_reserve() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (UniqueFd& fd : g_fds) {
    if (!fd) fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
}

void release_descriptor_reserve() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (UniqueFd& fd : g_fds) fd.reset();
}

int descriptor_reserve_size() {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const UniqueFd& fd : g_fds) n += fd.valid();
  return n;
}
