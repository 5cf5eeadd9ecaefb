/*
 * Checks how a hosts file is split into lines, changed and joined again without losing a byte.
 * Each test loads bytes into a HostsLineList, may remove, append, insert or erase lines, and then
 * compares either the bare lines or the joined text; only the joined text shows the breaks.
 * Removal is checked at two levels: the rules for a single line first, then the list's own search,
 * which a random test holds against those rules. The host names come from the shared host table,
 * so cases that spell a name out depend on its order.
 */
#include "hosts/hosts_lines.h"

#include <gtest/gtest.h>

#include <random>

#include "app/provider_profiles.h"

namespace {

// Copies the text of each line without its break, so a comparison made through this says nothing
// about breaks; join() is for that.
std::vector<Text> lines_of(const HostsLineList& list) {
  std::vector<Text> out;
  for (size_t i = 0; i < list.count(); ++i) out.emplace_back(list.at(i));
  return out;
}

struct LoadCase {
  const char* name;
  Bytes bytes;
  std::vector<Text> lines;
};

class Load : public ::testing::TestWithParam<LoadCase> {};

// Empty input is the exception to keeping the bytes: the default hosts text stands in for it, so
// that is what loaded_text() and join() must give.
TEST_P(Load, KeepsEveryLineAndEveryByte) {
  const LoadCase& c = GetParam();
  HostsLineList list;
  list.load(c.bytes);
  const Text as_read = c.bytes.empty() ? Text(DEFAULT_HOSTS_TEXT) : c.bytes;
  EXPECT_EQ(list.loaded_text(), as_read);
  EXPECT_EQ(lines_of(list), c.lines);
  EXPECT_EQ(list.join(), as_read);
}

// In "a\r\r\nb" the first CR is a break alone and the CR LF after it is one break, which gives
// "a", "" and "b". A break at the very end closes the last line and starts no new one:
// "a\n\nb\r\n" is three lines, not four. Literals holding a NUL carry their length, or they would
// end at the NUL, and "\x1A" "c" is written in two pieces because the hex escape would otherwise
// take the c as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Load,
    ::testing::Values(
        LoadCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}},
        LoadCase{"LfLfCrLf", "a\n\nb\r\n", {"a", "", "b"}},
        LoadCase{"LoneCrIsABreak", "a\rb\rc", {"a", "b", "c"}},
        LoadCase{"NoFinalBreak", "x 1\r\ny 2", {"x 1", "y 2"}},
        LoadCase{"LeadingAndInnerEmptyLines", "\r\n\n\r\na\r\n\r\n\r\nb\r\n\r\n", {"", "", "", "a", "", "", "b", ""}},
        LoadCase{"BlankOnlyLinesStay", "a\n  \n\t\nb", {"a", "  ", "\t", "b"}},
        LoadCase{"NulAndCtrlZKeepEveryByte", Bytes("a\0b\n\x1A" "c\r\nd\0", 10),
                 {Bytes("a\0b", 3), "\x1A" "c", Bytes("d\0", 2)}},
        // No character has a second byte below 0x40: a high byte before a
        // break stands alone and the break is a break.
        LoadCase{"HighByteBeforeBreakStandsAlone", "\x81\r\x81\nz\n", {"\x81", "\x81", "z"}},
        // "# Steam 下载服务器" in UTF-8: 15 high bytes before the LF.
        LoadCase{"Utf8CommentThenHostLine", "# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\n1.2.3.4 st.dl.bscstorage.net",
                 {"# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8", "1.2.3.4 st.dl.bscstorage.net"}},
        LoadCase{"Utf8CommentThenCrLf", "#\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\r\nx", {"#\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8", "x"}},
        LoadCase{"Utf8CommentThenLoneCr", "#\xE4\xB8\x8B\ry", {"#\xE4\xB8\x8B", "y"}},
        // A valid GBK character whose second byte is 0x40 or above stays whole.
        LoadCase{"GbkSecondByteAt0x40", "\x81\x40\n\xB5\xD8\n", {"\x81\x40", "\xB5\xD8"}},
        // An even run of high bytes ends on a whole character, so the CR is a break.
        LoadCase{"EvenHighRunThenBreak", "\x81\x82\ra", {"\x81\x82", "a"}},
        LoadCase{"Empty", "", {"127.0.0.1 localhost"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The break the program's own lines get: the file's first CR LF or LF.
TEST(FileBreak, IsTheFirstCrLfOrLfAndNeverALoneCr) {
  // In "a\r\r\n" the first CR is passed over and the CR LF behind it decides. Where the text has
  // only lone CRs or no break, the platform's own break is used.
  const std::pair<Bytes, std::string_view> cases[] = {
      {"a\rb\r\nc\n", "\r\n"}, {"a\nb\r\n", "\n"}, {"a\r\r\n", "\r\n"},
      {"a\rb", NATIVE_LINE_BREAK}, {"a", NATIVE_LINE_BREAK}, {"", NATIVE_LINE_BREAK}};
  for (const auto& [bytes, brk] : cases) {
    HostsLineList list;
    list.load(bytes);
    EXPECT_EQ(list.file_break(), brk) << ::testing::PrintToString(bytes);
  }
}

struct RuleCase {
  const char* name;
  Text line;
  bool removed;
};

class RemovalRule : public ::testing::TestWithParam<RuleCase> {};

// H4 = st.dl.bscstorage.net
TEST_P(RemovalRule, DecidesByTheWholeLine) {
  // The cases spell this name out, so a reordered table must stop the test here instead of giving
  // misleading results.
  const Text& h4 = host_table()[3];
  ASSERT_EQ(h4, "st.dl.bscstorage.net");
  EXPECT_EQ(line_names_host(GetParam().line, h4), GetParam().removed);
}

// A dot on either side makes it a longer name and keeps the line, while a letter before it does
// not. One longer name keeps the whole line, even when the host also stands there by itself. In
// "\x81st.dl" the byte 0x81 pairs with the "s", so the name does not begin there; after
// "\xB5\xD8", a complete pair, it does.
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

// With the three-byte comment, E4 B8 form a pair and 8B is left before the break. Were 8B to take
// the break as its second byte, comment and host line would become one line and the comment would
// be removed too.
TEST_P(RemoveAfterComment, OnlyTheHostLineGoes) {
  const Text& h4 = host_table()[3];
  for (const char* brk : {"\n", "\r\n", "\r"}) {
    HostsLineList list;
    list.load(GetParam().comment + brk + "1.2.3.4 " + h4 + brk + "5.6.7.8 keep.me");
    // The second list is empty, so the rule for own loopback lines plays no part here.
    list.remove_host_lines({h4}, {});
    EXPECT_EQ(lines_of(list), (std::vector<Text>{GetParam().comment, "5.6.7.8 keep.me"}))
        << "break " << ::testing::PrintToString(brk);
  }
}

// The comments hold 15, 3, 6, 1 and 4 high bytes, so the break comes both after a left-over byte
// and after a complete pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveAfterComment,
    ::testing::Values(CommentCase{"FiveCjkIs15Bytes", "# Steam \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8"},
                      CommentCase{"OneCjkIs3Bytes", "# \xE4\xB8\x8B"},
                      CommentCase{"TwoCjkIs6Bytes", "# \xE4\xB8\x8B\xE8\xBD\xBD"},
                      CommentCase{"OneLoneHighByte", "#\x81"},
                      CommentCase{"ValidGbk", "# \xB5\xD8\xD6\xB7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Exactly one space stands between address and name, and only blanks may follow the name. A second
// space, a further word or another address makes it the user's line.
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

// The hosts are passed in another order than their lines have in the file, because the result must
// depend on neither that order nor on the matches being neighbours.
TEST(RemoveHostLines, ConsecutiveLinesOfDifferentHostsAllGoAndTheRestKeepOrder) {
  const auto& H = host_table();
  HostsLineList list;
  list.load("keep 1\n1.1.1.1 " + H[3] + "\n# " + H[0] + "\n2.2.2.2 " + H[6] + "\r\nkeep 2\n3.3.3.3 " + H[3] +
            "\nkeep 3");
  list.remove_host_lines({H[6], H[0], H[3]}, {});
  EXPECT_EQ(lines_of(list), (std::vector<Text>{"keep 1", "keep 2", "keep 3"}));
}

// Hosts in the second list lose only their own-form lines. Trailing blanks still count as that
// form; "# mine" behind the name does not, and neither does 10.0.0.1.
TEST(RemoveHostLines, OwnFormLinesGoButPinnedAddressesStay) {
  const Text h2 = host_table()[1];
  HostsLineList list;
  list.load("127.0.0.249 " + h2 + "  \n10.0.0.1 " + h2 + "\n127.0.0.249 " + h2 + " # mine\n");
  list.remove_host_lines({}, {h2});
  EXPECT_EQ(lines_of(list), (std::vector<Text>{"10.0.0.1 " + h2, "127.0.0.249 " + h2 + " # mine"}));
}

// Appended lines are not part of the text that was loaded, so a search of that text alone would
// miss them.
TEST(RemoveHostLines, AppendedLinesAreJudgedToo) {
  const Text h = host_table()[0];
  HostsLineList list;
  list.load("a");
  list.append(loopback_line(h));
  list.append("b");
  list.remove_host_lines({h}, {});
  EXPECT_EQ(lines_of(list), (std::vector<Text>{"a", "b"}));
}

// The whole-text search must decide exactly like the rule applied line by
// line, whatever the lines look like (multi-byte text, host names at the
// edges, names split over a line break).
TEST(RemoveHostLines, AgreesWithTheRuleAppliedToEachLine) {
  const auto& H = host_table();
  const std::vector<Text> hosts(H.begin(), H.end());
  // "st.dl." followed by "bscstorage.net" makes a handled name, and a break drawn between them
  // splits it again. "\x81" can take the first letter of whatever follows it.
  const std::vector<Text> parts = {"0.0.0.0 ", "127.0.0.249 ", H[0], H[3], H[4], "." + H[4], H[9] + ".", "\xB5\xD8",
                                   "\x81", "#", " ", "st.dl.", "bscstorage.net", "\r", "\n", "\r\n", "x"};
  // A fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    Bytes bytes;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) bytes += parts[rng() % parts.size()];
    HostsLineList list;
    list.load(bytes);
    std::vector<Text> expected;
    bool after_own = false;  // the empty line after an own line goes with it
    for (const Text& line : lines_of(list)) {
      bool own = false, named = false;
      for (const Text& h : hosts) {
        own = own || is_own_loopback_line(line, h);
        named = named || line_names_host(line, h);
      }
      // Only the one empty line directly after an own line goes: in own, "", "" the second empty
      // line stays, because the first has already reset after_own.
      if (!own && !named && !(after_own && line.empty())) expected.push_back(line);
      after_own = own;
    }
    list.remove_host_lines(hosts, hosts);
    ASSERT_EQ(lines_of(list), expected) << "input: " << ::testing::PrintToString(bytes);
  }
}

TEST(Join, EveryLineKeepsItsOwnBreakAndAddedLinesGetTheFiles) {
  HostsLineList list;
  // Seven lines: a, "", b, c, "", "", d. After c goes, the "\r\n" behind b in the joined text is
  // b's own CR followed by the LF of the next, empty line.
  list.load("a\r\n\nb\rc\n\n\nd");
  list.erase(3);  // c, with its own break
  list.append(loopback_line("h"));
  list.append("");
  EXPECT_EQ(list.join(), "a\r\n\nb\r\n\nd\r\n127.0.0.249 h\r\n\r\n")
      << "d had no break: it gets the file's, so it does not run into the next line";
  // Takes the break of the last line only. That line is empty, so it stays in the list but adds
  // nothing to the text.
  list.drop_last_break();
  EXPECT_EQ(list.join(), "a\r\n\nb\r\n\nd\r\n127.0.0.249 h\r\n");
  list.clear();
  EXPECT_EQ(list.join(), "");
}

TEST(Join, InsertedLinesKeepTheirBytesAndALastLineWithoutBreakIsNotJoined) {
  HostsLineList list;
  list.load("a\nb");
  // Positions count in the list as it was before the call: 2 means after b, although "top" has by
  // then moved b down. b had no break and gets the file's "\n"; "end" is last and stays without
  // one.
  list.insert({{0, "top", "\r"}, {2, "end", ""}});
  EXPECT_EQ(list.join(), "top\ra\nb\nend");
  list.insert({{1, "mid", ""}});
  EXPECT_EQ(list.join(), "top\rmid\na\nb\nend");
}

}  // namespace
