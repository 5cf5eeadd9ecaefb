/*
 * Checks that a system function looked up by library and name resolves to one stable pointer, also
 * when eight threads ask at once, and that a failed lookup ends the process with a message. The
 * failure cases run as death tests, since the lookup is expected not to return.
 */
#include "common/system_binding_win32.h"

#include <gtest/gtest.h>

#include "tests/common/exit_code.h"

#include <thread>
#include <vector>

#include "common/message_box.h"

namespace {

TEST(SystemBinding, BindsOnceAndServesLaterCalls) {
  static SystemFunction<decltype(&::GetTickCount)> tick{"kernel32.dll", "GetTickCount"};
  auto first = tick();
  EXPECT_EQ(first, tick());
  EXPECT_NE(first(), 0u);
}

TEST(SystemBinding, ConcurrentFirstCallsAgree) {
  static SystemFunction<decltype(&::GetCurrentProcessId)> pid{"KERNEL32.DLL", "GetCurrentProcessId"};
  std::vector<std::thread> threads;
  std::vector<void*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed;
    // join() makes the results visible.
    threads.emplace_back([&, i] { seen[i] = reinterpret_cast<void*>(pid()); });
  }
  for (auto& t : threads) t.join();
  for (void* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(pid()(), GetCurrentProcessId());
}

void bind_missing(const char* library, const char* name) {
  Text shown;
  set_message_box_sink([&](const Text& text, const Text&, unsigned style) {
    shown = text;
    // The death test matches its pattern against the child's standard error, so the box's style
    // and text are printed there.
    fprintf(stderr, "box style=%u text=%s\n", style, text.c_str());
  });
  bind_system_function(library, name);
}

TEST(SystemBindingDeathTest, MissingExportEndsWithMinusOne) {
  EXPECT_EXIT(bind_missing("kernel32.dll", "NoSuchExportAnywhere"), ::testing::ExitedWithCode(FATAL_EXIT_CODE),
              "style=8208 text=.*NoSuchExportAnywhere.*kernel32.dll");
}

TEST(SystemBindingDeathTest, MissingLibraryEndsWithMinusOne) {
  EXPECT_EXIT(bind_missing("nosuchlibrary.dll", "Anything"), ::testing::ExitedWithCode(FATAL_EXIT_CODE),
              "nosuchlibrary.dll");
}

}  // namespace
