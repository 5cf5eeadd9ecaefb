// The two commands of a box that serves the whole home: --lan serves the
// LAN on one of the box's own addresses and edits no hosts file; the LAN's
// DNS server, given the lines --dns-config prints, points the provider's
// hosts at that address.
#pragma once

#include <cstdint>

#include "app/console/console_log.h"
#include "app/console/console_options.h"

// Serves until SIGTERM, SIGHUP (0) or SIGINT (130); an address that is not
// the box's own private or loopback one is refused in one line (2), a
// server that cannot listen is said so (4). No lock, no journal, no guard.
int run_lan(const ConsoleOptions& options, const ServiceLog& log);

// Prints the lines (0), or refuses the kind or the address in one line (2).
int print_dns_config(const ConsoleOptions& options, const ServiceLog& log);

// True when one of this box's interfaces has the IPv4 address (host byte
// order).
bool box_has_ipv4(uint32_t address);
