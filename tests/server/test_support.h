// What the server tests share: a blocking loopback client for both
// platforms, and a recorder that checks each connection's events as they
// arrive.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/completion_port_server.h"
#include "server/completion_port_testing.h"
#include "server/server_slots.h"

// The tests look into the slots the server keeps.
using server_internal::slot_at;

namespace tc {

#ifdef _WIN32
using sock_t = SOCKET;
inline constexpr sock_t NO_SOCKET = INVALID_SOCKET;
inline void close_raw(sock_t s) { closesocket(s); }
#else
using sock_t = int;
inline constexpr sock_t NO_SOCKET = -1;
inline void close_raw(sock_t s) { ::close(s); }
#endif

inline void init() {
#ifdef _WIN32
  static bool done = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)done;
#endif
}

#ifdef _WIN32
// Known before any check: some properties of the real port cannot be shown
// under Wine, and their tests say so by skipping.
inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

// Waits until a socket of this process (a value the server or the port
// reports) has something to read; false when nothing comes in time.
inline bool wait_readable(int32_t socket_value, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<sock_t>(socket_value), &set);
  timeval t{ms / 1000, (ms % 1000) * 1000};
  return ::select(static_cast<int>(socket_value) + 1, &set, nullptr, nullptr, &t) == 1;
}

inline void set_timeout(sock_t s, int ms) {
#ifdef _WIN32
  DWORD t = static_cast<DWORD>(ms);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
#else
  timeval t{ms / 1000, (ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
#endif
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7f000001);
  return a;
}

inline sock_t connect_to(uint16_t port, int rcvbuf = 0) {
  init();
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == NO_SOCKET) return s;
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close_raw(s);
    return NO_SOCKET;
  }
  set_timeout(s, 5000);
  return s;
}

inline uint16_t local_port_of(sock_t s) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool send_all(sock_t s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = ::send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Up to `n` bytes, fewer when the peer closes or nothing comes in time.
inline std::string recv_exact(sock_t s, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    int got = ::recv(s, buf, static_cast<int>(want), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True when the peer closes (or resets) before the time-out; what it sent
// before is read and dropped.
inline bool peer_closed(sock_t s) {
  char buf[4096];
  for (;;) {
    int n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return true;
#ifdef _WIN32
    return WSAGetLastError() != WSAETIMEDOUT;
#else
    return errno != EAGAIN && errno != EWOULDBLOCK;
#endif
  }
}

inline void close_graceful(sock_t s) {
#ifdef _WIN32
  shutdown(s, SD_SEND);
#else
  shutdown(s, SHUT_WR);
#endif
  close_raw(s);
}

// Sends RST instead of FIN.
inline void close_reset(sock_t s) {
  linger l{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close_raw(s);
}

// A socket value the server reports (ClientInfo.socket) is a socket of this
// process, so the test may set its options.
inline void set_send_buffer(int32_t server_socket, int bytes) {
  setsockopt(static_cast<sock_t>(server_socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
}

inline sock_t listen_on_loopback(uint16_t* port) {
  init();
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 16);
  *port = local_port_of(s);
  return s;
}

}  // namespace tc

// Records every event and checks the order per connection as it happens:
// connected, data..., closed; or closed alone for an accept that failed.
struct Recorder {
  struct Connection {
    std::vector<int32_t> events;
    std::string data;
    size_t largest_chunk = 0;
    ClientInfo info;
  };

  std::mutex m;
  std::condition_variable cv;
  std::map<ConnectionHandle, size_t> open;  // handle -> index in log
  std::vector<Connection> log;
  std::vector<std::string> problems;
  int connected = 0;
  int closed = 0;
  int closed_alone = 0;
  std::atomic<bool> stopped{false};
  bool keep_data = true;  // load tests count events without keeping the bytes
  int events_after_stop = 0;

  void record(CompletionPortServer* server, int32_t event, ConnectionHandle c, int32_t bytes) {
    std::lock_guard<std::mutex> lock(m);
    if (stopped) ++events_after_stop;
    auto it = open.find(c);
    if (event == EVENT_CONNECTED) {
      if (it != open.end()) problems.push_back("connected twice");
      if (bytes != 0) problems.push_back("connected with bytes");
      log.emplace_back();
      log.back().events.push_back(event);
      log.back().info = server->get_client_info(c);
      open[c] = log.size() - 1;
      ++connected;
    } else if (event == EVENT_DATA) {
      if (it == open.end()) {
        problems.push_back("data before connected");
      } else {
        Connection& conn = log[it->second];
        conn.events.push_back(event);
        if (bytes < 1 || bytes > 4096) problems.push_back("data size " + std::to_string(bytes));
        if (keep_data) conn.data += server->read_received(c, bytes);
        if (static_cast<size_t>(bytes) > conn.largest_chunk) conn.largest_chunk = static_cast<size_t>(bytes);
      }
    } else if (event == EVENT_CLOSED) {
      if (bytes != 0) problems.push_back("closed with bytes");
      if (it == open.end()) {
        ++closed_alone;
      } else {
        log[it->second].events.push_back(event);
        open.erase(it);
        ++closed;
      }
    } else {
      problems.push_back("unknown event");
    }
    cv.notify_all();
  }

  // Polls too: some predicates look at counters the callbacks set after
  // recording.
  template <typename Pred>
  bool wait_for(Pred pred, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }

  // The log entry of the connection whose peer port is `port`.
  Connection* by_peer_port(uint16_t port) {
    std::string suffix = ":" + std::to_string(port);
    for (auto& c : log) {
      if (c.info.text.size() > suffix.size() &&
          c.info.text.compare(c.info.text.size() - suffix.size(), suffix.size(), suffix) == 0)
        return &c;
    }
    return nullptr;
  }
};

// The callback has no context argument: tests reach their recorder and
// server object through these.
inline Recorder* rec = nullptr;
inline CompletionPortServer* server = nullptr;

inline void record_only(int32_t event, ConnectionHandle c, int32_t bytes) { rec->record(server, event, c, bytes); }

inline void echo(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event == EVENT_DATA) server->send(c, server->read_received(c, bytes));
}

// Fresh global state per test, as a program run has.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global_init();
    network_startup();
    rec = new Recorder;
    server = new CompletionPortServer;
  }
  void TearDown() override {
    delete server;  // stops it
    server = nullptr;
    global_cleanup();
    delete rec;
    rec = nullptr;
  }

  // Starts `s` on an ephemeral loopback port; returns the port, 0 on failure.
  static uint16_t start_on_loopback(CompletionPortServer& s, ServerEventCallback cb, int32_t accepts = 0) {
    if (!s.start("127.0.0.1", true, 0, cb, accepts, 0)) return 0;
    return cport::local_port(slot_at(s.slot).listen_socket);
  }
};
