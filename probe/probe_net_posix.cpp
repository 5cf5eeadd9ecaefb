// The native network calls: non-blocking sockets waited on with poll.
#include "probe/probe_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

namespace probe_net {

namespace {

// The one place an errno becomes ours.
NetError net_error_of(int code) {
  switch (code) {
    case 0: return NetError::none;
    case ECONNREFUSED: return NetError::refused;
    case ETIMEDOUT:
    case EAGAIN: return NetError::timed_out;
    case ECONNRESET:
    case EPIPE: return NetError::reset;
    default: return NetError::failed;
  }
}

}  // namespace

int64_t now_ms() {
  using namespace std::chrono;
  // The steady clock ignores changes to the wall clock, so a deadline computed from it stays
  // right. Compare the value only with other now_ms() values.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SocketPolicy::close(Value socket) { return ::close(static_cast<int>(socket)) == 0; }

namespace {

// Waits for events on fd until deadline: none when ready, timed_out, or
// failed.
NetError wait_for(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return NetError::timed_out;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return NetError::none;
    if (r == 0) return NetError::timed_out;
    if (errno != EINTR) return NetError::failed;
  }
}

int fd_of(const Connection& c) { return static_cast<int>(c.get()); }

}  // namespace

NetError connect_tcp(const Text& ipv4, uint16_t port, int timeout_ms, Connection& out) {
  out.reset();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return NetError::no_address;
  Connection c(static_cast<uintptr_t>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  if (!c.valid()) return NetError::failed;  // socket's -1 is the empty value
  const int fd = fd_of(c);
  const int64_t deadline = now_ms() + timeout_ms;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return net_error_of(errno);
    if (const NetError w = wait_for(fd, POLLOUT, deadline); w != NetError::none) return w;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return NetError::failed;
    if (err != 0) return net_error_of(err);
  }
  out = std::move(c);
  return NetError::none;
}

NetError send_all(Connection& c, std::string_view bytes, int64_t deadline_ms) {
  if (!c.valid()) return NetError::failed;
  const int fd = fd_of(c);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const NetError w = wait_for(fd, POLLOUT, deadline_ms); w != NetError::none) return w;
      continue;
    }
    return n < 0 ? net_error_of(errno) : NetError::failed;
  }
  return NetError::none;
}

Received recv_some(Connection& c, char* buf, size_t n, int64_t deadline_ms) {
  if (!c.valid()) return {0, NetError::failed};
  const int fd = fd_of(c);
  for (;;) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) return {static_cast<size_t>(r), NetError::none};
    if (r == 0) return {0, NetError::closed};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, net_error_of(errno)};
    if (const NetError w = wait_for(fd, POLLIN, deadline_ms); w != NetError::none) return {0, w};
  }
}

}  // namespace probe_net
