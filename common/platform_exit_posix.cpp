#include <unistd.h>

#include <cstdio>

#include "common/platform_exit.h"

void platform_message_box(const Text& text, const Text& title, unsigned) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

void platform_exit_now(int code) {
  std::fflush(nullptr);
  _exit(code & 0xFF);
}
