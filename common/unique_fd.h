// An owned POSIX file descriptor (the native build's handles).
#pragma once

#include <unistd.h>

#include "common/unique_handle.h"

struct FdPolicy {
  using Value = int;
  static constexpr int empty() { return -1; }
  static bool close(int fd) { return ::close(fd) == 0; }
};
using UniqueFd = UniqueHandle<FdPolicy>;
