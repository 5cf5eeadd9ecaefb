// The test's side of a loopback connection on POSIX sockets.
#include "tests/probe/peer_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace peer {

namespace {

// kNoSocket is all ones, so it narrows to -1, which system calls refuse as a bad descriptor. The
// other way round, a -1 from a failed socket or accept4 widens to kNoSocket, and the Socket made
// from it is not valid.
int fd_of(RawSocket s) { return static_cast<int>(s); }

}  // namespace

Socket::Socket(RawSocket s) : s_(s) {
  if (!valid()) return;
  timeval ten{10, 0};
  ::setsockopt(fd_of(s_), SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
}

bool Socket::send(std::string_view bytes) {
  size_t done = 0;
  // A send may take only part of what it is given, so done marks where the next one starts. Empty
  // bytes return true without touching the socket.
  while (done < bytes.size()) {
    // A peer gone must fail the call, not end the test run with SIGPIPE.
    const ssize_t n = ::send(fd_of(s_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long Socket::recv(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd_of(s_), buf, n, 0);
    // Only an interrupted read is tried again. When the 10 s run out, recv gives -1 with another
    // errno, which goes back to the caller.
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

void Socket::close() {
  if (valid()) ::close(fd_of(s_));
  // Forgetting the descriptor lets the destructor run after an explicit close without closing a
  // number the system may have handed out again.
  s_ = kNoSocket;
}

Listener::Listener(int backlog) {
  sock_ = Socket(static_cast<RawSocket>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, which asks the system to pick a free one; getsockname below reads
  // back which.
  EXPECT_EQ(::bind(fd_of(sock_.get()), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd_of(sock_.get()), backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd_of(sock_.get()), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Socket Listener::accept() {
  return Socket(static_cast<RawSocket>(::accept4(fd_of(sock_.get()), nullptr, nullptr, SOCK_CLOEXEC)));
}

uint16_t closed_port() { return Listener().port(); }

bool wait_readable(RawSocket s, int timeout_ms) {
  pollfd p{fd_of(s), POLLIN, 0};
  // poll reports POLLHUP and POLLERR without being asked, so a closed or reset connection counts
  // as readable too.
  return ::poll(&p, 1, timeout_ms) == 1;
}

bool writable_now(RawSocket s) {
  pollfd p{fd_of(s), POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool set_send_buffer(RawSocket s, int bytes) {
  return ::setsockopt(fd_of(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool full_backlog_drops_connects() { return true; }

bool reset_may_read_as_close() { return false; }

}  // namespace peer
