#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "common/unique_fd.h"
#include "hosts/hosts_lock.h"

namespace {

UniqueFd g_lock;
std::string g_lock_path;

// Beside the file's real path, so two spellings of one file share a lock.
std::string lock_path_for(const std::string& hosts) {
  char resolved[PATH_MAX];
  std::string real = ::realpath(hosts.c_str(), resolved) ? std::string(resolved) : hosts;
  const size_t slash = real.rfind('/');
  std::string folder = slash == std::string::npos ? "." : real.substr(0, slash);
  const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
  if (folder != "." && ::realpath(folder.c_str(), resolved)) folder = resolved;
  return (folder == "/" ? "" : folder) + "/." + name + ".tovrendi-lock";
}

long read_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

}  // namespace

HostsLock take_hosts_lock(const Text& hosts_path) {
  HostsLock result;
  if (g_lock) {
    result.acquired = true;
    return result;
  }
  const std::string path = lock_path_for(hosts_path);
  for (int attempt = 0; attempt < 10; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      result.unavailable = true;
      return result;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        result.holder_pid = read_pid(fd.get());
      } else {
        result.unavailable = true;
      }
      return result;
    }
    // The holder before us may have removed the file after we opened it: a
    // lock on a file no longer at the path guards nothing.
    struct stat mine {}, there {};
    if (::fstat(fd.get(), &mine) != 0 || ::stat(path.c_str(), &there) != 0 || mine.st_ino != there.st_ino ||
        mine.st_dev != there.st_dev) {
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
      // The pid is only for the message of a second copy.
    }
    g_lock = std::move(fd);
    g_lock_path = path;
    result.acquired = true;
    return result;
  }
  return result;
}

void release_hosts_lock() {
  if (!g_lock) return;
  ::unlink(g_lock_path.c_str());
  g_lock.reset();
}

long hosts_lock_native_handle() { return g_lock.get(); }
