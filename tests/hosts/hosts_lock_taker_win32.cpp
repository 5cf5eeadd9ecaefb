// A second copy, as far as the lock goes: takes the lock for argv[1] and
// says by its exit code what it got (0 taken, 3 held by another, 4 none
// could be made). Run by hosts_lock_win32_test.
#include "hosts/hosts_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const HostsLock lock = take_hosts_lock(argv[1]);
  if (lock.acquired) return 0;
  return lock.unavailable ? 4 : 3;
}
