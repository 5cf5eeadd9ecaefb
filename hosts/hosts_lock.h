// One copy of the program per hosts file. A second copy that edited the
// same file would take out the first one's lines while it still serves.
// POSIX: an advisory lock on "<folder>/.<name>.tovrendi-lock" beside the
// file's real path, and one on "/run/tovrendi/<device>-<inode>.lock", so
// that a hard link or a bind-mounted file at another path is one file too.
// Windows: machine-wide named mutexes, one named after the file's full path
// and one after the file itself (volume serial and file index), so that a
// hard link or another path of the same file is one file too. The guard
// process inherits them, so no new copy starts while a guard still has the
// file to put back.
#pragma once

#include <functional>

#include "common/text.h"

struct HostsLock {
  bool acquired = false;
  // No lock could be made at all (a folder the user may not write to): no
  // other copy is known, and one that cannot write there cannot change the
  // file either, so the program goes on without it.
  bool unavailable = false;
  long holder_pid = 0;  // the copy that holds it, or its guard (0: not known)
  // POSIX: what stands at the lock's name, or holds it, is another user's
  // (then `why` says how): no copy of this program, and nothing to trust.
  bool foreign = false;
  Text why;
  Text lock_path;  // POSIX: the lock file's name
};

// For the hosts file at `hosts_path`, held for the rest of the process's life.
// While the guard of a run that died holds it to put the file back, the
// newcomer says "the last run is being repaired (pid N)" and waits for
// that, up to 5 s.
HostsLock take_hosts_lock(const Text& hosts_path);

// Windows: how a newcomer shows that wait (a box, for a program with no
// terminal): `begin` with the guard's pid when it starts, `end` when it is
// over either way. Unset: a line on standard error.
struct RepairNotice {
  std::function<void(long pid)> begin;
  std::function<void()> end;
};
void set_hosts_repair_notice(RepairNotice notice);
// Lets go (POSIX: removes the lock file, which only the holder may do).
void release_hosts_lock();

// After a write that may have given the file at `hosts_path` a new identity
// (a replace by rename makes a new file): the lock by identity is taken for
// the new one before the old one is let go, so that no moment passes in
// which another name of the file (a bind mount made after Start) finds it
// free. The guard holds the new identity too: POSIX, the same locked file
// gets the new name; Windows, the new mutex is duplicated into the guard.
// Nothing to do when no lock by identity is held or the identity is the same.
void follow_hosts_identity(const Text& hosts_path);

// The platform's handle of the held lock, for the guard to inherit: a file
// descriptor (POSIX) or a HANDLE's value (Windows); -1: none.
long hosts_lock_native_handle();
// The second lock, by the file's identity (POSIX: device and inode, under
// /run/tovrendi/; Windows: a mutex named by volume serial and file index),
// which another name of the same file (a hard link, a bind mount elsewhere)
// finds too; -1 when none is held.
long hosts_identity_lock_native_handle();

// Guard side: the locks inherited from the program, under `handle` and
// `identity_handle` (-1: none).
void adopt_hosts_lock(long handle, long identity_handle);
// Guard side: tells a newcomer that the lock is held for a repair now.
void mark_hosts_lock_repairing();
// Windows, program side: the guard's pid, for a newcomer to name while the
// guard repairs a run that died.
void note_hosts_guard_pid(long pid);
