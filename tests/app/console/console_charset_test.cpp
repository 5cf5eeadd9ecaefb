#include "app/console/console_charset_posix.h"

#include <gtest/gtest.h>

#include "app/console/console_front.h"
#include "app/program_settings.h"

#include <algorithm>
#include <string>

#include "app/console/console_options.h"
#include "app/console/console_render.h"
#include "app/console/terminal_posix.h"
#include "app/program.h"
#include "app/provider_profiles.h"
#include "app/start_failure.h"

namespace {

// The cast matters where char is signed: the byte 0xB0 would be -80 there and pass as less than
// 0x80.
bool all_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Puts the terminal's set back to UTF-8 whatever a test selected.
class Charset : public ::testing::Test {
 protected:
  void TearDown() override { select_terminal_codeset("UTF-8"); }
};

// A name the system does not know counts as a set without Chinese, so the fallback is ASCII.
TEST_F(Charset, WhichSetsShowChinese) {
  struct Case {
    const char* codeset;
    bool chinese;
  };
  for (const Case& c : {Case{"UTF-8", true}, Case{"utf8", true}, Case{"GB18030", true}, Case{"GBK", true},
                        Case{"ANSI_X3.4-1968", false}, Case{"ISO-8859-1", false}, Case{"no-such-set", false}}) {
    EXPECT_EQ(codeset_shows_chinese(c.codeset), c.chinese) << c.codeset;
  }
}

// Every text of ours that reaches the terminal, as GBK.
std::vector<Text> program_texts() {
  std::vector<Text> texts = {REPAIRED_TEXT, console_usage("tovrendi"), MAIN_WINDOW_CAPTION, GLYPH_HOLLOW, GLYPH_RAISED};
  for (const ControlLayout& l : control_layouts()) texts.push_back(l.caption);
  for (const ProviderProfile& p : provider_profiles()) texts.push_back(p.caption);
  for (uint32_t code : {0u, 10013u, 10048u, 10049u, 10061u}) {
    StartFailureFacts f;
    f.error_code = code;
    f.address = "127.0.0.249";
    f.port = 80;
    f.system_text = "Connection refused";
    texts.push_back(start_failure_text(f));
    f.holder = PortHolder{1234, "nginx"};
    texts.push_back(start_failure_text(f));
    f.holder = PortHolder{0, ""};
    texts.push_back(start_failure_text(f));
  }
  texts.push_back(NO_PROVIDER_PICKED);
  std::vector<probe::CheckResult> stale(1);
  stale[0] = {"qcloud", host_table()[8], "", -1, -1, probe::Verdict::no_address};
  texts.push_back(stale_target_hint(stale));
  ConsoleStatus s;
  s.profile = profile_by_radio("baishan");
  s.address = "127.0.0.249";
  s.hosts_path = "/etc/hosts";
  s.glyph = GLYPH_RAISED;
  texts.push_back(render_status(s));
  s.serving = true;
  texts.push_back(render_status(s));
  return texts;
}

// The language comes from the first of LC_ALL, LC_MESSAGES and LANG that
// is set, as for every program's messages.
TEST(Locale, TheFirstSetVariableNamesTheLanguage) {
  EXPECT_TRUE(locale_names_chinese(nullptr, nullptr, "zh_CN.UTF-8"));
  EXPECT_TRUE(locale_names_chinese("zh_TW.UTF-8", "en_US.UTF-8", "C"));
  EXPECT_FALSE(locale_names_chinese("C.UTF-8", nullptr, "zh_CN.UTF-8"));
  EXPECT_TRUE(locale_names_chinese("", "zh_CN.GB18030", "en_US.UTF-8"));
  EXPECT_FALSE(locale_names_chinese(nullptr, nullptr, nullptr));
  EXPECT_FALSE(locale_names_chinese(nullptr, "", "en_GB.UTF-8"));
}

TEST_F(Charset, WithoutChineseEveryTextOfOursHasAnEnglishForm) {
  for (const Text& t : program_texts()) {
    const Text a = ascii_text(t);
    EXPECT_TRUE(all_ascii(a)) << a;
    // '?' is the mark for a character without an English form. A text of ours with a real question
    // mark would fail here too.
    EXPECT_EQ(a.find('?'), Text::npos) << a;
  }
  // The caption turns into the radio name, the same word --provider takes.
  EXPECT_EQ(ascii_text("2 (*) 白山云"), "2 (*) baishan");
  EXPECT_EQ(ascii_text(GLYPH_HOLLOW) + ascii_text(GLYPH_RAISED), "v^");
}

TEST_F(Charset, WhatNoTableKnowsIsOneMarkPerCharacter) {
  // The two unknown characters are four bytes of GBK, yet they give two marks, not four.
  EXPECT_EQ(ascii_text("未知x"), "??x");
  EXPECT_EQ(ascii_text("a\xB0"), "a?");  // a lead byte with nothing after it
  EXPECT_EQ(ascii_text("plain"), "plain");
}

TEST_F(Charset, Gb18030TerminalGetsTheSameCharacters) {
  select_terminal_codeset("GB18030");
  ASSERT_TRUE(terminal_shows_chinese());
  // The program's texts are GBK already: through UTF-8 and back, byte for byte.
  for (const Text& t : program_texts()) {
    // to_terminal takes UTF-8, hence the first conversion. GB18030 keeps GBK's codes, so the same
    // bytes must come back.
    EXPECT_EQ(to_terminal(gbk_to_utf8(t)), t);
  }
}

TEST_F(Charset, CLocaleDrawsTheWindowInAscii) {
  select_terminal_codeset("ANSI_X3.4-1968");
  ASSERT_FALSE(terminal_shows_chinese());
  ConsoleWindowView v;
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    const ControlLayout& l = control_layouts()[i];
    v.controls[control_index(l.id)] = {l.caption, true, l.id == Control::baishan};
  }
  for (int width : {62, 40, 30, 20, 12}) {
    const std::vector<Text> lines = render_window(v, width);
    for (const Text& line : lines) {
      EXPECT_TRUE(all_ascii(line)) << line;
      // In ASCII one byte is one column, so the size can be compared with the width directly.
      EXPECT_EQ(line.size(), static_cast<size_t>(width)) << line;
    }
  }
  const std::vector<Text> wide = render_window(v, 62);
  EXPECT_NE(wide[2].find("2 (*) baishan"), Text::npos) << wide[2];
  EXPECT_NE(wide[1].find("[s Start]"), Text::npos) << wide[1];
}

TEST_F(Charset, NoWidthCutsACharacterInHalf) {
  ConsoleWindowView v;
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    const ControlLayout& l = control_layouts()[i];
    v.controls[control_index(l.id)] = {l.caption, true, false};
  }
  for (int width = 12; width <= CONSOLE_FRAME_WIDTH; ++width) {
    for (const Text& line : render_window(v, width)) {
      // A lead byte left without its partner shows as '?', or swallows the
      // border after it into another character.
      EXPECT_EQ(terminal_text(line).find('?'), std::string::npos) << width << ": " << terminal_text(line);
      // The closing border must start a character of its own. Looking at the byte alone cannot
      // tell, since '|' is 0x7C, which GBK also allows as a second byte; the line has to be walked
      // from its start.
      EXPECT_TRUE(is_char_boundary(line, 0, line.size() - 1)) << width << ": " << terminal_text(line);
      EXPECT_EQ(display_width(terminal_text(line)), width) << width << ": " << terminal_text(line);
      EXPECT_TRUE(line.back() == '|' || line.back() == '+') << width;
    }
  }
}

}  // namespace
