// One copy of the program per hosts file. A second copy that edited the
// same file would take out the first one's lines while it still serves.
// POSIX: an advisory lock on "<folder>/.<name>.tovrendi-lock" beside the
// file's real path. Windows: a machine-wide named mutex named after the
// file's full path. The guard process inherits it, so no new copy starts
// while a guard still has the file to put back.
#pragma once

#include "common/text.h"

struct HostsLock {
  bool acquired = false;
  // No lock could be made at all (a folder the user may not write to): no
  // other copy is known, and one that cannot write there cannot change the
  // file either, so the program goes on without it.
  bool unavailable = false;
  long holder_pid = 0;  // POSIX: the copy that holds it (0: not known)
};

// For the hosts file at `hosts_path`, held for the rest of the process's life.
HostsLock take_hosts_lock(const Text& hosts_path);
// Lets go (POSIX: removes the lock file, which only the holder may do).
void release_hosts_lock();

// The platform's handle of the held lock, for the guard to inherit: a file
// descriptor (POSIX) or a HANDLE's value (Windows); -1: none.
long hosts_lock_native_handle();
