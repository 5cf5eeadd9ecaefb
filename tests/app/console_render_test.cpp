/*
 * Checks how the console window is drawn as text, which keys stand for which controls, and how GBK
 * text becomes UTF-8 for the terminal. The drawing cases share one path: opening_view builds the
 * starting state, a case's change function edits it in place, and the lines from render_window are
 * compared whole. The view keeps its controls in ALL_CONTROLS order, so index_of stands between a
 * control's id and its slot. The key, status line and conversion tests call their functions
 * directly.
 */
#include "app/console_render.h"

#include <gtest/gtest.h>

#include "app/terminal_posix.h"

namespace {

size_t index_of(Control id) {
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    if (ALL_CONTROLS[i] == id) return i;
  }
  // An id missing from ALL_CONTROLS would land on slot 0 and overwrite the first control, so ids
  // passed in must be listed there.
  return 0;
}

// The window as it opens.
ConsoleWindowView opening_view() {
  ConsoleWindowView v;
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    // The layout table may be ordered differently from the view, so the slot comes from the id and
    // not from i.
    const ControlLayout& l = control_layouts()[i];
    v.controls[index_of(l.id)] = {l.caption, true, l.id == Control::baishan};
  }
  return v;
}

// Returns a reference into the view, so the cases can assign through it.
ConsoleControlView& at(ConsoleWindowView& v, Control id) { return v.controls[index_of(id)]; }

struct Case {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(ConsoleWindowView&);
  std::vector<Text> lines;  // GBK, as rendered
};

const Text TOP = "+- Tovrendi V1.5 --------------------------------------------+";
const Text BOTTOM = "+------------------------------------------------------------+";

// A disabled control shows a dash in place of its key. In the last case a twelve-character caption
// overruns its column, so the two captions after it move right and the gaps shrink to one space.
const Case kCases[] = {
    {"opening",
     [](ConsoleWindowView&) {},
     {TOP, "| [s 启动重定向]             [a 关于]       [q 退出]         |",
      "|    2 ( ) 金山云       3 (*) 白山云       4 ( ) 华为云      |",
      "|    1 ( ) 网宿         5 ( ) 腾讯云       6 ( ) 阿里云      |", BOTTOM}},
    {"serving_wangsu",
     [](ConsoleWindowView& v) {
       // The fields are caption, enabled and checked; the caption is read back from the slot so
       // that only the two flags change.
       for (Control r : RADIO_CONTROLS) at(v, r) = {at(v, r).caption, false, r == Control::wangsu};
       at(v, Control::startservice).enabled = false;
     },
     {TOP, "| [- 启动重定向]             [a 关于]       [q 退出]         |",
      "|    - ( ) 金山云       - ( ) 白山云       - ( ) 华为云      |",
      "|    - (*) 网宿         - ( ) 腾讯云       - ( ) 阿里云      |", BOTTOM}},
    {"none_checked_exit_disabled",
     [](ConsoleWindowView& v) {
       for (Control r : RADIO_CONTROLS) at(v, r).checked = false;
       at(v, Control::exit).enabled = false;
     },
     {TOP, "| [s 启动重定向]             [a 关于]       [- 退出]         |",
      "|    2 ( ) 金山云       3 ( ) 白山云       4 ( ) 华为云      |",
      "|    1 ( ) 网宿         5 ( ) 腾讯云       6 ( ) 阿里云      |", BOTTOM}},
    {"long_caption_pushes_the_next_along",
     [](ConsoleWindowView& v) { at(v, Control::ksyun).caption = "金山云金山云金山云金山云"; },
     {TOP, "| [s 启动重定向]             [a 关于]       [q 退出]         |",
      "|    2 ( ) 金山云金山云金山云金山云 3 (*) 白山云 4 ( ) 华为云|",
      "|    1 ( ) 网宿         5 ( ) 腾讯云       6 ( ) 阿里云      |", BOTTOM}},
};

class ConsoleRenderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConsoleRenderTest, DrawsTheWindow) {
  ConsoleWindowView v = opening_view();
  GetParam().change(v);
  EXPECT_EQ(render_window(v), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(States, ConsoleRenderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleRender, KeysPressTheControlsInTheTablesOrder) {
  const std::pair<char, Control> keys[] = {
      {'1', Control::wangsu}, {'2', Control::ksyun},        {'3', Control::baishan}, {'4', Control::hicloud},
      {'5', Control::qcloud}, {'6', Control::ali},          {'s', Control::startservice},
      {'S', Control::startservice}, {'a', Control::about}, {'q', Control::exit},    {'Q', Control::exit},
  };
  for (auto [key, control] : keys) {
    // Starts as a control that no key in the table maps to, so a lookup that returns true without
    // setting it fails below.
    Control got = Control::group;
    ASSERT_TRUE(console_control_for_key(key, got)) << key;
    EXPECT_EQ(got, control) << key;
  }
  for (char key : {'0', '7', 'x', ' ', '\n', '\x03'}) {
    Control got;
    EXPECT_FALSE(console_control_for_key(key, got)) << static_cast<int>(key);
  }
}

TEST(ConsoleRender, StatusLine) {
  EXPECT_EQ(render_status(GLYPH_HOLLOW, 0), Text("凹  answered: 0"));
  // The count is above 4294967295, so it would come out wrong if it were cut to 32 bits on the
  // way.
  EXPECT_EQ(render_status(GLYPH_RAISED, 123456789012ULL), Text("凸  answered: 123456789012"));
}

TEST(TerminalText, ConvertsGbkAndLineEndsAtTheEdge) {
  struct {
    Text gbk;
    std::string utf8;
  } cases[] = {
      {"\xB0\xBC\xCD\xB9", "\xE5\x87\xB9\xE5\x87\xB8"},  // 凹凸
      {"done!: a\r\n\r\nb", "done!: a\n\nb"},
      {"a\rb\nc", "a\nb\nc"},
      {"x\xB0", "x?"},              // a lead byte with nothing after it
      {"\xFF" "a", "?a"},            // no character starts with FF
      {"\xB0\xBC" "\xFF" "\xCD\xB9", "\xE5\x87\xB9?\xE5\x87\xB8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.gbk), c.utf8) << c.utf8;
}

}  // namespace
