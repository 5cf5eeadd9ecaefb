// The test's own side of a loopback connection, the same calls on both
// platforms (peer_socket_posix.cpp, peer_socket_win32.cpp): plain blocking
// sockets, so that what the calls under test see comes from a peer that
// shares none of their code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace peer {

// A socket value as a Connection holds it: a descriptor natively, a SOCKET
// on Windows.
using RawSocket = uintptr_t;
inline constexpr RawSocket kNoSocket = ~RawSocket{0};

// A blocking socket, closed when it goes. Its reads give up after 10 s, so
// a call under test that never answers fails the test instead of hanging it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(RawSocket s);
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = kNoSocket; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      s_ = other.s_;
      other.s_ = kNoSocket;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return s_ != kNoSocket; }
  RawSocket get() const { return s_; }
  // All of bytes; false on error.
  bool send(std::string_view bytes);
  // >0 bytes read, 0 the other side closed, <0 error or the 10 s ran out.
  long recv(char* buf, size_t n);
  void close();

 private:
  RawSocket s_ = kNoSocket;
};

// A listener on 127.0.0.1 with a port of the system's choosing.
class Listener {
 public:
  explicit Listener(int backlog = 8);
  uint16_t port() const { return port_; }
  Socket accept();

 private:
  Socket sock_;
  uint16_t port_ = 0;
};

// A port nobody listens on: one that was bound and let go.
uint16_t closed_port();

// Whether s (a peer's or a Connection's) has something to read, or its
// other side closed or reset it, within timeout_ms.
bool wait_readable(RawSocket s, int timeout_ms);

// Whether s could take more bytes at once: false while its send buffer is
// full.
bool writable_now(RawSocket s);

// Holds s's send buffer at about `bytes` (the system may round it up), so
// that a large send fills it whatever the system would grow it to.
bool set_send_buffer(RawSocket s, int bytes);

// A connect to a listener whose backlog is full goes unanswered where the
// listener is a Linux socket (natively, and under Wine); Windows itself
// refuses it instead.
bool full_backlog_drops_connects();

// Under Wine 8 a reset can read as an orderly close (on these machines it
// did every time); elsewhere a reset is always an error.
bool reset_may_read_as_close();

}  // namespace peer
