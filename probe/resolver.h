// DNS asked directly for a host's IPv4 addresses: never the hosts file
// (while serving, it points the handled hosts at us), never a cache. The
// one way the check and the race turn a name into an address; one file per
// platform (resolver_posix.cpp, resolver_win32.cpp).
#pragma once

#include "common/text.h"
#include "probe/dns_message.h"

namespace probe_net {

// Back within timeout_ms whatever the server does (silence, an answer over
// TCP that never comes, a broken or hostile message): found with the
// addresses, or what DNS said instead.
DnsAnswer resolve_direct(const Text& host, int timeout_ms);

}  // namespace probe_net
