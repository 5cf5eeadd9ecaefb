#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/unique_handle_win32.h"
#include "hosts/hosts_lock.h"

namespace {

// How long a newcomer waits for the guard's repair of a run that died.
constexpr DWORD REPAIR_WAIT_MS = 5000;
constexpr DWORD REPAIR_POLL_MS = 20;

// Who holds a lock, in a small shared block beside its mutex: the mutex
// alone tells a newcomer that somebody holds it, not who, nor that the
// holder is gone and its guard is putting the file back (a dead holder
// whose lock lives on is just that).
struct HolderBlock {
  volatile LONG pid;        // the program that took the lock
  volatile LONG guard_pid;  // its guard, once started
};

// One lock: a named mutex whose existence is the lock (it lives while any
// handle to it is open, so the guard keeps it by inheriting the handle),
// and its holder block.
struct NamedLock {
  UniqueHandleWin mutex;
  UniqueHandleWin block_handle;
  HolderBlock* block = nullptr;
};

NamedLock g_by_path;
NamedLock g_by_identity;
Text g_identity_name;  // what g_by_identity is named
DWORD g_guard_pid = 0;  // the guard's, once started: it shares the locks
RepairNotice g_notice;

Text hashed_name(const char* kind, const Text& key) {
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  char name[80];
  std::snprintf(name, sizeof name, "Global\\tovrendi-hosts-%s-%016llx", kind, h);
  return name;
}

// Named after the file's full path, upper-cased as the file system compares
// it; a hash keeps the name short and free of backslashes.
Text path_name(const Text& path) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  Text key = n > 0 && n < MAX_PATH ? Text(full, n) : path;
  CharUpperBuffA(key.data(), static_cast<DWORD>(key.size()));
  return hashed_name("path", key);
}

// Named after the file itself (its volume and index), which every name of
// it shares: a hard link or another path of the same file. Empty when the
// file cannot be opened (it does not exist yet): the path is all there is.
Text identity_name(const Text& path) {
  UniqueFile file(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return {};
  char name[96];
  std::snprintf(name, sizeof name, "Global\\tovrendi-hosts-file-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  return name;
}

Text block_name(const Text& mutex_name) { return mutex_name + "-holder"; }

bool process_alive(DWORD pid) {
  if (pid == 0) return false;
  UniqueHandleWin p(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!p) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(p.get(), 0) == WAIT_TIMEOUT;
}

HolderBlock read_holder(const Text& mutex_name) {
  HolderBlock copy{};
  UniqueHandleWin mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, block_name(mutex_name).c_str()));
  if (!mapping) return copy;
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(HolderBlock));
  if (!view) return copy;
  const auto* b = static_cast<const HolderBlock*>(view);
  copy.pid = b->pid;
  copy.guard_pid = b->guard_pid;
  UnmapViewOfFile(view);
  return copy;
}

// The holder block of a lock just taken, inheritable like its mutex.
void open_block(NamedLock& lock, const Text& mutex_name) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandleWin mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(HolderBlock),
                                             block_name(mutex_name).c_str()));
  if (!mapping) return;
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(HolderBlock));
  if (!view) return;
  lock.block = static_cast<HolderBlock*>(view);
  // A newcomer that read the block of the copy before may keep it alive.
  InterlockedExchange(&lock.block->guard_pid, 0);
  InterlockedExchange(&lock.block->pid, static_cast<LONG>(GetCurrentProcessId()));
  lock.block_handle = std::move(mapping);
}

void close_lock(NamedLock& lock) {
  if (lock.block) UnmapViewOfFile(lock.block);
  lock.block = nullptr;
  lock.block_handle.reset();
  lock.mutex.reset();
}

// Takes the mutex `name`; false when another holds it, and `result` says
// who. While the holder is gone and its guard still has the file to put
// back, that is said and waited for, up to REPAIR_WAIT_MS.
bool take_one(NamedLock& lock, const Text& name, HostsLock& result) {
  bool told = false;
  DWORD waited = 0;
  for (;;) {
    // Inheritable: the guard keeps it alive while it still has work.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    UniqueHandleWin h(CreateMutexA(&sa, FALSE, name.c_str()));
    if (!h) {
      result.unavailable = true;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      lock.mutex = std::move(h);
      open_block(lock, name);
      break;
    }
    // Our own handle must not be what keeps the lock alive while we wait.
    h.reset();
    const HolderBlock holder = read_holder(name);
    const bool repair = holder.pid > 0 && !process_alive(static_cast<DWORD>(holder.pid));
    const long repairer = holder.guard_pid > 0 && process_alive(static_cast<DWORD>(holder.guard_pid))
                              ? holder.guard_pid
                              : 0;
    result.holder_pid = repair && repairer ? repairer : holder.pid;
    if (!repair || waited >= REPAIR_WAIT_MS) break;
    if (repairer && !told) {
      if (g_notice.begin) {
        g_notice.begin(repairer);
      } else {
        std::fprintf(stderr, "tovrendi: the last run is being repaired (pid %ld)\n", repairer);
        std::fflush(stderr);
      }
      told = true;
    }
    Sleep(REPAIR_POLL_MS);
    waited += REPAIR_POLL_MS;
  }
  if (told && g_notice.end) g_notice.end();
  if (lock.mutex) result.holder_pid = 0;
  return static_cast<bool>(lock.mutex);
}

}  // namespace

void set_hosts_repair_notice(RepairNotice notice) { g_notice = std::move(notice); }

HostsLock take_hosts_lock(const Text& hosts_path) {
  HostsLock result;
  if (g_by_path.mutex) {
    result.acquired = true;
    return result;
  }
  if (!take_one(g_by_path, path_name(hosts_path), result)) return result;
  const Text by_identity = identity_name(hosts_path);
  if (!by_identity.empty()) {
    HostsLock second;
    if (!take_one(g_by_identity, by_identity, second) && !second.unavailable) {
      close_lock(g_by_path);
      return second;
    }
    if (g_by_identity.mutex) g_identity_name = by_identity;
  }
  result = HostsLock();
  result.acquired = true;
  return result;
}

void release_hosts_lock() {
  close_lock(g_by_identity);
  close_lock(g_by_path);
}

void follow_hosts_identity(const Text& hosts_path) {
  if (!g_by_identity.mutex) return;
  const Text next = identity_name(hosts_path);
  if (next.empty() || next == g_identity_name) return;
  // The new mutex first, then the old one goes: no moment without either.
  NamedLock taken;
  HostsLock result;
  if (!take_one(taken, next, result)) {
    std::fprintf(stderr, "tovrendi: the lock for the hosts file as written could not be taken\n");
    std::fflush(stderr);
    return;
  }
  // The guard inherited the old one at its start: it gets the new one too,
  // so a newcomer by the new identity is refused while it repairs (the
  // copies stay open in the guard and go when it ends).
  if (g_guard_pid != 0) {
    if (taken.block) InterlockedExchange(&taken.block->guard_pid, static_cast<LONG>(g_guard_pid));
    UniqueHandleWin guard(OpenProcess(PROCESS_DUP_HANDLE, FALSE, g_guard_pid));
    for (HANDLE h : {taken.mutex.get(), taken.block_handle.get()}) {
      HANDLE in_guard = nullptr;
      if (guard && h) DuplicateHandle(GetCurrentProcess(), h, guard.get(), &in_guard, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
  }
  close_lock(g_by_identity);
  g_by_identity = std::move(taken);
  g_identity_name = next;
}

long hosts_lock_native_handle() {
  return g_by_path.mutex ? static_cast<long>(reinterpret_cast<intptr_t>(g_by_path.mutex.get())) : -1;
}

long hosts_identity_lock_native_handle() {
  return g_by_identity.mutex ? static_cast<long>(reinterpret_cast<intptr_t>(g_by_identity.mutex.get())) : -1;
}

// The guard inherits every handle above (they are inheritable), so the
// locks live on in it with nothing to adopt.
void adopt_hosts_lock(long, long) {}

void note_hosts_guard_pid(long pid) {
  g_guard_pid = static_cast<DWORD>(pid);
  for (NamedLock* lock : {&g_by_path, &g_by_identity}) {
    if (lock->block) InterlockedExchange(&lock->block->guard_pid, static_cast<LONG>(pid));
  }
}

// The guard reads its program's end from the pipe and knows the blocks
// only by inheritance, not by name: a newcomer sees the dead holder and the
// guard's pid noted at its start instead.
void mark_hosts_lock_repairing() {}
