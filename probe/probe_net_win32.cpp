// The Windows network calls: non-blocking Winsock sockets waited on with
// select. Winsock is bound by name at its first call.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "common/system_binding_win32.h"
#include "probe/probe_net.h"

namespace probe_net {

static_assert(sizeof(SOCKET) == sizeof(uintptr_t) && INVALID_SOCKET == SocketPolicy::empty(),
              "a Connection holds a SOCKET as it is");

namespace {

#define WS2(name) SystemFunction<decltype(&::name)> name##_fn{"ws2_32.dll", #name}
WS2(WSAStartup);
WS2(WSAGetLastError);
WS2(socket);
WS2(closesocket);
WS2(ioctlsocket);
WS2(connect);
WS2(select);
WS2(getsockopt);
WS2(send);
WS2(recv);
WS2(inet_pton);
WS2(htons);
#undef WS2

// The calls work whoever calls first: the program starts Winsock at
// start-up, a test or a tool may not have. One more start is harmless and
// is never undone (the process's end does that).
void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup_fn()(MAKEWORD(2, 2), &data);
  });
}

SOCKET sock(const Connection& c) { return static_cast<SOCKET>(c.get()); }

// The one place a Winsock code becomes ours.
NetError net_error_of(int code) {
  switch (code) {
    case 0: return NetError::none;
    case WSAECONNREFUSED: return NetError::refused;
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK: return NetError::timed_out;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET: return NetError::reset;
    default: return NetError::failed;
  }
}

enum class Want { READ, WRITE, CONNECT };
enum class Wait { READY, TIMED_OUT, FAILED, CONNECT_FAILED };

// Waits until s is ready for what is wanted or deadline passes. A connect
// that fails shows in the except set, as Windows reports it.
Wait wait_for(SOCKET s, Want want, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return Wait::TIMED_OUT;
    fd_set ready, except;
    FD_ZERO(&ready);
    FD_ZERO(&except);
    FD_SET(s, &ready);
    FD_SET(s, &except);
    const bool connecting = want == Want::CONNECT;
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    const int n = select_fn()(0, want == Want::READ ? &ready : nullptr, want == Want::READ ? nullptr : &ready,
                              connecting ? &except : nullptr, &tv);
    if (n == SOCKET_ERROR) return Wait::FAILED;
    if (n == 0) continue;  // the clock decides: select may wake a tick early
    // select leaves in each set only the sockets it reports; ours is the only one.
    return connecting && except.fd_count != 0 ? Wait::CONNECT_FAILED : Wait::READY;
  }
}

}  // namespace

int64_t now_ms() { return static_cast<int64_t>(GetTickCount64()); }

bool SocketPolicy::close(Value socket) { return closesocket_fn()(static_cast<SOCKET>(socket)) == 0; }

namespace {

// A wait that did not end ready, as ours.
NetError net_error_of(Wait w) { return w == Wait::TIMED_OUT ? NetError::timed_out : NetError::failed; }

}  // namespace

NetError connect_tcp(const Text& ipv4, uint16_t port, int timeout_ms, Connection& out) {
  out.reset();
  ensure_winsock();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons_fn()(port);
  if (inet_pton_fn()(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return NetError::no_address;
  Connection c(static_cast<uintptr_t>(socket_fn()(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!c.valid()) return NetError::failed;  // INVALID_SOCKET is the empty value
  const SOCKET s = sock(c);
  u_long non_blocking = 1;
  if (ioctlsocket_fn()(s, FIONBIO, &non_blocking) != 0) return NetError::failed;
  const int64_t deadline = now_ms() + timeout_ms;
  if (connect_fn()(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = WSAGetLastError_fn()();
    if (err != WSAEWOULDBLOCK) return net_error_of(err);
    const Wait w = wait_for(s, Want::CONNECT, deadline);
    if (w == Wait::CONNECT_FAILED) {
      int so_error = 0;
      int len = sizeof so_error;
      if (getsockopt_fn()(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
        return NetError::failed;
      }
      return so_error == 0 ? NetError::failed : net_error_of(so_error);
    }
    if (w != Wait::READY) return net_error_of(w);
  }
  out = std::move(c);
  return NetError::none;
}

NetError send_all(Connection& c, std::string_view bytes, int64_t deadline_ms) {
  if (!c.valid()) return NetError::failed;
  const SOCKET s = sock(c);
  size_t done = 0;
  while (done < bytes.size()) {
    // send takes an int: a large buffer goes in pieces.
    const int piece = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20));
    const int n = send_fn()(s, bytes.data() + done, piece, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = n == SOCKET_ERROR ? WSAGetLastError_fn()() : 0;
    if (err != WSAEWOULDBLOCK) return err == 0 ? NetError::failed : net_error_of(err);
    if (const Wait w = wait_for(s, Want::WRITE, deadline_ms); w != Wait::READY) return net_error_of(w);
  }
  return NetError::none;
}

Received recv_some(Connection& c, char* buf, size_t n, int64_t deadline_ms) {
  if (!c.valid()) return {0, NetError::failed};
  const SOCKET s = sock(c);
  const int want = static_cast<int>(std::min<size_t>(n, 1 << 20));
  for (;;) {
    const int r = recv_fn()(s, buf, want, 0);
    if (r > 0) return {static_cast<size_t>(r), NetError::none};
    if (r == 0) return {0, NetError::closed};
    const int err = WSAGetLastError_fn()();
    if (err != WSAEWOULDBLOCK) return {0, net_error_of(err)};
    if (const Wait w = wait_for(s, Want::READ, deadline_ms); w != Wait::READY) return {0, net_error_of(w)};
  }
}

}  // namespace probe_net
