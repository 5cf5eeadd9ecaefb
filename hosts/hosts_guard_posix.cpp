// Linux-only besides POSIX: /proc/self/exe and pipe2.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_lock.h"

extern char** environ;

namespace {

// Where the guard finds the pipe and keeps the inherited lock.
constexpr int GUARD_PIPE_FD = 3;
constexpr int GUARD_LOCK_FD = 4;

UniqueFd g_to_guard;

// posix_spawn's dup2 keeps close-on-exec when source and target are the
// same descriptor, and a source on the other target would be overwritten
// first: such a source is moved above both.
int off_the_targets(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, GUARD_LOCK_FD + 1); }

}  // namespace

bool platform_start_guard() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Only moved copies are ours to close; the lock stays with the lock.
  UniqueFd moved_read, moved_lock;
  int read_fd = read_end.get();
  if (read_fd == GUARD_PIPE_FD || read_fd == GUARD_LOCK_FD) {
    moved_read.reset(off_the_targets(read_fd));
    read_fd = moved_read.get();
  }
  int lock_fd = static_cast<int>(hosts_lock_native_handle());
  if (lock_fd == GUARD_PIPE_FD || lock_fd == GUARD_LOCK_FD) {
    moved_lock.reset(off_the_targets(lock_fd));
    lock_fd = moved_lock.get();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, read_fd, GUARD_PIPE_FD);
  if (lock_fd >= 0) posix_spawn_file_actions_adddup2(&actions, lock_fd, GUARD_LOCK_FD);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: no terminal, and not in the program's process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text;
  const std::string mark = std::string(HOSTS_GUARD_VARIABLE) + "=";
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind(mark, 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(mark + std::to_string(GUARD_PIPE_FD));
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  char arg0[] = "tovrendi-guard";
  char* argv[] = {arg0, nullptr};

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe, &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // A guard that died must not end the program with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  g_to_guard = std::move(write_end);
  return true;
}

bool platform_write_guard(std::string_view bytes) {
  if (!g_to_guard) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(g_to_guard.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_to_guard.reset();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t platform_read_guard(char* buffer, size_t size) {
  const char* v = std::getenv(HOSTS_GUARD_VARIABLE);
  const int fd = v ? std::atoi(v) : -1;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

void platform_guard_setup() {
  // The program's end is the pipe's end; signals meant for the program's
  // session or a service stop do not end the guard before it looked.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  ::fcntl(GUARD_PIPE_FD, F_SETFD, FD_CLOEXEC);
  // The flush it may start must not hold the lock after it.
  ::fcntl(GUARD_LOCK_FD, F_SETFD, FD_CLOEXEC);
}
