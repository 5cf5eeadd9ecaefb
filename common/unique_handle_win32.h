// Owned Windows handles. Most kinds are empty when null; files (and a few
// others) are empty when INVALID_HANDLE_VALUE, so each has its own policy.
#pragma once

#include <windows.h>

#include "common/unique_handle.h"

struct NullHandlePolicy {
  using Value = HANDLE;
  static HANDLE empty() { return nullptr; }
  static bool close(HANDLE h) { return CloseHandle(h) != 0; }
};
struct FileHandlePolicy {
  using Value = HANDLE;
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) { return CloseHandle(h) != 0; }
};
using UniqueHandleWin = UniqueHandle<NullHandlePolicy>;  // processes, threads, mutexes, pipes, ports
using UniqueFile = UniqueHandle<FileHandlePolicy>;       // CreateFile, FindFirstFile's kin
