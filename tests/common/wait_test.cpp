#include "common/wait.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// "At once" is seen by what the wait did not do, not by a clock: it
// processes no message at all.
TEST(WaitWithMessages, ZeroOrLessReturnsAtOnce) {
  int pumped = 0;
  set_message_pump([&] { ++pumped; });
#ifdef _WIN32
  PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
#endif
  wait_with_messages(0);
  wait_with_messages(-5);
  set_message_pump(nullptr);
  EXPECT_EQ(pumped, 0);
#ifdef _WIN32
  MSG msg;
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE)) << "the message was processed";
#endif
}

TEST(WaitWithMessages, WaitsMoreThanTheTimeAndPumps) {
  int pumped = 0;
  set_message_pump([&] { ++pumped; });
#ifdef _WIN32
  // A posted thread message is dispatched by the wait's own loop.
  PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
#endif
  unsigned start = tick_count();
  wait_with_messages(100);
  unsigned elapsed = tick_count() - start;
  set_message_pump(nullptr);
  EXPECT_GT(elapsed, 100u);
#ifdef _WIN32
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_APP, WM_APP, PM_NOREMOVE));
#else
  EXPECT_GT(pumped, 1);
#endif
}

}  // namespace
