// Linux-only besides POSIX: /proc/self/exe.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "app/open_page_posix.h"
#include "app/program.h"
#include "common/platform_exit.h"
#include "hosts/hosts_lock.h"

void platform_program_start() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (char* slash = std::strrchr(path, '/')) {
    *slash = '\0';
    if (chdir(path[0] ? path : "/") != 0) {
      // Nothing rests on it: the paths the program uses are absolute (the
      // front end makes the hosts path so before start-up moves here).
    }
  }
}

void platform_program_release() {}

// The clean-up has run by now: nothing is left for exit handlers to do.
void platform_program_exit(int32_t exit_code) { platform_exit_after_cleanup(exit_code); }

void platform_already_running(const HostsLock& lock, const Text& hosts_path) {
  if (lock.foreign) {
    std::fprintf(stderr, "tovrendi: the lock %s is not this program's (%s); not starting\n", lock.lock_path.c_str(),
                 lock.why.c_str());
  } else {
    std::fprintf(stderr, "tovrendi: already running (pid %ld) for %s\n", lock.holder_pid, hosts_path.c_str());
  }
  platform_program_exit(EXIT_ALREADY_RUNNING);
}

void platform_open_page(const Text& url) {
  std::fprintf(stderr, "%s\n", url.c_str());
  open_page_in_desktop(url);
}
