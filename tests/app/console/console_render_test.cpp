/*
 * Compares the drawn window and the status line with whole expected texts, checks the keys in both
 * directions, and tests the helpers underneath: digit grouping, column counting and the conversion
 * to UTF-8. Each window case takes the opening view, applies one change and renders it at a given
 * width. Texts stay GBK until terminal_text converts them, and display widths are measured on the
 * converted text.
 */
#include "app/console/console_render.h"

#include <gtest/gtest.h>

#include "app/console/terminal_posix.h"

namespace {

// The window as it opens.
ConsoleWindowView opening_view() {
  ConsoleWindowView v;
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    const ControlLayout& l = control_layouts()[i];
    v.controls[control_index(l.id)] = {l.caption, true, l.id == Control::baishan};
  }
  return v;
}

// Returns a reference, so the cases can change the view through it.
ConsoleControlView& at(ConsoleWindowView& v, Control id) { return v.controls[control_index(id)]; }

// change is a plain function pointer, so the lambdas in the table cannot capture anything. lines
// holds the whole drawing from top border to bottom border.
struct Case {
  const char* name;
  int width;
  void (*change)(ConsoleWindowView&);
  std::vector<Text> lines;  // GBK, as rendered
};

// GoogleTest finds this by the argument's type and prints the name in a failure instead of the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The frame is 62 columns at its widest: the case with a 200-column terminal expects these same
// two borders.
const Text TOP = "+- Tovrendi V1.5 --------------------------------------------+";
const Text BOTTOM = "+------------------------------------------------------------+";
const Text TOP40 = "+- Tovrendi V1.5 ----------------------+";
const Text BOTTOM40 = "+--------------------------------------+";

// The test calls change without a null check, so a case with nothing to change still needs a
// function.
void unchanged(ConsoleWindowView&) {}

// A Chinese character is two bytes in GBK and two columns on screen, so the rows line up in bytes
// as well. Normally the columns are 21, 19 and 19 wide, which with "| " and the closing border
// makes 62. The long caption needs 24 columns with its key and mark, so its column grows to 27
// while the others shrink to 15 and 17, and the frame stays at 62. At 24 columns no row fits and
// each control gets its own line.
const Case CASES[] = {
    {"opening",
     62,
     unchanged,
     {TOP, "| [s 启动重定向]       [a 关于]           [q 退出]           |",
      "| 1 ( ) 金山云         2 (*) 白山云       3 ( ) 华为云       |",
      "| 4 ( ) 网宿           5 ( ) 腾讯云       6 ( ) 阿里云       |", BOTTOM}},
    {"wider_terminal_keeps_the_window_s_width", 200, unchanged,
     {TOP, "| [s 启动重定向]       [a 关于]           [q 退出]           |",
      "| 1 ( ) 金山云         2 (*) 白山云       3 ( ) 华为云       |",
      "| 4 ( ) 网宿           5 ( ) 腾讯云       6 ( ) 阿里云       |", BOTTOM}},
    {"serving_wangsu",
     62,
     [](ConsoleWindowView& v) {
       // The right side is built in full before it is assigned, so the caption survives the
       // overwrite. A disabled control shows '-' where its key was, but the (*) mark stays to tell
       // which provider is serving.
       for (Control r : RADIO_CONTROLS) at(v, r) = {at(v, r).caption, false, r == Control::wangsu};
       at(v, Control::startservice).enabled = false;
     },
     {TOP, "| [- 启动重定向]       [a 关于]           [q 退出]           |",
      "| - ( ) 金山云         - ( ) 白山云       - ( ) 华为云       |",
      "| - (*) 网宿           - ( ) 腾讯云       - ( ) 阿里云       |", BOTTOM}},
    {"none_checked_exit_disabled",
     62,
     [](ConsoleWindowView& v) {
       for (Control r : RADIO_CONTROLS) at(v, r).checked = false;
       at(v, Control::exit).enabled = false;
     },
     {TOP, "| [s 启动重定向]       [a 关于]           [- 退出]           |",
      "| 1 ( ) 金山云         2 ( ) 白山云       3 ( ) 华为云       |",
      "| 4 ( ) 网宿           5 ( ) 腾讯云       6 ( ) 阿里云       |", BOTTOM}},
    {"forty_columns_take_the_compact_radios",
     40,
     unchanged,
     {TOP40, "| [s 启动重定向] [a 关于]   [q 退出]   |", "| 1( )金山云     2(*)白山云 3( )华为云 |",
      "| 4( )网宿       5( )腾讯云 6( )阿里云 |", BOTTOM40}},
    {"long_caption_widens_its_column",
     62,
     [](ConsoleWindowView& v) { at(v, Control::ksyun).caption = "金山云金山云金山云"; },
     {TOP, "| [s 启动重定向]             [a 关于]       [q 退出]         |",
      "| 1 ( ) 金山云金山云金山云   2 (*) 白山云   3 ( ) 华为云     |",
      "| 4 ( ) 网宿                 5 ( ) 腾讯云   6 ( ) 阿里云     |", BOTTOM}},
    {"too_narrow_for_a_row_gives_one_control_a_line",
     24,
     unchanged,
     {"+- Tovrendi V1.5 ------+", "| [s 启动重定向]       |", "| [a 关于]             |", "| [q 退出]             |",
      "| 1( )金山云           |", "| 2(*)白山云           |", "| 3( )华为云           |", "| 4( )网宿             |",
      "| 5( )腾讯云           |", "| 6( )阿里云           |", "+----------------------+"}},
};

class ConsoleRenderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConsoleRenderTest, DrawsTheWindow) {
  ConsoleWindowView v = opening_view();
  GetParam().change(v);
  EXPECT_EQ(render_window(v, GetParam().width), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(States, ConsoleRenderTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleRender, EveryLineFitsEveryWidthFrom40Up) {
  ConsoleWindowView serving = opening_view();
  for (Control r : RADIO_CONTROLS) at(serving, r).enabled = false;
  for (const ConsoleWindowView& v : {opening_view(), serving}) {
    for (int width = 40; width <= 120; ++width) {
      const auto lines = render_window(v, width);
      // Each control row stays one line: title, two rows of the group, bottom.
      ASSERT_EQ(lines.size(), 5u) << width;
      // The top border is plain ASCII, so its byte count is its width and can serve as the measure
      // for the other lines.
      const size_t frame = lines[0].size();
      // Not an equality, because the frame stops growing at 62 while the loop goes on to 120.
      EXPECT_LE(frame, static_cast<size_t>(width));
      for (const Text& l : lines) {
        EXPECT_EQ(display_width(terminal_text(l)), static_cast<int>(frame)) << width << ": " << terminal_text(l);
      }
    }
  }
}

TEST(ConsoleRender, KeysFollowTheScreenRowByRow) {
  const std::pair<char, Control> keys[] = {
      {'1', Control::ksyun},  {'2', Control::baishan}, {'3', Control::hicloud},      {'4', Control::wangsu},
      {'5', Control::qcloud}, {'6', Control::ali},     {'s', Control::startservice}, {'a', Control::about},
      {'q', Control::exit},
  };
  for (auto [key, control] : keys) {
    // No key belongs to group, so a lookup that returns true without setting the result fails the
    // comparison below.
    Control got = Control::group;
    ASSERT_TRUE(console_control_for_key(key, got)) << key;
    EXPECT_EQ(got, control) << key;
    EXPECT_EQ(console_key_for(control), key);
  }
  // Capitals are the last bytes of arrow keys (ESC [ A is Up): never commands.
  for (char key : {'0', '7', 'x', ' ', '\n', '\x03', 'A', 'B', 'S', 'Q', 'P'}) {
    Control got;
    // Printed as a number, since a newline or \x03 would not be readable in the message.
    EXPECT_FALSE(console_control_for_key(key, got)) << static_cast<int>(key);
  }
}

struct StatusCase {
  const char* name;
  ConsoleStatus status;
  Text line;
};

// A null radio means no provider is picked and leaves the profile null. Address and hosts path are
// the same for every case.
ConsoleStatus status(bool serving, const char* radio, unsigned long long redirected, unsigned long long passed,
                     const char* glyph, int port = 80, const char* fastest = "") {
  ConsoleStatus s;
  s.serving = serving;
  s.profile = radio ? profile_by_radio(radio) : nullptr;
  s.address = "127.0.0.249";
  s.port = port;
  s.hosts_path = "/etc/hosts";
  s.redirected = redirected;
  s.passed_through = passed;
  s.glyph = glyph;
  s.fastest = fastest;
  return s;
}

// The counts appear only while serving. The fastest provider gets a part of its own just before
// the glyph, and only once a race has named one.
TEST(ConsoleRender, StatusLine) {
  const StatusCase cases[] = {
      {"serving", status(true, "baishan", 1204, 3, GLYPH_RAISED),
       "serving 白山云 → st.dl.eccdnx.com on 127.0.0.249:80 · hosts /etc/hosts · 1,204 redirected · 3 passed "
       "through · 凸"},
      {"serving_big_counts_other_port", status(true, "wangsu", 1234567890ULL, 1000, GLYPH_HOLLOW, 8080),
       "serving 网宿 → cdn-ws.content.steamchina.com on 127.0.0.249:8080 · hosts /etc/hosts · 1,234,567,890 "
       "redirected · 1,000 passed through · 凹"},
      {"race_done", status(true, "baishan", 7, 0, GLYPH_RAISED, 80, "ksyun"),
       "serving 白山云 → st.dl.eccdnx.com on 127.0.0.249:80 · hosts /etc/hosts · 7 redirected · 0 passed "
       "through · fastest ksyun · 凸"},
      {"ready", status(false, "ksyun", 0, 0, GLYPH_HOLLOW),
       "ready: 金山云 → dl.steam.clngaa.com · s starts it on 127.0.0.249:80 · hosts /etc/hosts · 凹"},
      {"nothing_picked", status(false, nullptr, 0, 0, GLYPH_HOLLOW),
       "no provider picked: press 1-6 · hosts /etc/hosts · 凹"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_status(c.status), c.line) << c.name;
}

// The forms for this status are 113, 94, 57, 40 and 32 columns wide, and the longest that fits is
// taken. At 99 the hosts part goes, at 60 the target and address, at 40 the provider; 39 is one
// column short of that form, so "through" goes as well.
TEST(ConsoleRender, ANarrowStatusLineDropsTheHostsFirstAndKeepsCountsAndGlyph) {
  const ConsoleStatus s = status(true, "baishan", 1204, 3, GLYPH_RAISED);
  const std::pair<int, Text> cases[] = {
      {200, "serving 白山云 → st.dl.eccdnx.com on 127.0.0.249:80 · hosts /etc/hosts · 1,204 redirected · 3 passed "
            "through · 凸"},
      {99, "serving 白山云 → st.dl.eccdnx.com on 127.0.0.249:80 · 1,204 redirected · 3 passed through · 凸"},
      {60, "serving 白山云 · 1,204 redirected · 3 passed through · 凸"},
      {40, "1,204 redirected · 3 passed through · 凸"},
      {39, "1,204 redirected · 3 passed · 凸"},
      {35, "1,204 redirected · 3 passed · 凸"},
  };
  for (const auto& [columns, line] : cases) {
    EXPECT_EQ(render_status(s, columns), line) << columns;
    EXPECT_LE(display_width(terminal_text(render_status(s, columns))), columns);
  }
  // An idle line has no counts to keep, so at the same 40 columns the provider's name stays.
  EXPECT_EQ(render_status(status(false, "ali", 0, 0, GLYPH_HOLLOW), 40), "ready: 阿里云 · 凹");
}

// 999 and 1000 lie on either side of the first comma; 100000 shows that a full leading group gets
// no comma before it.
TEST(ConsoleRender, GroupedNumbers) {
  const std::pair<unsigned long long, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1204, "1,204"}, {100000, "100,000"}, {1000000, "1,000,000"}};
  for (auto [n, text] : cases) EXPECT_EQ(grouped_number(n), text);
}

// The arrow and the middle dot take one column each although they are two bytes in GBK, so "→ · 凸"
// is 1+1+1+1+2 = 6. A cut never goes over the limit: in 3 columns "ab白山" keeps just "ab", because
// the next character would need columns 3 and 4.
TEST(TerminalWidth, WideCharactersTakeTwoColumnsAndCutsFallBetweenCharacters) {
  auto u = [](const char* gbk) { return terminal_text(gbk); };  // literals here are GBK
  EXPECT_EQ(display_width("abc"), 3);
  EXPECT_EQ(display_width(u("白山云")), 6);
  EXPECT_EQ(display_width(u("→ · 凸")), 6);
  EXPECT_EQ(fit_columns(u("ab白山"), 3), "ab");
  EXPECT_EQ(fit_columns(u("ab白山"), 4), u("ab白"));
  EXPECT_EQ(fit_columns(u("ab白山"), 100), u("ab白山"));
  EXPECT_EQ(fit_columns(u("→→"), 1), u("→"));
}

// CR LF becomes one newline and so does a lone CR. A byte that cannot be decoded gives one '?' and
// decoding goes on with the next byte, so the characters around a stray FF survive.
TEST(TerminalText, ConvertsGbkAndLineEndsAtTheEdge) {
  // Some literals are written in pieces because a hex escape takes every hex digit after it:
  // "\xFFa" would be read as one number.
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
