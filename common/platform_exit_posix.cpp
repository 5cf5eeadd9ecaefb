#include <unistd.h>

#include <cstdio>

#include "common/platform_exit.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

void platform_message_box(const Text& text, const Text& title, unsigned) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

void platform_exit_now(int code) {
  std::fflush(nullptr);
  _exit(code & 0xFF);
}

void platform_exit_after_cleanup(int code) {
#if defined(__SANITIZE_ADDRESS__)
  // Only a clean end can be checked: what a fatal end skips is no leak.
  std::fflush(nullptr);
  __lsan_do_leak_check();
#endif
  platform_exit_now(code);
}
