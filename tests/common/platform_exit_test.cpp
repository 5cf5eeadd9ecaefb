// A clean end of a sanitizer build must show leaked memory: the program
// ends without exit handlers, so the checker would otherwise never run.
#include "common/platform_exit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

void* volatile g_kept;

struct End {
  int code = -1;
  std::string stderr_text;
};

// Runs `body` in a child whose standard error is collected, then ends it
// through the clean end with code 7.
End end_child(void (*body)()) {
  int err[2];
  if (::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    body();
    platform_exit_after_cleanup(7);
  }
  ::close(err[1]);
  End end;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) end.stderr_text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  end.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

void leak() {
  g_kept = ::operator new(4096);
  g_kept = nullptr;  // the only pointer to it is gone
}

void keep() { g_kept = ::operator new(4096); }  // still reachable from a global

#if defined(__SANITIZE_ADDRESS__)
constexpr bool CHECKED_BUILD = true;
#else
constexpr bool CHECKED_BUILD = false;
#endif

TEST(CleanEnd, ALeakEndsTheRunWithTheReport) {
  if (!CHECKED_BUILD) GTEST_SKIP() << "not an address-sanitizer build";
  const End end = end_child(leak);
  EXPECT_NE(end.code, 7);
  EXPECT_NE(end.stderr_text.find("LeakSanitizer: detected memory leaks"), std::string::npos) << end.stderr_text;
}

TEST(CleanEnd, ReachableMemoryIsNoLeakAndTheCodeStays) {
  const End end = end_child(keep);
  EXPECT_EQ(end.code, 7) << end.stderr_text;
  EXPECT_EQ(end.stderr_text.find("LeakSanitizer"), std::string::npos) << end.stderr_text;
}

}  // namespace
