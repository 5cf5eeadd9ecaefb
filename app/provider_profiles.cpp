#include "app/provider_profiles.h"

namespace {

// Function-local statics, so that other files' static initialisers can use
// the table safely.
HostTable& table_in_use() {
  static HostTable table = built_in_host_table();
  return table;
}

ProviderProfile make(const HostTable& table, const char* radio, const char* caption, int target,
                     std::vector<int> redirected) {
  const auto H = [&table](int n) { return table.hosts[static_cast<size_t>(n - 1)]; };
  ProviderProfile p;
  p.radio = radio;
  p.caption = caption;
  p.target_host = H(target);
  for (int n : redirected) p.redirected_hosts.push_back(H(n));
  std::vector<Text> match = p.redirected_hosts;
  match.push_back(table.suffix);
  p.set_match_list(match);
  return p;
}

std::array<ProviderProfile, PROFILE_COUNT>& profiles_in_use() {
  static std::array<ProviderProfile, PROFILE_COUNT> profiles = make_provider_profiles(table_in_use());
  return profiles;
}

}  // namespace

std::array<ProviderProfile, PROFILE_COUNT> make_provider_profiles(const HostTable& table) {
  // H9 before H8 where both stand: that is the order the lines are written in.
  return {
      make(table, "wangsu", "网宿", 2, {1, 4, 5, 6, 7, 9, 8, 10}),
      make(table, "ksyun", "金山云", 1, {2, 3, 4, 5, 6, 7, 9, 8, 10}),
      make(table, "baishan", "白山云", 6, {2, 3, 1, 7, 9, 8, 10}),
      make(table, "hicloud", "华为云", 7, {1, 2, 3, 4, 5, 6, 9, 8, 10}),
      make(table, "qcloud", "腾讯云", 9, {1, 2, 3, 4, 5, 6, 7, 8, 10}),
      make(table, "ali", "阿里云", 10, {1, 2, 3, 4, 5, 6, 7, 9}),
  };
}

const std::array<Text, HOST_COUNT>& host_table() { return table_in_use().hosts; }
const Text& domain_suffix() { return table_in_use().suffix; }

const std::array<ProviderProfile, PROFILE_COUNT>& provider_profiles() { return profiles_in_use(); }

void use_host_table(const HostTable& table) {
  table_in_use() = table;
  profiles_in_use() = make_provider_profiles(table);
}

const ProviderProfile* selected_profile(const RadioChecks& checked) {
  const auto& profiles = provider_profiles();
  for (size_t i = 0; i < PROFILE_COUNT; ++i) {
    if (checked[i]) return &profiles[i];
  }
  return nullptr;
}

const ProviderProfile* profile_by_radio(std::string_view radio) {
  for (const auto& p : provider_profiles()) {
    if (radio == p.radio) return &p;
  }
  return nullptr;
}
