#include "hosts/hosts_lines.h"

#include <gtest/gtest.h>

#include <random>

#include "app/provider_profiles.h"

namespace {

std::vector<Text> lines_of(const HostsLineList& list) {
  std::vector<Text> out;
  for (size_t i = 0; i < list.count(); ++i) out.emplace_back(list.at(i));
  return out;
}

struct LoadCase {
  const char* name;
  Bytes bytes;
  Text normalised;
  std::vector<Text> lines;
};

class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, NormalisesAndKeepsTheNonEmptyLines) {
  const LoadCase& c = GetParam();
  EXPECT_EQ(normalise_line_breaks(c.bytes), c.normalised);
  HostsLineList list;
  list.load(c.bytes);
  EXPECT_EQ(list.loaded_text(), c.bytes.empty() ? Text(DEFAULT_HOSTS_TEXT) : c.normalised);
  EXPECT_EQ(lines_of(list), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Load,
    ::testing::Values(
        LoadCase{"CrCrLf", "a\r\r\nb", "a\r\n\r\nb", {"a", "b"}},
        LoadCase{"LfLfCrLf", "a\n\nb\r\n", "a\r\n\r\nb\r\n", {"a", "b"}},
        LoadCase{"LoneCrIsABreak", "a\rb\rc", "a\r\nb\r\nc", {"a", "b", "c"}},
        LoadCase{"NoFinalBreak", "x 1\r\ny 2", "x 1\r\ny 2", {"x 1", "y 2"}},
        LoadCase{"LeadingAndInnerEmptyLines", "\r\n\n\r\na\r\n\r\n\r\nb\r\n\r\n", "\r\n\r\n\r\na\r\n\r\n\r\nb\r\n\r\n",
                 {"a", "b"}},
        LoadCase{"BlankOnlyLinesStay", "a\n  \n\t\nb", "a\r\n  \r\n\t\r\nb", {"a", "  ", "\t", "b"}},
        LoadCase{"NulAndCtrlZKeepEveryByte", Bytes("a\0b\n\x1A" "c\r\nd\0", 10), Bytes("a\0b\r\n\x1A" "c\r\nd\0", 11),
                 {Bytes("a\0b", 3), "\x1A" "c", Bytes("d\0", 2)}},
        // No character has a second byte below 0x40: a high byte before a
        // break stands alone and the break is a break.
        LoadCase{"HighByteBeforeBreakStandsAlone", "\x81\r\x81\nz\n", "\x81\r\n\x81\r\nz\r\n",
                 {"\x81", "\x81", "z"}},
        // "# Steam 下载服务器" in UTF-8: 15 high bytes before the LF.
        LoadCase{"Utf8CommentThenHostLine", "# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\n1.2.3.4 st.dl.bscstorage.net",
                 "# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\r\n1.2.3.4 st.dl.bscstorage.net", {"# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8", "1.2.3.4 st.dl.bscstorage.net"}},
        LoadCase{"Utf8CommentThenCrLf", "#\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\r\nx", "#\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\r\nx", {"#\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8", "x"}},
        LoadCase{"Utf8CommentThenLoneCr", "#\xE4\xB8\x8B\ry", "#\xE4\xB8\x8B\r\ny", {"#\xE4\xB8\x8B", "y"}},
        // A valid GBK character whose second byte is 0x40 or above stays whole.
        LoadCase{"GbkSecondByteAt0x40", "\x81\x40\n\xB5\xD8\n", "\x81\x40\r\n\xB5\xD8\r\n", {"\x81\x40", "\xB5\xD8"}},
        // An even run of high bytes ends on a whole character, so the CR is a break.
        LoadCase{"EvenHighRunThenBreak", "\x81\x82\ra", "\x81\x82\r\na", {"\x81\x82", "a"}},
        LoadCase{"Empty", "", "", {"127.0.0.1 localhost"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RuleCase {
  const char* name;
  Text line;
  bool removed;
};

class RemovalRule : public ::testing::TestWithParam<RuleCase> {};

// H4 = st.dl.bscstorage.net
TEST_P(RemovalRule, DecidesByTheWholeLine) {
  const Text& h4 = host_table()[3];
  ASSERT_EQ(h4, "st.dl.bscstorage.net");
  EXPECT_EQ(line_names_host(GetParam().line, h4), GetParam().removed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalRule,
    ::testing::Values(RuleCase{"MappedElsewhere", "1.2.3.4 st.dl.bscstorage.net", true},
                      RuleCase{"Comment", "# st.dl.bscstorage.net was slow", true},
                      RuleCase{"DotBefore", "1.2.3.4 x.st.dl.bscstorage.net", false},
                      RuleCase{"DotAfter", "1.2.3.4 st.dl.bscstorage.net.cn", false},
                      RuleCase{"LetterBefore", "1.2.3.4 xst.dl.bscstorage.net", true},
                      RuleCase{"Capitals", "1.2.3.4 ST.DL.BSCSTORAGE.NET", false},
                      RuleCase{"LongerNameElsewhereOnTheLine", "1.2.3.4 st.dl.bscstorage.net a.st.dl.bscstorage.net",
                               false},
                      RuleCase{"AfterALeadByteIsNoMatch", "# \x81st.dl.bscstorage.net", false},
                      RuleCase{"AfterAWholeCharacter", "# \xB5\xD8st.dl.bscstorage.net", true},
                      RuleCase{"Absent", "127.0.0.1 localhost", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A comment of UTF-8 text (odd and even counts of high bytes) before a
// line that names a handled host: only that line goes, the comment stays.
struct CommentCase {
  const char* name;
  Bytes comment;
};

class RemoveAfterComment : public ::testing::TestWithParam<CommentCase> {};

TEST_P(RemoveAfterComment, OnlyTheHostLineGoes) {
  const Text& h4 = host_table()[3];
  for (const char* brk : {"\n", "\r\n", "\r"}) {
    HostsLineList list;
    list.load(GetParam().comment + brk + "1.2.3.4 " + h4 + brk + "5.6.7.8 keep.me");
    list.remove_host_lines({h4}, {});
    EXPECT_EQ(lines_of(list), (std::vector<Text>{GetParam().comment, "5.6.7.8 keep.me"}))
        << "break " << ::testing::PrintToString(brk);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveAfterComment,
    ::testing::Values(CommentCase{"FiveCjkIs15Bytes", "# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8"},
                      CommentCase{"OneCjkIs3Bytes", "# \xE4\xB8\x8B"},
                      CommentCase{"TwoCjkIs6Bytes", "# \xE4\xB8\x8B\xE8\xBD\xBD"},
                      CommentCase{"OneLoneHighByte", "#\x81"},
                      CommentCase{"ValidGbk", "# \xB5\xD8\xD6\xB7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnLoopbackLine, OnlyTheProgramsExactForm) {
  const Text h = "cdn-ws.content.steamchina.com";
  EXPECT_TRUE(is_own_loopback_line("127.0.0.249 " + h, h));
  EXPECT_TRUE(is_own_loopback_line("127.0.0.249 " + h + " \t ", h));
  EXPECT_FALSE(is_own_loopback_line("127.0.0.249  " + h, h));
  EXPECT_FALSE(is_own_loopback_line("127.0.0.249 " + h + " other", h));
  EXPECT_FALSE(is_own_loopback_line("127.0.0.249 " + h + ".cn", h));
  EXPECT_FALSE(is_own_loopback_line("10.0.0.1 " + h, h));
  EXPECT_FALSE(is_own_loopback_line("#127.0.0.249 " + h, h));
}

TEST(RemoveHostLines, ConsecutiveLinesOfDifferentHostsAllGoAndTheRestKeepOrder) {
  const auto& H = host_table();
  HostsLineList list;
  list.load("keep 1\n1.1.1.1 " + H[3] + "\n# " + H[0] + "\n2.2.2.2 " + H[6] + "\r\nkeep 2\n3.3.3.3 " + H[3] +
            "\nkeep 3");
  list.remove_host_lines({H[6], H[0], H[3]}, {});
  EXPECT_EQ(lines_of(list), (std::vector<Text>{"keep 1", "keep 2", "keep 3"}));
}

TEST(RemoveHostLines, OwnFormLinesGoButPinnedAddressesStay) {
  const Text h2 = host_table()[1];
  HostsLineList list;
  list.load("127.0.0.249 " + h2 + "  \n10.0.0.1 " + h2 + "\n127.0.0.249 " + h2 + " # mine\n");
  list.remove_host_lines({}, {h2});
  EXPECT_EQ(lines_of(list), (std::vector<Text>{"10.0.0.1 " + h2, "127.0.0.249 " + h2 + " # mine"}));
}

TEST(RemoveHostLines, AppendedLinesAreJudgedToo) {
  const Text h = host_table()[0];
  HostsLineList list;
  list.load("a");
  list.append(loopback_line(h));
  list.append("b\r\n");
  list.remove_host_lines({h}, {});
  EXPECT_EQ(lines_of(list), (std::vector<Text>{"a", "b\r\n"}));
}

// The whole-text search must decide exactly like the rule applied line by
// line, whatever the lines look like (multi-byte text, host names at the
// edges, names split over a line break).
TEST(RemoveHostLines, AgreesWithTheRuleAppliedToEachLine) {
  const auto& H = host_table();
  const std::vector<Text> hosts(H.begin(), H.end());
  const std::vector<Text> parts = {"0.0.0.0 ", "127.0.0.249 ", H[0], H[3], H[4], "." + H[4], H[9] + ".", "\xB5\xD8",
                                   "\x81", "#", " ", "st.dl.", "bscstorage.net", "\r", "\n", "\r\n", "x"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    Bytes bytes;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) bytes += parts[rng() % parts.size()];
    HostsLineList list;
    list.load(bytes);
    std::vector<Text> expected;
    for (const Text& line : lines_of(list)) {
      bool remove = false;
      for (const Text& h : hosts) remove = remove || line_names_host(line, h) || is_own_loopback_line(line, h);
      if (!remove) expected.push_back(line);
    }
    list.remove_host_lines(hosts, hosts);
    ASSERT_EQ(lines_of(list), expected) << "input: " << ::testing::PrintToString(bytes);
  }
}

TEST(Join, EveryItemGetsCrLfAndGapsOfEmptyLinesClose) {
  HostsLineList list;
  list.load("a\n\nb\nc\n\n\nd");
  list.erase(2);  // c
  list.append(loopback_line("h"));
  list.append("e");
  EXPECT_EQ(list.join(), "a\r\nb\r\nd\r\n127.0.0.249 h\r\n\r\ne\r\n");
  list.clear();
  EXPECT_EQ(list.join(), "");
}

}  // namespace
