#include "app/provider_profiles.h"

namespace {

// The one place the host names live. Change them here and every profile,
// hosts line and match follows. Function-local statics, so that other
// files' static initialisers can use the table safely.
const std::array<Text, HOST_COUNT>& hosts() {
  static const std::array<Text, HOST_COUNT> table = {
      "dl.steam.clngaa.com",                        // H1
      "cdn-ws.content.steamchina.com",              // H2
      "cdn.mileweb.cs.steampowered.com.8686c.com",  // H3
      "st.dl.bscstorage.net",                       // H4
      "st.dl.pinyuncloud.com",                      // H5
      "st.dl.eccdnx.com",                           // H6
      "steampipe.steamcontent.tnkjmec.com",         // H7
      "alibaba.cdn.steampipe.steamcontent.com",     // H8
      "cdn-qc.content.steamchina.com",              // H9
      "cdn-ali.content.steamchina.com",             // H10
  };
  return table;
}

const Text& suffix() {
  static const Text s1 = ".steamserver.net";
  return s1;
}

const Text& H(int n) { return hosts()[static_cast<size_t>(n - 1)]; }

ProviderProfile make(const char* radio, const char* caption, int target, std::vector<int> redirected) {
  ProviderProfile p;
  p.radio = radio;
  p.caption = caption;
  p.target_host = H(target);
  for (int n : redirected) p.redirected_hosts.push_back(H(n));
  std::vector<Text> match = p.redirected_hosts;
  match.push_back(suffix());
  p.set_match_list(match);
  return p;
}

}  // namespace

const std::array<Text, HOST_COUNT>& host_table() { return hosts(); }
const Text& domain_suffix() { return suffix(); }

const std::array<ProviderProfile, PROFILE_COUNT>& provider_profiles() {
  // H9 before H8 where both stand: that is the order the lines are written in.
  static const std::array<ProviderProfile, PROFILE_COUNT> profiles = {
      make("wangsu", "网宿", 2, {1, 4, 5, 6, 7, 9, 8, 10}),
      make("ksyun", "金山云", 1, {2, 3, 4, 5, 6, 7, 9, 8, 10}),
      make("baishan", "白山云", 6, {2, 3, 1, 7, 9, 8, 10}),
      make("hicloud", "华为云", 7, {1, 2, 3, 4, 5, 6, 9, 8, 10}),
      make("qcloud", "腾讯云", 9, {1, 2, 3, 4, 5, 6, 7, 8, 10}),
      make("ali", "阿里云", 10, {1, 2, 3, 4, 5, 6, 7, 9}),
  };
  return profiles;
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
