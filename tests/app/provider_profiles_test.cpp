#include "app/provider_profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

const Text& H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }

std::vector<Text> hosts(std::initializer_list<int> ns) {
  std::vector<Text> out;
  for (int n : ns) out.push_back(H(n));
  return out;
}

struct ProfileRow {
  const char* radio;
  const char* caption;
  int target;
  std::vector<Text> redirected;
};

// Found by argument-dependent lookup because ProfileRow, an argument of the pair template, lives
// in this namespace.
void PrintTo(const std::pair<size_t, ProfileRow>& row, std::ostream* os) { *os << row.second.radio; }

class ProfileTable : public ::testing::TestWithParam<std::pair<size_t, ProfileRow>> {};

TEST_P(ProfileTable, RowIsExact) {
  const auto& [index, row] = GetParam();
  const ProviderProfile& p = provider_profiles()[index];
  EXPECT_STREQ(p.radio, row.radio);
  EXPECT_EQ(p.caption, row.caption);
  EXPECT_EQ(p.target_host, H(row.target));
  // Vectors compare in order too, so 9 before 8 in the rows below is part of what is checked.
  EXPECT_EQ(p.redirected_hosts, row.redirected);
  // The match list is the redirected hosts followed by the domain suffix, in that order.
  std::vector<Text> match = row.redirected;
  match.push_back(domain_suffix());
  EXPECT_EQ(p.match_list(), match);
}

// The first number is the position in provider_profiles(). Some rows leave out more than their
// target: wangsu also lacks 3, baishan lacks 4 and 5, and ali lacks 8.
INSTANTIATE_TEST_SUITE_P(
    SelectionOrder, ProfileTable,
    ::testing::Values(
        std::pair<size_t, ProfileRow>{0, {"wangsu", "网宿", 2, hosts({1, 4, 5, 6, 7, 9, 8, 10})}},
        std::pair<size_t, ProfileRow>{1, {"ksyun", "金山云", 1, hosts({2, 3, 4, 5, 6, 7, 9, 8, 10})}},
        std::pair<size_t, ProfileRow>{2, {"baishan", "白山云", 6, hosts({2, 3, 1, 7, 9, 8, 10})}},
        std::pair<size_t, ProfileRow>{3, {"hicloud", "华为云", 7, hosts({1, 2, 3, 4, 5, 6, 9, 8, 10})}},
        std::pair<size_t, ProfileRow>{4, {"qcloud", "腾讯云", 9, hosts({1, 2, 3, 4, 5, 6, 7, 8, 10})}},
        std::pair<size_t, ProfileRow>{5, {"ali", "阿里云", 10, hosts({1, 2, 3, 4, 5, 6, 7, 9})}}),
    [](const auto& info) { return std::string(info.param.second.radio); });

TEST(HostTable, ValuesAreTheConfiguredOnes) {
  EXPECT_EQ(H(1), "dl.steam.clngaa.com");
  EXPECT_EQ(H(4), "st.dl.bscstorage.net");
  EXPECT_EQ(H(10), "cdn-ali.content.steamchina.com");
  EXPECT_EQ(domain_suffix(), ".steamserver.net");
}

// A host contained in another, or S1 inside a host, would make the line
// removal and the request match hit names they were not meant to.
TEST(HostTable, NoHostContainsTheSuffixOrAnotherHost) {
  for (const auto& a : host_table()) {
    EXPECT_EQ(a.find(domain_suffix()), Text::npos) << a;
    for (const auto& b : host_table()) {
      // Compares addresses and not values, so an entry skips only itself and a repeated host would
      // still be caught.
      if (&a != &b) {
        EXPECT_EQ(a.find(b), Text::npos) << a << " holds " << b;
      }
    }
  }
  EXPECT_EQ(std::set<Text>(host_table().begin(), host_table().end()).size(), HOST_COUNT);
}

TEST(ProfileInvariants, TargetNeverRedirectedAndNoRepeats) {
  for (const auto& p : provider_profiles()) {
    const auto& r = p.redirected_hosts;
    // Redirecting the target would send the provider's own host back to the local server.
    EXPECT_EQ(std::count(r.begin(), r.end(), p.target_host), 0) << p.radio;
    EXPECT_EQ(std::set<Text>(r.begin(), r.end()).size(), r.size()) << p.radio;
    EXPECT_EQ(std::count(p.match_list().begin(), p.match_list().end(), p.target_host), 0) << p.radio;
  }
}

// The profiles follow the names by their place in the table: with other
// names, each profile's target and redirected hosts are the same numbers in
// the same order.
TEST(ProfilesOverATable, KeepTheirShapeWhateverTheNames) {
  HostTable table;
  for (size_t i = 0; i < HOST_COUNT; ++i) table.hosts[i] = "h" + std::to_string(i + 1) + ".test";
  table.suffix = ".suffix.test";
  const auto made = make_provider_profiles(table);
  const auto number_of = [](const Text& host, const std::array<Text, HOST_COUNT>& hosts) {
    return std::find(hosts.begin(), hosts.end(), host) - hosts.begin();
  };
  for (size_t p = 0; p < PROFILE_COUNT; ++p) {
    const ProviderProfile& mine = made[p];
    const ProviderProfile& built_in = provider_profiles()[p];
    EXPECT_STREQ(mine.radio, built_in.radio);
    EXPECT_EQ(number_of(mine.target_host, table.hosts), number_of(built_in.target_host, host_table())) << mine.radio;
    ASSERT_EQ(mine.redirected_hosts.size(), built_in.redirected_hosts.size()) << mine.radio;
    for (size_t k = 0; k < mine.redirected_hosts.size(); ++k) {
      EXPECT_EQ(number_of(mine.redirected_hosts[k], table.hosts), number_of(built_in.redirected_hosts[k], host_table()))
          << mine.radio << " entry " << k;
    }
    EXPECT_EQ(mine.match_list().back(), ".suffix.test");
  }
}

// Taking a table into use rewrites the profiles where they stand: the
// window's published pointer stays good and sees the new names.
TEST(ProfilesOverATable, UseKeepsTheProfilesWhereTheyAre) {
  const ProviderProfile* ali = profile_by_radio("ali");
  HostTable table = built_in_host_table();
  table.hosts[9] = "new-ali.test";
  use_host_table(table);
  EXPECT_EQ(profile_by_radio("ali"), ali);
  EXPECT_EQ(ali->target_host, "new-ali.test");
  EXPECT_EQ(host_table()[9], "new-ali.test");
  EXPECT_TRUE(ali->match_finder.contains_any("Host: " + table.hosts[0]));
  EXPECT_FALSE(ali->match_finder.contains_any("Host: new-ali.test"));
  use_host_table(built_in_host_table());
  EXPECT_EQ(ali->target_host, "cdn-ali.content.steamchina.com");
}

TEST(SelectedProfile, FirstCheckedInSelectionOrderWins) {
  // The flags follow the selection order of the table above, and with none set there is no
  // profile.
  EXPECT_EQ(selected_profile({false, false, false, false, false, false}), nullptr);
  EXPECT_STREQ(selected_profile({false, false, true, false, false, false})->radio, "baishan");
  EXPECT_STREQ(selected_profile({false, false, false, false, false, true})->radio, "ali");
  // Flags 1 and 4 are set; the lower index wins, which is ksyun and not qcloud.
  EXPECT_STREQ(selected_profile({false, true, false, false, true, false})->radio, "ksyun");
  EXPECT_STREQ(selected_profile({true, true, true, true, true, true})->radio, "wangsu");
}

TEST(ProfileByRadio, FindsByControlName) {
  EXPECT_EQ(profile_by_radio("hicloud")->target_host, H(7));
  EXPECT_EQ(profile_by_radio("none"), nullptr);
}

}  // namespace
