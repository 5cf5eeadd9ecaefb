// A Start whose server could not listen: the fixed error box, with one more
// line that says what happened, as far as the system lets us know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

enum class StartCause { unknown, permission, address_in_use, address_not_available, other };

// The cause a server start error (CompletionPortServer::start_error) names;
// unknown for 0.
StartCause start_cause(uint32_t error_code);

// Who listens on an address and port.
struct PortHolder {
  uint32_t pid = 0;  // 0: someone, but we may not see who
  Text name;         // the process's name; empty when unknown
};

// What the platform knows, for the text below.
struct StartFailureFacts {
  uint32_t error_code = 0;
  Text address;  // "127.0.0.249"
  int32_t port = 80;
  std::optional<PortHolder> holder;  // looked up for address_in_use only
  Text system_text;                  // the system's text of error_code
};

// The box's text: the fixed line with the real port, then the cause's line
// (none when the error is unknown).
Text start_failure_text(const StartFailureFacts& facts);

// Looks up what it needs for `error_code` and shows the "error!" box, then
// tells the observer.
void report_start_failure(uint32_t error_code, const Text& address, int32_t port);

// Told after each failed Start's box (the native front end ends a run
// without a terminal then). Empty: nobody.
void set_start_failure_observer(void (*observer)());

// --- platform half (start_failure_win32.cpp / start_failure_posix.cpp) -----

// The process listening on `address` (IPv4, network byte order) and `port`
// (host order), a wildcard listener included; nullopt when the system lists
// none.
std::optional<PortHolder> find_port_holder(uint32_t address, uint16_t port);
// The name a process runs under ("nginx", "httpd.exe"); on Windows PID 4 is
// named as the system's HTTP service. Empty when it cannot be read.
Text process_name_of(uint32_t pid);
// How one gets the right to listen there ("需要以管理员身份运行", ...).
Text needed_rights_text();

#ifndef _WIN32
// A listening socket in /proc/net/tcp or tcp6.
struct ListeningSocket {
  uint32_t address = 0;  // IPv4 in network byte order; 0 for a wildcard (also [::])
  uint16_t port = 0;
  unsigned long long inode = 0;
  bool operator==(const ListeningSocket&) const = default;
};
// The listening IPv4 sockets (and the IPv6 ones that take IPv4 too: [::] and
// ::ffff:a.b.c.d) in the text of /proc/net/tcp (`v6` false) or tcp6.
std::vector<ListeningSocket> parse_listening_sockets(const std::string& text, bool v6);
#endif
