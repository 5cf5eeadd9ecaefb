// The network calls the provider check and the race make, one file per
// platform (probe_net_posix.cpp, probe_net_win32.cpp). Every call blocks and
// is bounded by its own time-out or deadline, so a caller on its own thread
// knows when it will be back. Each platform file turns the system's error
// codes into NetError in one place; nobody above sees an errno or a WSA code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/unique_handle.h"

namespace probe_net {

// Why a call did not do what it was asked.
enum class NetError {
  none,
  no_address,  // no dotted IPv4 address to connect to
  refused,     // the peer said no to the connect
  timed_out,   // the deadline or the time-out came first
  closed,      // the peer ended its side in order: nothing more will come
  reset,       // the peer reset the connection
  failed,      // anything else
};
// Milliseconds from a monotonic clock.
int64_t now_ms();

// The platform's socket (a descriptor natively, a SOCKET on Windows) as a
// pointer-sized value; closed by the platform file's close.
struct SocketPolicy {
  using Value = uintptr_t;
  static constexpr Value empty() { return ~uintptr_t{0}; }
  static bool close(Value socket);
};
// One TCP connection, closed when it goes.
using Connection = UniqueHandle<SocketPolicy>;

// Connects to ipv4:port within timeout_ms: none with the connection in out,
// else refused, timed_out, no_address (ipv4 is no dotted IPv4 address) or
// failed.
NetError connect_tcp(const Text& ipv4, uint16_t port, int timeout_ms, Connection& out);

// Sends all bytes before deadline (a now_ms() value): none, timed_out,
// reset or failed.
NetError send_all(Connection& c, std::string_view bytes, int64_t deadline_ms);

// What one receive gave: bytes > 0 with none, or no bytes and why (closed
// when the peer ended in order).
struct Received {
  size_t bytes = 0;
  NetError error = NetError::none;
};
// Reads up to n bytes, waiting until deadline when nothing has come yet;
// what has arrived is given even after the deadline.
Received recv_some(Connection& c, char* buf, size_t n, int64_t deadline_ms);

}  // namespace probe_net
