#include "app/console/lan_setup.h"

namespace {

bool in_net(uint32_t address, uint32_t net, int bits) { return (address >> (32 - bits)) == (net >> (32 - bits)); }

constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

}  // namespace

LanAddressFault lan_address_fault(const std::string& text) {
  uint32_t a = 0;
  if (!parse_ipv4(text, a)) return LanAddressFault::not_ipv4;
  if (a == 0) return LanAddressFault::unspecified;
  if (in_net(a, ipv4(10, 0, 0, 0), 8) || in_net(a, ipv4(172, 16, 0, 0), 12) || in_net(a, ipv4(192, 168, 0, 0), 16) ||
      in_net(a, ipv4(127, 0, 0, 0), 8)) {
    return LanAddressFault::none;
  }
  return LanAddressFault::not_private;
}

std::string lan_address_refusal(const std::string& text, LanAddressFault fault) {
  const std::string head = "tovrendi: --listen " + text + ": ";
  switch (fault) {
    case LanAddressFault::none: break;
    case LanAddressFault::not_ipv4: return head + "not an IPv4 address (four numbers, as 192.168.1.5)";
    case LanAddressFault::unspecified:
      return head + "means every address of this box, also those the internet reaches; give the LAN's one";
    case LanAddressFault::not_private:
      return head + "not in a private range (10/8, 172.16/12, 192.168/16) or loopback, so the internet could reach it";
  }
  return head + "refused";
}

std::string lan_address_absent(const std::string& text) {
  return "tovrendi: --listen " + text + ": this box has no such address (ip -4 addr lists those it has)";
}

bool parse_dns_config_kind(const std::string& name, DnsConfigKind& kind) {
  if (name == "dnsmasq") {
    kind = DnsConfigKind::dnsmasq;
  } else if (name == "unbound") {
    kind = DnsConfigKind::unbound;
  } else if (name == "adguard") {
    kind = DnsConfigKind::adguard;
  } else if (name == "hosts") {
    kind = DnsConfigKind::hosts;
  } else {
    return false;
  }
  return true;
}

std::string dns_config_lines(DnsConfigKind kind, const ProviderProfile& profile, const std::string& address) {
  std::string out;
  switch (kind) {
    case DnsConfigKind::dnsmasq:
      // local= keeps the names from being forwarded, so their AAAA is
      // answered empty here instead of with the CDN's IPv6 address.
      for (const Text& h : profile.redirected_hosts) out += "address=/" + h + "/" + address + "\nlocal=/" + h + "/\n";
      break;
    case DnsConfigKind::unbound:
      out = "server:\n";
      // A redirect zone answers the name and every name under it from its
      // own data: A with the box, any other type with nothing.
      for (const Text& h : profile.redirected_hosts) {
        out += "    local-zone: \"" + h + ".\" redirect\n    local-data: \"" + h + ". A " + address + "\"\n";
      }
      break;
    case DnsConfigKind::adguard:
      for (const Text& h : profile.redirected_hosts) {
        out += "||" + h + "^$dnsrewrite=NOERROR;A;" + address + "\n||" + h + "^$dnstype=AAAA,dnsrewrite=NOERROR;;\n";
      }
      break;
    case DnsConfigKind::hosts:
      for (const Text& h : profile.redirected_hosts) out += address + " " + h + "\n";
      break;
  }
  return out;
}
