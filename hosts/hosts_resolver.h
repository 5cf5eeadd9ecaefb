// The system resolver as the hosts editor meets it, one implementation per
// platform (hosts_resolver_win32.cpp, hosts_resolver_posix.cpp): the cache
// flushed after a write, and whether a redirected host now resolves to us.
#pragma once

#include "common/text.h"

// Flushes the resolver cache. Windows: DnsFlushResolverCache, and when that
// fails, ipconfig.exe /flushdns started hidden, not waited for. POSIX:
// `resolvectl flush-caches` when it exists. Failures are not reported.
void flush_dns_cache();

// Whether the system's resolver (getaddrinfo, IPv4) gives 127.0.0.249 as
// the first address of `host`.
bool resolves_to_loopback(const Text& host);
// Whether the system's resolver reads the hosts file at `path`, which
// hosts_file_path(given) gave: only the platform's own (a file given
// elsewhere natively is read by nobody).
bool resolver_reads(const Text& path, const Text& given);
