#include "common/text.h"

#include <gtest/gtest.h>

#include <random>

#include "common/ipv4.h"

namespace {

struct FindCase {
  const char* name;
  std::string text;
  std::string needle;
  int start;
  int expected;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class TextFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(TextFind, GivesFirstAlignedPosition) {
  const auto& c = GetParam();
  EXPECT_EQ(text_find(c.text, c.needle, c.start), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextFind,
    ::testing::Values(
        FindCase{"at_start", "abc", "a", 1, 1},
        FindCase{"in_middle", "xxabcabc", "abc", 1, 3},
        FindCase{"absent", "abc", "d", 1, -1},
        FindCase{"empty_text", "", "a", 1, -1},
        FindCase{"empty_needle", "abc", "", 1, -1},
        FindCase{"longer_needle", "ab", "abc", 1, -1},
        FindCase{"case_sensitive", "ABC", "abc", 1, -1},
        FindCase{"from_start_pos", "abcabc", "abc", 2, 4},
        FindCase{"start_below_one", "abc", "b", 0, 2},
        FindCase{"start_past_end", "abc", "a", 9, -1},
        // 0x81 0x41 is one character whose second byte is 'A'.
        FindCase{"second_byte_letter", "\x81\x41", "A", 1, -1},
        FindCase{"second_byte_backslash", "\x81\\x", "\\", 1, -1},
        FindCase{"after_gbk_char", "\x81\x41" "A", "A", 1, 3},
        FindCase{"gbk_needle", "a\xB0\xBC", "\xB0\xBC", 1, 2},
        // Three high bytes: the third starts a character with 'B' second.
        FindCase{"odd_high_run", "\xB0\xBC\xB0" "BB", "B", 1, 5},
        FindCase{"even_high_run", "\xB0\xBC" "B", "B", 1, 3},
        // A byte below 0x40 is never a second byte: the high byte before it stands alone.
        FindCase{"cr_after_high_byte", "\x81\r\n", "\r\n", 1, 2},
        FindCase{"digit_after_high_byte", "\x81" "1", "1", 1, 2},
        FindCase{"below_0x40_after_high_byte", "\x81?", "?", 1, 2},
        FindCase{"0x40_after_high_byte_is_second", "\x81@", "@", 1, -1},
        // UTF-8 of one CJK character is three high bytes: the third stands alone before '.'.
        FindCase{"utf8_char_then_dot", "\xE4\xB8\x8B.x", ".x", 1, 4},
        FindCase{"utf8_char_then_letter", "\xE4\xB8\x8Bx", "x", 1, -1},
        FindCase{"candidate_skipped_then_found", "\x81" "ab" "ab", "ab", 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// On valid GBK (lead 0x81..0xFE, second 0x40..0xFE) the boundaries are
// exactly those of counting high bytes in pairs: the rule for lower bytes
// changes nothing there.
TEST(CharBoundary, ValidGbkReadsAsPairsOfHighBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::vector<bool> boundary;  // boundary[i]: a character starts at i
    while (text.size() < 64) {
      boundary.push_back(true);
      if (rng() % 2) {
        text += static_cast<char>(0x81 + rng() % 0x7E);
        unsigned second = 0x40 + rng() % 0xBF;
        if (second == 0x7F) second = 0x80;
        text += static_cast<char>(second);
        boundary.push_back(false);
      } else {
        text += static_cast<char>(0x20 + rng() % 0x5F);
      }
    }
    for (size_t pos = 0; pos < text.size(); ++pos) {
      ASSERT_EQ(is_char_boundary(text, 0, pos), boundary[pos]) << "round " << round << " pos " << pos;
    }
  }
}

// Valid GBK over few letters, where a character's second byte is often a
// letter too, so that misaligned matches are common; texts long enough
// that matches lie before, across and after the first few hundred bytes,
// which are searched another way than the rest.
TEST(TextFind, MatchesTheFirstBoundaryAtOrAfterTheStart) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::vector<bool> boundary;
    const size_t size = rng() % 1200;
    while (text.size() < size) {
      boundary.push_back(true);
      if (rng() % 3 == 0) {
        text += static_cast<char>(0x81 + rng() % 3);
        text += "ab\x82"[rng() % 3];
        boundary.push_back(false);
      } else {
        text += "ab"[rng() % 2];
      }
    }
    boundary.push_back(true);  // the end
    std::string needle;
    if (!text.empty() && rng() % 2) {
      const size_t at = rng() % text.size();
      needle = text.substr(at, 1 + rng() % 8);
    } else {
      for (size_t n = 1 + rng() % 6; n > 0; --n) needle += "ab"[rng() % 2];
    }
    const int start = 1 + static_cast<int>(rng() % (text.size() + 1));
    if (!boundary[static_cast<size_t>(start) - 1]) continue;  // the start must be a boundary
    int expected = -1;
    for (size_t pos = static_cast<size_t>(start) - 1; pos + needle.size() <= text.size(); ++pos) {
      if (boundary[pos] && text.compare(pos, needle.size(), needle) == 0) {
        expected = static_cast<int>(pos) + 1;
        break;
      }
    }
    ASSERT_EQ(text_find(text, needle, start), expected) << "round " << round;
  }
}

// Every start near where the way of searching changes, and far from it.
TEST(TextFind, FindsANeedleWhereverItStarts) {
  for (size_t offset : {0, 1, 200, 250, 253, 254, 255, 256, 257, 260, 300, 4000}) {
    for (std::string needle : {"G", "GE", "GET ", " HTTP/1.1", "cdn.mileweb.cs.steampowered.com.8686c.com"}) {
      const std::string text = std::string(offset, 'x') + needle + "y";
      EXPECT_EQ(text_find(text, needle), static_cast<int>(offset) + 1) << offset << " " << needle;
      EXPECT_EQ(text_find(text.substr(0, text.size() - 2), needle), -1) << offset << " " << needle;
    }
  }
}

TEST(TextContains, MatchesOnlyAtBoundaries) {
  EXPECT_TRUE(text_contains("st.dl.bscstorage.net", "bscstorage"));
  EXPECT_FALSE(text_contains("\x81s\x81t", "st"));
  EXPECT_FALSE(text_contains("abc", ""));
}

struct ReplaceCase {
  const char* name;
  std::string text, from, to, expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class TextReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(TextReplace, ReplacesLeftToRightOnce) {
  const auto& c = GetParam();
  EXPECT_EQ(text_replace(c.text, c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextReplace,
    ::testing::Values(
        ReplaceCase{"every_occurrence", "a-b-c", "-", "+", "a+b+c"},
        ReplaceCase{"no_overlap", "aaa", "aa", "b", "ba"},
        ReplaceCase{"inserted_not_rescanned", "ab", "a", "aa", "aab"},
        ReplaceCase{"grows_and_shrinks", "\r\n\r\n", "\r\n", "\n", "\n\n"},
        ReplaceCase{"empty_from", "abc", "", "x", "abc"},
        ReplaceCase{"absent", "abc", "x", "y", "abc"},
        ReplaceCase{"skips_second_byte", "\x81" "ax" "a", "a", "", "\x81" "ax"},
        ReplaceCase{"cr_after_high_byte_is_replaced", "\x81\rx\r", "\r", "", "\x81x"},
        ReplaceCase{"to_empty", "a\rb\r", "\r", "", "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextMid, FollowsBoundsRules) {
  EXPECT_EQ(text_mid("abcdef", 2, 3), "bcd");
  EXPECT_EQ(text_mid("abcdef", 5, 10), "ef");
  EXPECT_EQ(text_mid("abcdef", 6, 1), "f");
  EXPECT_EQ(text_mid("abcdef", 7, 1), "");
  EXPECT_EQ(text_mid("abcdef", 0, 2), "");
  EXPECT_EQ(text_mid("abcdef", 2, 0), "");
  EXPECT_EQ(text_mid("abcdef", 2, -1), "");
  EXPECT_EQ(text_mid("", 1, 1), "");
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class TextSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TextSplit, SplitsAtCrLf) {
  EXPECT_EQ(text_split_crlf(GetParam().text), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextSplit,
    ::testing::Values(
        SplitCase{"empty", "", {}},
        SplitCase{"one_without_break", "a", {"a"}},
        SplitCase{"final_break_gives_no_piece", "a\r\n", {"a"}},
        SplitCase{"adjacent_breaks", "a\r\n\r\nb", {"a", "", "b"}},
        SplitCase{"leading_break", "\r\na", {"", "a"}},
        SplitCase{"only_break", "\r\n", {""}},
        SplitCase{"lone_lf_is_no_break", "a\nb", {"a\nb"}},
        SplitCase{"break_after_high_byte_still_splits", "\x81\r\nb", {"\x81", "b"}},
        // "# Steam " and five CJK characters in UTF-8: 15 high bytes, an odd run.
        SplitCase{"utf8_comment_keeps_next_line",
                  "# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\r\n1.2.3.4 h",
                  {"# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8", "1.2.3.4 h"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextConvert, BytesStopAtFirstNul) {
  EXPECT_EQ(bytes_to_text(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(bytes_to_text(std::string("\0ab", 3)), "");
  EXPECT_EQ(bytes_to_text("abc"), "abc");
  EXPECT_EQ(text_to_bytes("abc").size(), 3u);
}

TEST(TextConvert, IntegersAsPlainDecimal) {
  EXPECT_EQ(int_to_text(0), "0");
  EXPECT_EQ(int_to_text(40), "40");
  EXPECT_EQ(int_to_text(-7), "-7");
  EXPECT_EQ(int_to_text(2147483647), "2147483647");
}

}  // namespace

// Every reader of a dotted address (hosts lines, a Location, --listen) takes
// the same texts: a leading zero would be octal to some and decimal to others.
TEST(Ipv4Text, FourDecimalNumbersAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"127.0.0.249", true, 0x7F0000F9u}, {"0.0.0.0", true, 0},          {"255.255.255.255", true, 0xFFFFFFFFu},
      {"10.0.0.1", true, 0x0A000001u},    {"256.0.0.1", false, 0},       {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},            {"010.0.0.1", false, 0},       {"1.2.3.04", false, 0},
      {"1.2.3.4 ", false, 0},             {" 1.2.3.4", false, 0},        {"1..2.3", false, 0},
      {"", false, 0},                     {"a.b.c.d", false, 0},         {"1.2.3.4444", false, 0},
      {"1.2.3.-4", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t got = 12345;
    EXPECT_EQ(parse_ipv4(c.text, got), c.ok) << c.text;
    EXPECT_EQ(got, c.ok ? c.value : 12345u) << c.text;
    EXPECT_EQ(is_ipv4(c.text), c.ok) << c.text;
  }
  static_assert(is_ipv4("127.0.0.249") && !is_ipv4("127.0.0.2490"));
}
