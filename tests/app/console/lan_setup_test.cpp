// A box serving the whole home: which listen addresses it takes, the lines
// it prints for each DNS server, and the command lines of both modes.
#include "app/console/lan_setup.h"

#include <gtest/gtest.h>

#include "app/console/console_options.h"

namespace {

struct AddressCase {
  const char* text;
  LanAddressFault fault;
};

// The edges of each private range, and what lies just outside them.
const AddressCase ADDRESSES[] = {
    {"10.0.0.0", LanAddressFault::none},
    {"10.255.255.255", LanAddressFault::none},
    {"172.16.0.1", LanAddressFault::none},
    {"172.31.255.254", LanAddressFault::none},
    {"192.168.0.1", LanAddressFault::none},
    {"192.168.255.255", LanAddressFault::none},
    {"127.0.0.249", LanAddressFault::none},
    {"127.255.255.255", LanAddressFault::none},
    {"0.0.0.0", LanAddressFault::unspecified},
    {"9.255.255.255", LanAddressFault::not_private},
    {"11.0.0.1", LanAddressFault::not_private},
    {"172.15.255.255", LanAddressFault::not_private},
    {"172.32.0.0", LanAddressFault::not_private},
    {"192.167.1.1", LanAddressFault::not_private},
    {"192.169.0.1", LanAddressFault::not_private},
    {"203.0.113.5", LanAddressFault::not_private},
    {"169.254.1.1", LanAddressFault::not_private},
    {"128.0.0.1", LanAddressFault::not_private},
    {"", LanAddressFault::not_ipv4},
    {"10.0.0", LanAddressFault::not_ipv4},
    {"10.0.0.1.2", LanAddressFault::not_ipv4},
    {"10.0.0.256", LanAddressFault::not_ipv4},
    {"10.0.0.01", LanAddressFault::not_ipv4},
    {"010.0.0.1", LanAddressFault::not_ipv4},
    {"10.0.0.1 ", LanAddressFault::not_ipv4},
    {"10..0.1", LanAddressFault::not_ipv4},
    {"10.0.0.1000", LanAddressFault::not_ipv4},
    {"0x0a.0.0.1", LanAddressFault::not_ipv4},
    {"box.lan", LanAddressFault::not_ipv4},
    {"fd00::1", LanAddressFault::not_ipv4},
};

TEST(LanAddress, OnlyPrivateAndLoopbackAddressesAreTaken) {
  for (const AddressCase& c : ADDRESSES) EXPECT_EQ(lan_address_fault(c.text), c.fault) << "'" << c.text << "'";
}

TEST(LanAddress, ParsedInHostOrder) {
  uint32_t a = 0;
  ASSERT_TRUE(parse_ipv4("192.168.1.20", a));
  EXPECT_EQ(a, 0xC0A80114u);
}

TEST(LanAddress, EachRefusalIsOneLineNamingTheAddress) {
  for (const AddressCase& c : ADDRESSES) {
    if (c.fault == LanAddressFault::none) continue;
    const std::string line = lan_address_refusal(c.text, c.fault);
    EXPECT_NE(line.find(std::string("--listen ") + c.text + ":"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  const std::string absent = lan_address_absent("10.1.2.3");
  EXPECT_NE(absent.find("10.1.2.3"), std::string::npos);
  EXPECT_EQ(absent.find('\n'), std::string::npos);
}

// The lines of one host for each kind, as the DNS servers read them.
std::vector<std::string> lines_for(DnsConfigKind kind, const std::string& h, const std::string& a) {
  switch (kind) {
    case DnsConfigKind::dnsmasq: return {"address=/" + h + "/" + a, "local=/" + h + "/"};
    case DnsConfigKind::unbound:
      return {"    local-zone: \"" + h + ".\" redirect", "    local-data: \"" + h + ". A " + a + "\""};
    case DnsConfigKind::adguard:
      return {"||" + h + "^$dnsrewrite=NOERROR;A;" + a, "||" + h + "^$dnstype=AAAA,dnsrewrite=NOERROR;;"};
    case DnsConfigKind::hosts: return {a + " " + h};
  }
  return {};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(DnsConfig, EveryKindAndProviderGivesTheRedirectedHostsAndNothingElse) {
  const std::string address = "192.168.1.5";
  for (const char* name : {"dnsmasq", "unbound", "adguard", "hosts"}) {
    DnsConfigKind kind;
    ASSERT_TRUE(parse_dns_config_kind(name, kind));
    for (const ProviderProfile& p : provider_profiles()) {
      const std::string text = dns_config_lines(kind, p, address);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      std::vector<std::string> want;
      if (kind == DnsConfigKind::unbound) want.push_back("server:");
      for (const Text& h : p.redirected_hosts) {
        for (const std::string& l : lines_for(kind, h, address)) want.push_back(l);
      }
      // Exactly these lines, nothing before, between or after them.
      EXPECT_EQ(split_lines(text), want) << name << " " << p.radio;
      // The target must resolve as DNS has it; the suffix only matches requests.
      EXPECT_EQ(text.find(p.target_host), std::string::npos) << name << " " << p.radio;
      EXPECT_EQ(text.find(domain_suffix()), std::string::npos) << name << " " << p.radio;
    }
  }
  DnsConfigKind kind;
  EXPECT_FALSE(parse_dns_config_kind("bind", kind));
  EXPECT_FALSE(parse_dns_config_kind("Dnsmasq", kind));
}

struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  ConsoleAction action;
};

const OptionsCase OPTIONS[] = {
    {"lan", {"--lan", "--listen", "192.168.1.5", "--provider", "baishan", "--start"}, ConsoleAction::lan},
    {"lan_without_start", {"--lan", "--listen=10.0.0.2", "--provider=ali"}, ConsoleAction::lan},
    {"lan_with_port", {"--lan", "--listen", "10.0.0.2", "--provider", "ali", "--port", "8080"}, ConsoleAction::lan},
    {"lan_needs_listen", {"--lan", "--provider", "baishan", "--start"}, ConsoleAction::usage_error},
    {"lan_needs_provider", {"--lan", "--listen", "10.0.0.2", "--start"}, ConsoleAction::usage_error},
    {"lan_provider_none", {"--lan", "--listen", "10.0.0.2", "--provider", "none"}, ConsoleAction::usage_error},
    {"lan_no_hosts_file", {"--lan", "--listen", "10.0.0.2", "--provider", "ali", "--hosts-file", "/etc/hosts"},
     ConsoleAction::usage_error},
    {"lan_no_restore", {"--lan", "--listen", "10.0.0.2", "--provider", "ali", "--restore"}, ConsoleAction::usage_error},
    {"lan_no_check", {"--lan", "--listen", "10.0.0.2", "--provider", "ali", "--check"}, ConsoleAction::usage_error},
    {"listen_alone", {"--listen", "10.0.0.2", "--provider", "ali", "--start"}, ConsoleAction::usage_error},
    {"listen_empty", {"--lan", "--listen=", "--provider", "ali"}, ConsoleAction::usage_error},
    {"dns_config", {"--dns-config", "unbound", "--listen", "10.0.0.2", "--provider", "ksyun"}, ConsoleAction::dns_config},
    {"dns_config_needs_listen", {"--dns-config", "hosts", "--provider", "ksyun"}, ConsoleAction::usage_error},
    {"dns_config_needs_provider", {"--dns-config", "hosts", "--listen", "10.0.0.2"}, ConsoleAction::usage_error},
    {"dns_config_does_not_serve", {"--dns-config", "hosts", "--listen", "10.0.0.2", "--provider", "ali", "--start"},
     ConsoleAction::usage_error},
    {"dns_config_or_lan", {"--dns-config", "hosts", "--lan", "--listen", "10.0.0.2", "--provider", "ali"},
     ConsoleAction::usage_error},
    {"help_beats_lan", {"--lan", "--help"}, ConsoleAction::help},
};

TEST(LanOptions, Parse) {
  for (const OptionsCase& c : OPTIONS) {
    const ConsoleOptions o = parse_console_options(c.args);
    EXPECT_EQ(o.action, c.action) << c.name << ": " << o.error;
    if (c.action == ConsoleAction::lan || c.action == ConsoleAction::dns_config) {
      EXPECT_FALSE(o.listen.empty()) << c.name;
    }
  }
  const ConsoleOptions o = parse_console_options({"--lan", "--listen", "10.0.0.2", "--provider", "ali", "--port", "8080"});
  EXPECT_EQ(o.listen, "10.0.0.2");
  EXPECT_EQ(o.provider, "ali");
  EXPECT_EQ(o.port, 8080);
}

TEST(LanOptions, UsageNamesThem) {
  const std::string usage = console_usage("tovrendi");
  for (const char* part : {"--lan", "--listen ADDR", "--dns-config KIND"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

}  // namespace
