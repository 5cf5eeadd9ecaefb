// The network calls the provider check and the race make, one file per
// platform (probe_net_posix.cpp, probe_net_win32.cpp). Every call blocks and
// is bounded by its own time-out or deadline, so a caller on its own thread
// knows when it will be back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace probe_net {

enum class NetError { none, no_address, refused, timeout, failed };

// Milliseconds from a monotonic clock.
int64_t now_ms();

// One TCP connection, closed by its destructor. The value is the platform's
// socket (a descriptor natively, a SOCKET on Windows); kNoSocket is empty.
class Connection {
 public:
  static constexpr uintptr_t kNoSocket = ~uintptr_t{0};

  Connection() = default;
  explicit Connection(uintptr_t socket) : socket_(socket) {}
  ~Connection() { reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept : socket_(other.release()) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  bool valid() const { return socket_ != kNoSocket; }
  uintptr_t get() const { return socket_; }
  uintptr_t release() {
    const uintptr_t s = socket_;
    socket_ = kNoSocket;
    return s;
  }
  // Closes what is held (if anything) and holds `socket`.
  void reset(uintptr_t socket = kNoSocket);

 private:
  uintptr_t socket_ = kNoSocket;
};

// Connects to ipv4:port within timeout_ms; NONE with the connection in out,
// or why not (REFUSED: the peer said no; TIMEOUT: no answer in time;
// NO_ADDRESS: ipv4 is no dotted IPv4 address; FAILED: anything else).
NetError connect_tcp(const Text& ipv4, uint16_t port, int timeout_ms, Connection& out);

// Sends all bytes before deadline (a now_ms() value); false on error or time-out.
bool send_all(Connection& c, std::string_view bytes, int64_t deadline_ms);

// Reads up to n bytes before deadline: >0 bytes read, 0 the peer closed,
// -1 time-out, -2 error.
long recv_some(Connection& c, char* buf, size_t n, int64_t deadline_ms);

}  // namespace probe_net
