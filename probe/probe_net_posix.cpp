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

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void Connection::reset(uintptr_t socket) {
  const uintptr_t old = socket_;
  socket_ = socket;
  if (old != kNoSocket) ::close(static_cast<int>(old));
}

namespace {

// Waits for events on fd until deadline: 1 ready, 0 time-out, -1 error.
int wait_for(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

NetError connect_tcp(const Text& ipv4, uint16_t port, int timeout_ms, Connection& out) {
  out.reset();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return NetError::no_address;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NetError::failed;
  Connection c(static_cast<uintptr_t>(fd));
  const int64_t deadline = now_ms() + timeout_ms;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED) return NetError::refused;
    if (errno != EINPROGRESS) return NetError::failed;
    const int w = wait_for(fd, POLLOUT, deadline);
    if (w == 0) return NetError::timeout;
    if (w < 0) return NetError::failed;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return NetError::failed;
    if (err == ECONNREFUSED) return NetError::refused;
    if (err == ETIMEDOUT) return NetError::timeout;
    if (err != 0) return NetError::failed;
  }
  out = std::move(c);
  return NetError::none;
}

bool send_all(Connection& c, std::string_view bytes, int64_t deadline_ms) {
  if (!c.valid()) return false;
  const int fd = static_cast<int>(c.get());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd, POLLOUT, deadline_ms) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

long recv_some(Connection& c, char* buf, size_t n, int64_t deadline_ms) {
  if (!c.valid()) return -2;
  const int fd = static_cast<int>(c.get());
  for (;;) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    const int w = wait_for(fd, POLLIN, deadline_ms);
    if (w == 0) return -1;
    if (w < 0) return -2;
  }
}

}  // namespace probe_net
