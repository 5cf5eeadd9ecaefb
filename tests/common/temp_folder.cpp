/*
 * Gives tests a private folder on the real disk, whole-file byte helpers and a blocker that makes
 * a file unwritable. The blocker has one implementation per platform; both record success in
 * active_ and otherwise fill reason_, so a test can look before relying on it. Declare a blocker
 * after its TempFolder: it is then destroyed first, and the file can be removed with the folder.
 */
#include "tests/common/temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("tovrendi-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  path_ = p.string();
}

TempFolder::~TempFolder() {
  // The error_code overload reports a failed removal without throwing, which would end the process
  // from a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempFolder::file(const std::string& name) const { return (fs::path(path_) / name).string(); }

std::string TempFolder::entries() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  // Joins with single spaces, giving "a.txt b.txt" for two files and an empty string for an empty
  // folder.
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty Bytes, just like an empty file.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

#ifdef _WIN32

WriteBlocker::WriteBlocker(const std::string& path) : path_(path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason_ = "cannot hold the file open";
    return;
  }
  handle_ = h;
  active_ = true;
}

WriteBlocker::~WriteBlocker() {
  // handle_ stays null when the open failed, so there is nothing to close.
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

#else

namespace {

bool set_immutable(const std::string& path, bool on, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("open: ") + strerror(errno);
    return false;
  }
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, because the set call writes the whole word and would
    // otherwise drop the file's other attributes.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Built before close(), which may overwrite errno.
  if (!ok) why = std::string("chattr +i not possible here (needs root and ext4/xfs/btrfs): ") + strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

WriteBlocker::WriteBlocker(const std::string& path) : path_(path) { active_ = set_immutable(path, true, reason_); }

WriteBlocker::~WriteBlocker() {
  std::string ignored;
  if (active_) set_immutable(path_, false, ignored);
}

#endif
