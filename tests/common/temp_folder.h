// A fresh folder for one test's real files, removed afterwards, and a way to
// make writing a file fail even for root (tests and CI run as root).
#pragma once

#include <string>

#include "common/text.h"

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + separator + name
  std::string file(const std::string& name) const;
  // Names of the entries in the folder, sorted.
  std::string entries() const;

 private:
  std::string path_;
};

Bytes read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const Bytes& bytes);

// While it lives, replacing the file fails: POSIX marks it immutable
// (chattr +i), Windows holds it open sharing only reading. `reason` says
// why not when that cannot be done here.
class WriteBlocker {
 public:
  explicit WriteBlocker(const std::string& path);
  ~WriteBlocker();
  WriteBlocker(const WriteBlocker&) = delete;
  WriteBlocker& operator=(const WriteBlocker&) = delete;
  bool active() const { return active_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  bool active_ = false;
  std::string reason_;
  void* handle_ = nullptr;
};
