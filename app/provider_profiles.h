// The six CDN providers the user can pick, built over one table of ten
// content host names (H1..H10) and one domain suffix (S1).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "app/host_table.h"
#include "common/text.h"
#include "redirect/redirect_rule.h"

inline constexpr size_t PROFILE_COUNT = 6;

// The table in use: H1..H10 in numbering order (index 0 is H1).
const std::array<Text, HOST_COUNT>& host_table();
// S1: matched in requests only, never written to the hosts file.
const Text& domain_suffix();

// A provider is also the rule the responder answers by: its match_list
// (redirected_hosts + S1) and its target_host, where its redirects point.
struct ProviderProfile : RedirectRule {
  const char* radio = nullptr;         // control name of its radio button
  Text caption;                        // the radio's caption (GBK)
  std::vector<Text> redirected_hosts;  // hosts-file order
};

// The six over `table`, in selection order (wangsu, ksyun, baishan,
// hicloud, qcloud, ali): which host is whose target, which hosts each one
// redirects and in which order are fixed by position, whatever the names.
std::array<ProviderProfile, PROFILE_COUNT> make_provider_profiles(const HostTable& table);

// The profiles over the table in use, in selection order.
const std::array<ProviderProfile, PROFILE_COUNT>& provider_profiles();

// Takes `table` into use for host_table(), domain_suffix() and
// provider_profiles(). Start-up calls it once, before any other thread
// runs; the profiles are rewritten where they stand, so a profile pointer
// taken before stays good. Tests put the built-in table back after use.
void use_host_table(const HostTable& table);

// Checked state of the six radios, in selection order.
using RadioChecks = std::array<bool, PROFILE_COUNT>;

// The profile of the first checked radio in selection order, or null.
const ProviderProfile* selected_profile(const RadioChecks& checked);

// The profile whose radio has this control name, or null.
const ProviderProfile* profile_by_radio(std::string_view radio);
