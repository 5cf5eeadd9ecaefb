// Where a provider's host is for the client, the one rule the check and the
// race both follow: the user's own hosts line, else DNS asked directly.
// Never one of the program's own addresses: while it serves, a resolver
// that reads the hosts file (a local dnsmasq, a desktop's stub resolver)
// answers 127.0.0.249 for the handled hosts, and what the program would
// then measure is itself.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "probe/dns_message.h"

namespace probe {

struct AddressRules {
  // Every address the program listens on; 127.0.0.249 counts always.
  std::vector<Text> own;
  // Host → the address DNS gave for it before Start wrote the hosts lines.
  std::map<Text, Text> remembered;
};

bool is_own_address(const AddressRules& rules, std::string_view address);

// The address of the user's own hosts line for `host`: a line, outside a
// comment, whose address is IPv4 and that names `host` exactly as one of
// its host fields. The program's own 127.0.0.249 lines never count. Empty
// when there is none; the first such line wins, as it does for a resolver.
Text user_hosts_address(std::string_view hosts_text, std::string_view host);

enum class AddressFrom { none, literal, hosts_line, dns, remembered };

struct TargetAddress {
  Text address;  // dotted IPv4; empty: none
  AddressFrom from = AddressFrom::none;
  // Without an address: what DNS said (no_address, error or timeout).
  probe_net::DnsOutcome dns = probe_net::DnsOutcome::found;
  // DNS gave one of our own addresses: the resolver answers from the hosts
  // file. The remembered address stands in, or, with none, it is an error.
  bool resolver_reads_hosts = false;
};

// `host` (a name, or a dotted IPv4 address as a redirect may give) within
// timeout_ms.
TargetAddress find_target_address(std::string_view host, std::string_view hosts_text, const AddressRules& rules,
                                  int timeout_ms);

// The first of DNS's addresses for `host` that is not our own, asked within
// timeout_ms: what Start remembers before it writes its lines. Empty when
// there is none.
Text dns_address_not_own(std::string_view host, const AddressRules& rules, int timeout_ms);

}  // namespace probe
