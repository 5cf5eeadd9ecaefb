// What Start takes out comes back where it stood, and survives the trip
// through the journal and the guard's pipe byte for byte.
#include "hosts/hosts_memory.h"

#include <gtest/gtest.h>

#include <random>

#include "app/provider_profiles.h"

namespace {

const Text& H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }
// The exact form the program writes, with one space and nothing after the name.
Text own(int n) { return "127.0.0.249 " + H(n); }

std::vector<Text> lines_of(const HostsLineList& list) {
  std::vector<Text> out;
  for (size_t i = 0; i < list.count(); ++i) out.emplace_back(list.at(i));
  return out;
}

// Ends each line with CR LF. An empty vector would give an empty text, which load() replaces with
// the default hosts text, so callers pass at least one line.
HostsLineList list_of(const std::vector<Text>& lines) {
  Text text;
  for (const Text& l : lines) text += l + "\r\n";
  HostsLineList list;
  list.load(text);
  return list;
}

// The result of profile_by_radio is used without a check, so the name must be one it knows.
std::vector<Text> hosts_of(const char* radio) { return profile_by_radio(radio)->redirected_hosts; }
std::vector<Text> all_hosts() { return std::vector<Text>(host_table().begin(), host_table().end()); }

TEST(HostsState, EveryByteSurvivesTheRoundTrip) {
  HostsState s;
  s.hosts_path = "/etc/some dir/hosts%20";
  s.dirty = true;
  Text every;
  for (int b = 0; b < 256; ++b) {
    if (b != '\r' && b != '\n') every += static_cast<char>(b);
  }
  s.remembered = {{"", 0, every}, {every, 3, "1.2.3.4 " + H(4) + " # \xB5\xD8\xD6\xB7"}, {"x", 1, " % %41 "}};
  s.own_hosts = {H(2), "a b%", every};
  HostsState back;
  ASSERT_TRUE(decode_hosts_state(encode_hosts_state(s), back));
  EXPECT_EQ(back, s);
}

// A record the version before wrote (no own hosts in it) is still read.
TEST(HostsState, TheVersionBeforeIsStillRead) {
  HostsState back;
  ASSERT_TRUE(decode_hosts_state("tovrendi hosts state 2\npath /h\ndirty 1\nline 1 0 a b%0A\nunbroken c\nend\n", back));
  EXPECT_EQ(back.remembered, (std::vector<RememberedLine>{{"a", 1, "b\n", 0}}));
  EXPECT_EQ(back.unbroken_last, "c");
  EXPECT_TRUE(back.own_hosts.empty());
  EXPECT_FALSE(decode_hosts_state("tovrendi hosts state 2\npath /h\ndirty 1\nown x\nend\n", back));
}

TEST(HostsState, TornOrForeignBytesAreRefused) {
  HostsState s;
  s.hosts_path = "/h";
  s.remembered = {{"a", 1, "b"}};
  const Bytes good = encode_hosts_state(s);
  HostsState out;
  // Tries each proper prefix, from nothing up to one byte short, so a write cut at whatever point
  // is refused.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decode_hosts_state(good.substr(0, cut), out)) << "cut at " << cut;
  }
  // After a plain hosts file come a count that is no number, a count of 0 beside a named anchor, a
  // dirty flag of 2 and the unfinished escape "%4". One bad line must refuse the whole state, even
  // after a good one.
  for (const Bytes& bad : {Bytes("# a hosts file\r\n127.0.0.1 localhost\r\n"),
                           Bytes("tovrendi hosts state 1\npath /h\ndirty 1\nline 1 a b\nline x a b\nend\n"),
                           Bytes("tovrendi hosts state 1\npath /h\ndirty 1\nline 0 a b\nend\n"),
                           Bytes("tovrendi hosts state 1\npath /h\ndirty 2\nend\n"),
                           Bytes("tovrendi hosts state 1\npath /h\ndirty 1\nline 1 %4 b\nend\n")}) {
    EXPECT_FALSE(decode_hosts_state(bad, out)) << bad;
  }
}

struct PutBackCase {
  const char* name;
  std::vector<Text> before_start;  // the file Start read
  std::vector<Text> edit;          // what the file holds at Exit (empty: as Start left it)
  std::vector<Text> after_exit;
};
void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }

class PutBack : public ::testing::TestWithParam<PutBackCase> {};

// Plays Start and Exit on one file. With "same", a pin, "same", a pin, "same", the pins are
// remembered after the first and the second "same", so each finds its own place among three equal
// lines. When the user has deleted the anchor "b", its pin goes in behind the pin put back after
// "a".
TEST_P(PutBack, LinesGoBackWhereTheyStood) {
  const PutBackCase& c = GetParam();
  HostsLineList list = list_of(c.before_start);
  const std::vector<RememberedLine> taken = remember_removed(list, list.remove_host_lines(hosts_of("baishan"), all_hosts()));
  for (const Text& h : hosts_of("baishan")) list.append(loopback_line(h));
  // The list is built anew from its lines, as when Exit reads the file again, so nothing held in
  // the old object can help.
  HostsLineList at_exit = c.edit.empty() ? list_of(lines_of(list)) : list_of(c.edit);
  // Own lines go before the remembered ones come back, as the expected file holds none of them.
  remove_own_lines(at_exit, all_hosts());
  put_back_lines(at_exit, taken);
  EXPECT_EQ(lines_of(at_exit), c.after_exit);
  // Putting back twice changes nothing: a repair after a finished Exit.
  put_back_lines(at_exit, taken);
  EXPECT_EQ(lines_of(at_exit), c.after_exit);
}

// baishan redirects H2 H3 H1 H7 H9 H8 H10 and downloads from H6.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutBack,
    ::testing::Values(
        PutBackCase{"PinsAtTopMiddleAndEnd",
                    {"1.1.1.1 " + H(2), "127.0.0.1 localhost", "2.2.2.2 " + H(3), "3.3.3.3 " + H(1), "# x",
                     "4.4.4.4 " + H(7)},
                    {},
                    {"1.1.1.1 " + H(2), "127.0.0.1 localhost", "2.2.2.2 " + H(3), "3.3.3.3 " + H(1), "# x",
                     "4.4.4.4 " + H(7)}},
        PutBackCase{"OwnLeftoversAreNotPutBack",
                    {"a", own(2), "5.5.5.5 " + H(6), own(6) + "  ", "# pin " + H(9)},
                    {},
                    {"a", "5.5.5.5 " + H(6), "# pin " + H(9)}},
        PutBackCase{"RepeatedAnchorTextFindsItsOwnOccurrence",
                    {"same", "x " + H(2), "same", "y " + H(3), "same"},
                    {},
                    {"same", "x " + H(2), "same", "y " + H(3), "same"}},
        PutBackCase{"UserLinesAddedMeanwhileStay",
                    {"a", "1.1.1.1 " + H(2), "b"},
                    {"new first", "a", "b", own(2), "9.9.9.9 " + H(3), "new last"},
                    {"new first", "a", "1.1.1.1 " + H(2), "b", "9.9.9.9 " + H(3), "new last"}},
        PutBackCase{"AnAnchorTheUserDeletedFallsBackAfterThePreviousGroup",
                    {"a", "1.1.1.1 " + H(2), "b", "2.2.2.2 " + H(3), "c"},
                    {"a", "c", own(1)},
                    {"a", "1.1.1.1 " + H(2), "2.2.2.2 " + H(3), "c"}},
        PutBackCase{"NothingRemovedNothingAdded", {"a", "b " + H(6)}, {}, {"a", "b " + H(6)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain model of the whole trip: Start drops the lines naming a host and
// the own lines; Exit must give the original lines without the own ones.
TEST(PutBack, RandomFilesComeBackAsTheyWereWithoutOwnLines) {
  std::mt19937 rng(20261221);
  // "dup" stands twice to be drawn more often, since repeated lines are what make the occurrence
  // count matter. No word is an empty line, so the rule that takes an empty line along with the
  // own line before it stays out of this model.
  const std::vector<Text> words = {"127.0.0.1 localhost", "# comment", "10.0.0.1 x.test", "dup", "dup",
                                   "\xB5\xD8\xD6\xB7 gbk", Text("nul\0byte", 8), "  "};
  for (int round = 0; round < 200; ++round) {
    std::vector<Text> original;
    // Between 1 and 60 lines; none at all would bring in the default text.
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      const int kind = static_cast<int>(rng() % 10);
      const int h = 1 + static_cast<int>(rng() % 10);
      // Of ten kinds, five give a plain line, three a pinned address, one a comment naming a host
      // and one an own line.
      if (kind < 5) {
        original.push_back(words[rng() % words.size()]);
      } else if (kind < 8) {
        original.push_back(std::to_string(rng() % 256) + ".1.1.1 " + H(h));
      } else if (kind < 9) {
        original.push_back("# pinned " + H(h) + " here");
      } else {
        original.push_back(own(h));
      }
    }
    std::vector<Text> want;
    for (const Text& l : original) {
      bool is_own = false;
      // Plain equality is enough here, because own lines are generated without trailing blanks.
      for (int h = 1; h <= 10; ++h) is_own = is_own || l == own(h);
      if (!is_own) want.push_back(l);
    }
    const char* radios[] = {"wangsu", "ksyun", "baishan", "hicloud", "qcloud", "ali"};
    HostsLineList list = list_of(original);
    // The rounds go through the six profiles in turn. Lines naming a host outside the current
    // profile stay in the file all along and can serve as anchors.
    const std::vector<Text> hosts = hosts_of(radios[round % 6]);
    const std::vector<RememberedLine> taken = remember_removed(list, list.remove_host_lines(hosts, all_hosts()));
    for (const Text& h : hosts) list.append(loopback_line(h));
    // Through the journal's bytes, as a repair would get them.
    HostsState s;
    s.hosts_path = "/h";
    s.remembered = taken;
    HostsState back;
    ASSERT_TRUE(decode_hosts_state(encode_hosts_state(s), back));
    HostsLineList at_exit = list_of(lines_of(list));
    remove_own_lines(at_exit, all_hosts());
    // Uses the decoded lines and not `taken`, so a loss in the encoding would show up as a wrong
    // file.
    put_back_lines(at_exit, back.remembered);
    ASSERT_EQ(lines_of(at_exit), want) << "round " << round;
  }
}

// has_own_lines and remove_own_lines must agree on what is own: of six near-identical lines only
// the first, with its trailing blank and tab, counts. A second space, a longer name, a comment
// sign, a note or capitals each make it the user's.
TEST(OwnLines, OnlyTheProgramsOwnFormCounts) {
  HostsLineList list = list_of({own(4) + " \t", "127.0.0.249  " + H(4), "127.0.0.249 " + H(4) + ".x",
                                "# " + own(4), "127.0.0.249 " + H(4) + " # note", "127.0.0.249 ST.DL.BSCSTORAGE.NET"});
  EXPECT_TRUE(has_own_lines(list, all_hosts()));
  remove_own_lines(list, all_hosts());
  EXPECT_FALSE(has_own_lines(list, all_hosts()));
  EXPECT_EQ(lines_of(list), (std::vector<Text>{"127.0.0.249  " + H(4), "127.0.0.249 " + H(4) + ".x", "# " + own(4),
                                               "127.0.0.249 " + H(4) + " # note", "127.0.0.249 ST.DL.BSCSTORAGE.NET"}));
}

}  // namespace
