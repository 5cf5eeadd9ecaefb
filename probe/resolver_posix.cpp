// The native resolver: the system's configuration (resolv.conf, through the
// resolver library's res_ninit: its servers, time-out, attempts and use-vc),
// but the exchange is ours, on non-blocking sockets waited on with poll, so
// that every step, the TCP fall-back included, ends at the caller's
// deadline. The library's own res_nquery reads a TCP answer with no
// time-out at all, and a server that accepts and says nothing holds it for
// good. uses the glibc resolver state's IPv6 server list (_u._ext).
#include "probe/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/unique_fd.h"
#include "probe/probe_net.h"

namespace probe_net {

namespace {

constexpr size_t MAX_UDP_ANSWER = 4096;  // what we offer to read; a bigger answer says so (truncated)

struct Server {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

struct Config {
  std::vector<Server> servers;
  int try_ms = 5000;  // the configured time-out of one try
  int attempts = 2;
  bool tcp_first = false;
};

Config read_config() {
  Config c;
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  // res_ninit fills in the library's defaults (one server on the loopback)
  // when the file names none; a failure leaves us with those too.
  const bool ok = res_ninit(&state) == 0;
  if (ok) {
    for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
      Server s;
      if (state._u._ext.nsaddrs[i] && state._u._ext.nsaddrs[i]->sin6_family == AF_INET6) {
        std::memcpy(&s.addr, state._u._ext.nsaddrs[i], sizeof(sockaddr_in6));
        s.len = sizeof(sockaddr_in6);
      } else if (state.nsaddr_list[i].sin_family == AF_INET) {
        std::memcpy(&s.addr, &state.nsaddr_list[i], sizeof(sockaddr_in));
        s.len = sizeof(sockaddr_in);
      } else {
        continue;
      }
      c.servers.push_back(s);
    }
    c.try_ms = std::max(1, state.retrans) * 1000;
    c.attempts = std::max(1, state.retry);
    c.tcp_first = (state.options & RES_USEVC) != 0;
    res_nclose(&state);
  }
  if (c.servers.empty()) {
    Server s;
    auto* in = reinterpret_cast<sockaddr_in*>(&s.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.len = sizeof(sockaddr_in);
    c.servers.push_back(s);
  }
  return c;
}

uint16_t fresh_id() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// Waits for `events` on fd until deadline: true when ready.
bool ready(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// What one exchange with one server gave.
struct Exchange {
  DnsRead read;
  bool answered = false;  // false: no answer in time
};

Exchange failed_exchange() {
  Exchange e;
  e.answered = true;
  e.read.answer.outcome = DnsOutcome::error;
  return e;
}

Exchange over_udp(const Server& s, const Bytes& query, std::string_view host, uint16_t id, int64_t deadline) {
  UniqueFd fd(::socket(s.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Connected: the kernel drops datagrams from anyone but the server.
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&s.addr), s.len) != 0 ||
      ::send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
    return failed_exchange();
  }
  char buf[MAX_UDP_ANSWER];
  while (ready(fd.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed_exchange();  // refused: nothing listens there
    }
    Exchange e;
    e.read = read_dns_answer(std::string_view(buf, static_cast<size_t>(n)), host, id);
    if (e.read.foreign) continue;  // a late answer to an earlier try, or noise
    e.answered = true;
    return e;
  }
  return {};
}

// Reads exactly n bytes before deadline; false on a close, an error or time.
bool read_exactly(int fd, char* out, size_t n, int64_t deadline) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !ready(fd, POLLIN, deadline)) return false;
  }
  return true;
}

Exchange over_tcp(const Server& s, const Bytes& query, std::string_view host, uint16_t id, int64_t deadline) {
  UniqueFd fd(::socket(s.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed_exchange();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&s.addr), s.len) != 0) {
    if (errno != EINPROGRESS) return failed_exchange();
    if (!ready(fd.get(), POLLOUT, deadline)) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return failed_exchange();
  }
  Bytes framed;
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xff);
  framed += query;
  size_t sent = 0;
  while (sent < framed.size()) {
    const ssize_t n = ::send(fd.get(), framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!ready(fd.get(), POLLOUT, deadline)) return {};
    } else if (n < 0 && errno != EINTR) {
      return failed_exchange();
    }
  }
  // A two-byte length, then the message: 64 KiB at most, all of it read.
  unsigned char prefix[2];
  if (!read_exactly(fd.get(), reinterpret_cast<char*>(prefix), 2, deadline)) {
    return now_ms() >= deadline ? Exchange{} : failed_exchange();
  }
  Bytes message(static_cast<size_t>(prefix[0]) << 8 | prefix[1], '\0');
  if (!read_exactly(fd.get(), message.data(), message.size(), deadline)) {
    return now_ms() >= deadline ? Exchange{} : failed_exchange();
  }
  Exchange e;
  e.answered = true;
  e.read = read_dns_answer(message, host, id);
  // Over TCP nothing else may come first, and nothing is cut any more.
  if (e.read.foreign || e.read.truncated) e.read.answer.outcome = DnsOutcome::error;
  return e;
}

}  // namespace

DnsAnswer resolve_direct(const Text& host, int timeout_ms) {
  DnsAnswer out;
  const uint16_t id = fresh_id();
  const Bytes query = dns_query_a(host, id);
  if (query.empty() || timeout_ms <= 0) {
    out.outcome = query.empty() ? DnsOutcome::error : DnsOutcome::timeout;
    return out;
  }
  const int64_t deadline = now_ms() + timeout_ms;
  const Config config = read_config();
  // Each server in turn, as the library does, for the configured attempts;
  // each try waits its configured time, but never past what the caller gave
  // the whole: a share of what is left, so that a silent first server
  // leaves the others their turn.
  const int tries = config.attempts * static_cast<int>(config.servers.size());
  bool failure_seen = false;
  for (int t = 0; t < tries; ++t) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    const int64_t share = std::max<int64_t>(left / (tries - t), std::min<int64_t>(left, 200));
    const int64_t try_deadline = now_ms() + std::min<int64_t>(config.try_ms, share);
    const Server& s = config.servers[static_cast<size_t>(t) % config.servers.size()];
    Exchange e = config.tcp_first ? over_tcp(s, query, host, id, try_deadline) : over_udp(s, query, host, id, try_deadline);
    // A truncated answer is asked again over TCP, with the rest of the time.
    if (e.answered && e.read.truncated) e = over_tcp(s, query, host, id, deadline);
    if (!e.answered) continue;
    if (e.read.answer.outcome == DnsOutcome::found || e.read.answer.outcome == DnsOutcome::no_address) {
      return e.read.answer;
    }
    failure_seen = true;  // the next server may know better, as the library would ask it
  }
  out.outcome = failure_seen ? DnsOutcome::error : DnsOutcome::timeout;
  return out;
}

}  // namespace probe_net
