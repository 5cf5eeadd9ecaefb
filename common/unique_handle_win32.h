// Owned Windows handles. Most kinds are empty when null; files and
// snapshots are empty when INVALID_HANDLE_VALUE; find handles close with
// FindClose and local memory with LocalFree, so each has its own policy.
#pragma once

#include <windows.h>

#include "common/unique_handle.h"

// errno and GetLastError, kept across a release.
struct LastErrorKeeper {
  int saved_errno = errno;
  DWORD saved = GetLastError();
  ~LastErrorKeeper() {
    SetLastError(saved);
    errno = saved_errno;
  }
};

struct NullHandlePolicy {
  using Value = HANDLE;
  using ErrorKeeper = LastErrorKeeper;
  static HANDLE empty() { return nullptr; }
  static bool close(HANDLE h) { return CloseHandle(h) != 0; }
};
struct FileHandlePolicy {
  using Value = HANDLE;
  using ErrorKeeper = LastErrorKeeper;
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) { return CloseHandle(h) != 0; }
};
struct FindHandlePolicy {
  using Value = HANDLE;
  using ErrorKeeper = LastErrorKeeper;
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) { return FindClose(h) != 0; }
};
struct LocalMemoryPolicy {
  using Value = HLOCAL;
  using ErrorKeeper = LastErrorKeeper;
  static HLOCAL empty() { return nullptr; }
  static bool close(HLOCAL p) { return LocalFree(p) == nullptr; }
};
using UniqueHandleWin = UniqueHandle<NullHandlePolicy>;  // processes, threads, mutexes, pipes, ports
using UniqueFile = UniqueHandle<FileHandlePolicy>;       // CreateFile, CreateToolhelp32Snapshot
using UniqueFind = UniqueHandle<FindHandlePolicy>;       // FindFirstFile
using UniqueLocal = UniqueHandle<LocalMemoryPolicy>;     // what the security calls LocalAlloc for us
