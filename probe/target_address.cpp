#include "probe/target_address.h"

#include <algorithm>

#include "common/ipv4.h"
#include "common/own_address.h"
#include "probe/resolver.h"

namespace probe {

using probe_net::DnsOutcome;

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool is_own_address(const AddressRules& rules, std::string_view address) {
  return address == OWN_ADDRESS || std::find(rules.own.begin(), rules.own.end(), address) != rules.own.end();
}

Text user_hosts_address(std::string_view text, std::string_view host) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    line = line.substr(0, line.find('#'));
    const auto fields = fields_of(line);
    if (fields.size() < 2 || fields[0] == OWN_ADDRESS || !is_ipv4(fields[0])) continue;
    if (std::find(fields.begin() + 1, fields.end(), host) != fields.end()) return Text(fields[0]);
  }
  return {};
}

TargetAddress find_target_address(std::string_view host, std::string_view hosts_text, const AddressRules& rules,
                                  int timeout_ms) {
  TargetAddress t;
  if (is_ipv4(host)) {
    if (is_own_address(rules, host)) {
      t.dns = DnsOutcome::error;
    } else {
      t.address = Text(host);
      t.from = AddressFrom::literal;
    }
    return t;
  }
  t.address = user_hosts_address(hosts_text, host);
  if (!t.address.empty() && !is_own_address(rules, t.address)) {
    t.from = AddressFrom::hosts_line;
    return t;
  }
  t.address.clear();
  const probe_net::DnsAnswer answer = probe_net::resolve_direct(Text(host), timeout_ms);
  if (answer.outcome != DnsOutcome::found) {
    t.dns = answer.outcome;
    return t;
  }
  for (const Text& a : answer.addresses) {
    if (is_own_address(rules, a)) {
      t.resolver_reads_hosts = true;
    } else {
      t.address = a;
      t.from = AddressFrom::dns;
      return t;
    }
  }
  // Only our own addresses came back: the resolver read the hosts file.
  const auto it = rules.remembered.find(Text(host));
  if (it != rules.remembered.end() && !it->second.empty()) {
    t.address = it->second;
    t.from = AddressFrom::remembered;
  } else {
    t.dns = DnsOutcome::error;
  }
  return t;
}

Text dns_address_not_own(std::string_view host, const AddressRules& rules, int timeout_ms) {
  const probe_net::DnsAnswer answer = probe_net::resolve_direct(Text(host), timeout_ms);
  for (const Text& a : answer.addresses) {
    if (!is_own_address(rules, a)) return a;
  }
  return {};
}

}  // namespace probe
