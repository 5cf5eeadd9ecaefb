#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

#include "common/file_io.h"

namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left > (1u << 30) ? (1u << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A fresh name beside the target; O_EXCL makes a clash fail instead of
// writing into somebody else's file.
int create_temporary(const std::string& folder, const std::string& base, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + "/." + base + ".tovrendi-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool write_whole_file(const Text& path_in, const std::vector<std::string_view>& pieces) {
  if (path_in.empty()) return false;
  std::string path = path_in;

  struct stat old {};
  bool exists = false;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0) {
    if (S_ISLNK(link.st_mode)) {
      // Renaming over the link would turn it into a plain file; the user
      // pointed it somewhere on purpose, so the target is what gets replaced.
      char resolved[PATH_MAX];
      if (!::realpath(path.c_str(), resolved)) return false;
      path = resolved;
    }
    if (::stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
    exists = true;
  }

  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string folder = folder_of(path);
  std::string temp;
  int fd = create_temporary(folder, base, temp);
  if (fd < 0) return false;

  bool ok = write_gathered(pieces, [fd](std::string_view b) { return write_all(fd, b); });
  if (ok && exists) {
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    struct stat mine {};
    if (ok && ::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
      ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    }
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself must survive a power cut too.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}
