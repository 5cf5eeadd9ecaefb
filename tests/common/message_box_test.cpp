/*
 * Captures through a sink what a message box is asked to show, including the one a fatal exit
 * raises.
 */
#include "common/message_box.h"

#include <gtest/gtest.h>

#include "tests/common/exit_code.h"

namespace {

TEST(MessageBox, SinkGetsTheTaskModalStyle) {
  Text text, title;
  unsigned style = 0;
  set_message_box_sink([&](const Text& x, const Text& t, unsigned s) { text = x, title = t, style = s; });
  show_message_box("hello", "Tips", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
  // The sink refers to this test's locals, so it must not outlive them.
  set_message_box_sink(nullptr);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(title, "Tips");
  EXPECT_EQ(style, 0x2040u);
}

TEST(MessageBoxDeathTest, FatalExitShowsErrorAndEndsWithMinusOne) {
  auto run = [] {
    set_message_box_sink([](const Text& x, const Text&, unsigned s) { fprintf(stderr, "box %u %s\n", s, x.c_str()); });
    fatal_exit("out of memory");
  };
  // 8208 is 0x2010: task modal 0x2000 plus the error icon 0x10.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(FATAL_EXIT_CODE), "box 8208 out of memory");
}

}  // namespace
