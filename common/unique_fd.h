// Owned POSIX descriptors and folder streams (the native build's handles).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "common/unique_handle.h"

struct FdPolicy {
  using Value = int;
  static constexpr int empty() { return -1; }
  static bool close(int fd) { return ::close(fd) == 0; }
};
using UniqueFd = UniqueHandle<FdPolicy>;

struct DirPolicy {
  using Value = DIR*;
  static constexpr DIR* empty() { return nullptr; }
  static bool close(DIR* dir) { return ::closedir(dir) == 0; }
};
using UniqueDir = UniqueHandle<DirPolicy>;
