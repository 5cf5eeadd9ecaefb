#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/companion_file.h"
#include "common/unique_fd.h"

namespace {

// Refused unless a regular file of ours that nobody else may write.
bool acceptable(const struct stat& st, Text* why) {
  const char* wrong = nullptr;
  // Lives outside the branches because wrong may point into it until the text is copied to why.
  std::string owner;
  if (S_ISLNK(st.st_mode)) {
    wrong = "a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    wrong = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    owner = "owned by user " + std::to_string(st.st_uid) + ", not by this program's user";
    // Group and other write bits both count: mode 0644 passes, 0664 is refused.
    wrong = owner.c_str();
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    wrong = "writable by others";
  }
  if (wrong && why) *why = wrong;
  return !wrong;
}

// "hosts" gives ".", "/hosts" gives "/" and "/etc/hosts" gives "/etc".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Companion check_companion(const Text& path, Text* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing entry is absent. Any other error, such as a folder that may not be searched,
    // leaves the name unjudged, so it is refused.
    if (errno == ENOENT) return Companion::absent;
    if (why) *why = std::string("cannot be looked at: ") + std::strerror(errno);
    return Companion::refused;
  }
  return acceptable(st, why) ? Companion::ours : Companion::refused;
}

CompanionRead read_companion(const Text& path, Bytes& bytes, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return CompanionRead::absent;
    Text why;
    if (check_companion(path, &why) == Companion::absent) return CompanionRead::absent;
    if (why.empty()) why = std::string("cannot be opened: ") + std::strerror(errno);
    tell_companion_refusal(path, why);
    return CompanionRead::refused;
  }
  struct stat st {};
  Text why;
  if (::fstat(fd.get(), &st) != 0) return CompanionRead::damaged;
  if (!acceptable(st, &why)) {
    tell_companion_refusal(path, why);
    return CompanionRead::refused;
  }
  // Judged by the size first: a huge file is not read to find out.
  if (static_cast<unsigned long long>(st.st_size) > limit) return CompanionRead::damaged;
  Bytes data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > limit) return CompanionRead::damaged;
      data.resize(got + 4096);
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CompanionRead::damaged;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return CompanionRead::damaged;
  data.resize(got);
  bytes.swap(data);
  return CompanionRead::read;
}

bool delete_companion_entry(const Text& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool link_may_be_followed(const Text& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool folder_keeps_companions(const Text& path, Text* why) {
  const std::string folder = folder_of(path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return true;  // a missing folder holds nothing to plant
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    if (why) *why = "its folder " + folder + " may be written by anyone and is not sticky";
    return false;
  }
  return true;
}

bool folder_identity(const Text& path, FolderIdentity& id) {
  struct stat st {};
  if (::stat(folder_of(path).c_str(), &st) != 0) return false;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool entry_size(const Text& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool write_companion(const Text& path, std::string_view bytes) {
  const std::string folder = folder_of(path);
  const size_t slash = path.rfind('/');
  // "/etc/hosts" gives "/etc/.hosts.tovrendi-tmp". In the same folder, the rename stays within one
  // file system and replaces the name in one step.
  const std::string temp =
      (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tovrendi-tmp";
  // A temporary file of ours left by an interrupted run must go first, or O_EXCL would make the
  // open fail.
  if (!companion_name_free(path) || !remove_companion(temp)) return false;
  bool ok;
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    ok = ::fchmod(fd.get(), 0600) == 0;
    for (size_t at = 0; ok && at < bytes.size();) {
      const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure, so the loop cannot spin without progress.
      ok = n > 0;
      if (ok) at += static_cast<size_t>(n);
    }
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    ok = ok && ::fsync(fd.get()) == 0;
    if (!fd.close()) ok = false;
  }
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. A failure here does not change the result,
  // as the new file is already in place.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return true;
}
