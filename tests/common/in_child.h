// Runs a test's step in a child process, so that what it changes for the
// whole process (a mount namespace, a bind mount) ends with the child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// The exit code a child gives when the system does not let it set up.
constexpr int CHILD_CANNOT_SET_UP = 77;

// Runs `body` in a child process and gives its exit code (-signal when
// killed); the child's own failures show as a code the test names.
inline int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}
