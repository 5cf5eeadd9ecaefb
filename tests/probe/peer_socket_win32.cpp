// The test's side of a loopback connection on Winsock sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/probe/peer_socket.h"

namespace peer {

namespace {

// INVALID_SOCKET is all ones as well, so a failed socket or accept turns into kNoSocket and the
// Socket made from it is not valid.
SOCKET sock_of(RawSocket s) { return static_cast<SOCKET>(s); }

// The peer may be made before any call under test has started Winsock.
void ensure_winsock() {
  // A function's static is initialised once, even with several threads calling, so later listeners
  // skip the startup.
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

}  // namespace

Socket::Socket(RawSocket s) : s_(s) {
  if (!valid()) return;
  // Winsock takes this time-out as a DWORD of milliseconds, not as the timeval that POSIX uses.
  DWORD ten = 10000;
  setsockopt(sock_of(s_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ten), sizeof ten);
}

bool Socket::send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Winsock's length is an int, so each call is offered at most 1 MiB: a 4 MiB string takes at
    // least four passes.
    const int piece = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20));
    const int n = ::send(sock_of(s_), bytes.data() + done, piece, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long Socket::recv(char* buf, size_t n) {
  // A read is capped at 1 MiB whatever n is, which keeps the length within an int. An error and a
  // time-out both come back as -1.
  return ::recv(sock_of(s_), buf, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
}

void Socket::close() {
  if (valid()) closesocket(sock_of(s_));
  s_ = kNoSocket;
}

Listener::Listener(int backlog) {
  // This must come before the socket call, which fails until Winsock is started. closed_port gets
  // its startup here too, since it makes a Listener.
  ensure_winsock();
  sock_ = Socket(static_cast<RawSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(sock_of(sock_.get()), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(sock_of(sock_.get()), backlog), 0);
  int len = sizeof a;
  getsockname(sock_of(sock_.get()), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Socket Listener::accept() { return Socket(static_cast<RawSocket>(::accept(sock_of(sock_.get()), nullptr, nullptr))); }

uint16_t closed_port() { return Listener().port(); }

bool wait_readable(RawSocket s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock_of(s), &readable);
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &t) == 1;
}

bool writable_now(RawSocket s) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(sock_of(s), &writable);
  // A zero time makes select answer at once; a null pointer in its place would wait without limit.
  timeval now{0, 0};
  return select(0, nullptr, &writable, nullptr, &now) == 1;
}

bool set_send_buffer(RawSocket s, int bytes) {
  return setsockopt(sock_of(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

namespace {

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not, so finding it tells the
  // two apart.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

// Under Wine the listener is a Linux socket, and Linux drops the connect.
bool full_backlog_drops_connects() { return under_wine(); }

bool reset_may_read_as_close() { return under_wine(); }

}  // namespace peer
