// One box serving the whole home: the address it may listen on, and the
// lines that make the home's DNS server send the provider's hosts to it.
// Pure text; the addresses the box has are looked up by lan_mode_posix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/provider_profiles.h"
#include "common/ipv4.h"

// What is wrong with a listen address, before asking the box for it.
enum class LanAddressFault { none, not_ipv4, unspecified, not_private };

// 10/8, 172.16/12, 192.168/16 or 127/8: what only this home (or this
// machine) can reach. 0.0.0.0, a public address and the rest are not.
LanAddressFault lan_address_fault(const std::string& text);
// The one line a refusal prints, naming the address and why.
std::string lan_address_refusal(const std::string& text, LanAddressFault fault);
// The line for an address this box does not have.
std::string lan_address_absent(const std::string& text);

enum class DnsConfigKind { dnsmasq, unbound, adguard, hosts };
bool parse_dns_config_kind(const std::string& name, DnsConfigKind& kind);
inline constexpr const char* DNS_CONFIG_KINDS = "dnsmasq, unbound, adguard or hosts";

// The lines for the provider's redirected hosts, in their hosts-file order,
// each answered with `address` and with no IPv6 address. The target host
// is never among them (it must resolve as it does), nor the suffix, which
// only matches requests. Ends with a line break.
std::string dns_config_lines(DnsConfigKind kind, const ProviderProfile& profile, const std::string& address);
