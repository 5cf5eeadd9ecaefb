/*
 * Checks a search for many names at once against a slow model that is simple enough to trust by
 * reading. Random texts and names go through both, and the two hit lists must agree in content and
 * order. Hits are reported at any byte, while the yes-or-no question must agree with
 * text_contains, which skips a match starting on the second byte of a character. Hand-made cases
 * then cover skipping, stopping and the edges.
 */
#include "common/name_finder.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace {

using Hit = std::pair<size_t, size_t>;  // name index, position

// The plain model: every name tried at every position, in order.
std::vector<Hit> every_hit(std::string_view text, const std::vector<Text>& names, size_t from) {
  // The order is part of the result: by position first, then by name index. A start past the end
  // gives no hits.
  std::vector<Hit> hits;
  for (size_t pos = from; pos < text.size(); ++pos) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (text.substr(pos, names[k].size()) == names[k]) hits.push_back({k, pos});
    }
  }
  return hits;
}

std::vector<Hit> found_hits(const NameFinder& f, std::string_view text, size_t from) {
  std::vector<Hit> hits;
  // Returning the position unchanged skips nothing, so other names starting at the same place are
  // still reported.
  f.each(text, from, [&](size_t k, size_t pos) {
    hits.push_back({k, pos});
    return pos;
  });
  return hits;
}

// Few letters, so that names occur often, overlap and share pairs; high
// bytes, so that some occurrences start on a second byte.
std::string random_bytes(std::mt19937& rng, size_t n) {
  static const char letters[] = {'a', 'b', 'c', '.', '\x81', '\xB5', 'a', 'b'};
  std::string s;
  for (size_t i = 0; i < n; ++i) s += letters[rng() % sizeof letters];
  return s;
}

std::vector<Text> random_names(std::mt19937& rng) {
  std::vector<Text> names(1 + rng() % 6);
  // One lower bound for all names of a round, so lengths run from 1 to 10. It is never 0: the
  // model would find an empty name everywhere.
  const size_t shortest = 1 + rng() % 5;
  for (Text& name : names) name = random_bytes(rng, shortest + rng() % 6);
  return names;
}

TEST(NameFinder, FindsWhatTryingEveryNameAtEveryPositionFinds) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 3000; ++round) {
    const std::vector<Text> names = random_names(rng);
    const NameFinder f(names);
    const std::string text = random_bytes(rng, rng() % 300);
    // One round in four picks a start from 0 to one past the text's size, so empty and
    // out-of-range searches are covered too.
    const size_t from = rng() % 4 == 0 ? rng() % (text.size() + 2) : 0;
    ASSERT_EQ(found_hits(f, text, from), every_hit(text, names, from)) << "round " << round;
    bool model = false;
    for (const Text& name : names) model = model || text_contains(text, name);
    ASSERT_EQ(f.contains_any(text), model) << "round " << round;
  }
}

TEST(NameFinder, SkipsAheadAndStopsWhereTheCallerSays) {
  const NameFinder f({"ab", "b", "abc"});
  std::vector<Hit> hits;
  // Past the rest of each "ab...": the next hit starts at pos + 3 or later.
  f.each("abcab abc", 0, [&](size_t k, size_t pos) {
    hits.push_back({k, pos});
    return pos + 3;
  });
  // The hit at 0 returns 3, which passes over "abc" at 0 and "b" at 1; the hit at 3 returns 6, and
  // the one at 6 returns 9, the end.
  EXPECT_EQ(hits, (std::vector<Hit>{{0, 0}, {0, 3}, {0, 6}}));
  hits.clear();
  f.each("abcab abc", 0, [&](size_t k, size_t pos) {
    hits.push_back({k, pos});
    return k == 2 ? std::string_view::npos : pos;
  });
  // Name 0 returns 0, so name 2 is still tried there; its npos then ends the search before "b" at
  // 1.
  EXPECT_EQ(hits, (std::vector<Hit>{{0, 0}, {2, 0}}));
}

struct ContainsCase {
  const char* name;
  std::vector<Text> names;
  std::string text;
  bool expected;
};

// Lets a failure show the case's name instead of a dump of its bytes.
void PrintTo(const ContainsCase& c, std::ostream* os) { *os << c.name; }

class NameFinderContains : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(NameFinderContains, AsTextContainsForEachName) {
  const auto& c = GetParam();
  EXPECT_EQ(NameFinder(c.names).contains_any(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameFinderContains,
    ::testing::Values(
        ContainsCase{"last_of_many", {"st.dl.eccdnx.com", ".steamserver.net"}, "Host: x.steamserver.net\r\n", true},
        ContainsCase{"none", {"st.dl.eccdnx.com", ".steamserver.net"}, "Host: st.dl.eccdnx.co\r\n", false},
        ContainsCase{"no_names", {}, "anything", false},
        ContainsCase{"only_empty_names", {"", ""}, "anything", false},
        ContainsCase{"name_longer_than_text", {"abcdef"}, "abc", false},
        ContainsCase{"at_the_very_end", {"xyz", "net"}, "a.net", true},
        // The window stops at 255 bytes; the rest of a name is compared.
        ContainsCase{"longer_than_the_window", {std::string(300, 'a') + "b"}, std::string(400, 'a') + "b", true},
        ContainsCase{"differs_past_the_window", {std::string(300, 'a') + "b"}, std::string(400, 'a') + "c", false},
        // 0x81 0x41 is one character whose second byte is 'A'.
        ContainsCase{"only_on_a_second_byte", {"AB"}, "\x81\x41\x42", false},
        ContainsCase{"second_byte_then_aligned", {"AB"}, "\x81\x41\x42 AB", true},
        ContainsCase{"after_a_whole_character", {"AB"}, "\x81\x41\x41\x42", true},
        ContainsCase{"other_name_aligned", {"AB", "C"}, "\x81\x41\x42" "C", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
