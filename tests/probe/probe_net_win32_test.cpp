// The Windows network calls against peers on loopback that this test owns:
// each call says why it failed, and none waits past its time-out.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Winsock's old name for a resolver error would shadow our code.
#undef NO_ADDRESS

#include "probe/probe_net.h"

using namespace probe_net;

namespace {

struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
const Winsock winsock;

// A blocking socket of the test's own side, closed when it goes.
struct Peer {
  SOCKET s = INVALID_SOCKET;
  Peer() = default;
  explicit Peer(SOCKET socket) : s(socket) {}
  Peer(Peer&& o) noexcept : s(o.s) { o.s = INVALID_SOCKET; }
  Peer& operator=(Peer&& o) noexcept {
    std::swap(s, o.s);
    return *this;
  }
  ~Peer() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

// A listener on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  Peer sock;
  uint16_t port = 0;
  explicit Listener(int backlog = 8) {
    sock.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(sock.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(sock.s, backlog), 0);
    int len = sizeof a;
    getsockname(sock.s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  Peer accept() { return Peer(::accept(sock.s, nullptr, nullptr)); }
};

// A port nobody listens on: one that was bound and let go.
uint16_t closed_port() {
  Listener l;
  return l.port;
}

// Connected pair: ours through connect_tcp, the peer's from accept.
struct Pair {
  Listener listener;
  Connection ours;
  Peer theirs;
  Pair() {
    EXPECT_EQ(connect_tcp("127.0.0.1", listener.port, 2000, ours), NetError::NONE);
    theirs = listener.accept();
  }
};

bool under_wine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace

TEST(ProbeNetWin32, ConnectErrorsSayWhy) {
  struct Case {
    const char* name;
    std::string address;
    uint16_t port;
    NetError expected;
  } cases[] = {
      {"nobody listens", "127.0.0.1", closed_port(), NetError::REFUSED},
      {"a name, not an address", "not-an-address", 80, NetError::NO_ADDRESS},
      {"empty", "", 80, NetError::NO_ADDRESS},
      {"three parts", "127.0.1", 80, NetError::NO_ADDRESS},
      {"a part over 255", "127.0.0.256", 80, NetError::NO_ADDRESS},
  };
  for (const auto& c : cases) {
    Connection conn;
    EXPECT_EQ(connect_tcp(c.address, c.port, 2000, conn), c.expected) << c.name;
    EXPECT_FALSE(conn.valid()) << c.name;
  }
}

TEST(ProbeNetWin32, ConnectTimesOutWhenNobodyAnswers) {
  // The peer is a Linux socket under Wine: once its backlog is full, a new
  // connect gets no answer at all. Windows itself would refuse it instead.
  if (!under_wine()) GTEST_SKIP() << "a full backlog drops a connect only where the peer is a Linux socket";
  Listener l(0);
  std::vector<Connection> held;
  const int TIMEOUT_MS = 300;
  for (int i = 0; i < 16; ++i) {
    Connection c;
    const int64_t start = now_ms();
    const NetError e = connect_tcp("127.0.0.1", l.port, TIMEOUT_MS, c);
    const int64_t took = now_ms() - start;
    if (e == NetError::NONE) {
      held.push_back(std::move(c));
      continue;
    }
    EXPECT_EQ(e, NetError::TIMEOUT);
    EXPECT_FALSE(c.valid());
    EXPECT_GE(took, TIMEOUT_MS - 20);
    EXPECT_LT(took, TIMEOUT_MS + 1500);
    return;
  }
  FAIL() << "every connect was taken: the backlog never filled";
}

TEST(ProbeNetWin32, RoundTripAndPeerClose) {
  Pair p;
  ASSERT_TRUE(p.ours.valid());
  // Larger than a socket buffer, so send_all must wait for the reader.
  const std::string big(4 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    int n;
    while (got.size() < big.size() && (n = recv(p.theirs.s, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    send(p.theirs.s, "answer", 6, 0);
    Peer gone = std::move(p.theirs);
  });
  EXPECT_TRUE(send_all(p.ours, big, now_ms() + 10000));
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  char buf[4];
  std::string answer;
  long n;
  while ((n = recv_some(p.ours, buf, sizeof buf, now_ms() + 5000)) > 0) answer.append(buf, size_t(n));
  EXPECT_EQ(n, 0) << "the peer closed";
  EXPECT_EQ(answer, "answer");
}

TEST(ProbeNetWin32, ReceiveGivesWhatCameWithoutWaitingForMore) {
  // A slow server: each piece comes only after the last one was read, so a
  // receive that waited to fill its buffer would run into its deadline.
  Pair p;
  std::mutex m;
  std::condition_variable cv;
  int pieces_read = 0;
  std::thread server([&] {
    for (int i = 0; i < 3; ++i) {
      send(p.theirs.s, "ab", 2, 0);
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return pieces_read > i; });
    }
    Peer gone = std::move(p.theirs);
  });
  char buf[1024];
  const int64_t start = now_ms();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, start + 20000), 2) << "piece " << i;
    std::lock_guard<std::mutex> lock(m);
    ++pieces_read;
    cv.notify_all();
  }
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, start + 20000), 0);
  EXPECT_LT(now_ms() - start, 10000);
  server.join();
}

TEST(ProbeNetWin32, ReceiveTimesOutAtItsDeadline) {
  Pair p;
  char buf[16];
  const int64_t start = now_ms();
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, start + 200), -1);
  const int64_t took = now_ms() - start;
  EXPECT_GE(took, 180);
  EXPECT_LT(took, 2000);
  // A deadline already passed does not wait at all.
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, now_ms() - 1), -1);
  // What has arrived is still given after the deadline.
  send(p.theirs.s, "z", 1, 0);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(p.ours.get()), &readable);
  timeval five{5, 0};
  ASSERT_EQ(select(0, &readable, nullptr, nullptr, &five), 1);
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, now_ms() - 1), 1);
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, now_ms() - 1), -1) << "nothing more came";
}

TEST(ProbeNetWin32, ReceiveAfterAResetEndsAtOnce) {
  // Windows reports the reset as an error; Wine 8 as an error or as a
  // close, depending on when the reset reaches it.
  const bool close_will_do = under_wine();
  Pair p;
  // A peer that closes with our bytes unread resets the connection (a zero
  // linger would say the same on Windows, but Wine closes that one softly).
  ASSERT_TRUE(send_all(p.ours, "unread", now_ms() + 2000));
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(p.theirs.s, &readable);
  timeval five{5, 0};
  ASSERT_EQ(select(0, &readable, nullptr, nullptr, &five), 1);
  { Peer gone = std::move(p.theirs); }
  char buf[16];
  const int64_t start = now_ms();
  const long n = recv_some(p.ours, buf, sizeof buf, start + 5000);
  if (close_will_do && n == 0) {
    SUCCEED() << "Wine read the reset as a close";
  } else {
    EXPECT_EQ(n, -2);
  }
  EXPECT_LT(now_ms() - start, 4000) << "the reset, not the deadline, ended it";
}

TEST(ProbeNetWin32, SendTimesOutWhenThePeerNeverReads) {
  Pair p;
  const std::string big(64 << 20, 'x');
  const int64_t start = now_ms();
  EXPECT_FALSE(send_all(p.ours, big, start + 300));
  EXPECT_LT(now_ms() - start, 3000);
}

TEST(ProbeNetWin32, ConnectionClosesWhenItGoes) {
  Listener l;
  Peer peer;
  {
    Connection c;
    ASSERT_EQ(connect_tcp("127.0.0.1", l.port, 2000, c), NetError::NONE);
    peer = l.accept();
    Connection moved = std::move(c);
    EXPECT_FALSE(c.valid());
    EXPECT_TRUE(moved.valid());
    Connection assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
  }
  char b;
  EXPECT_EQ(recv(peer.s, &b, 1, 0), 0) << "the last owner closed it, once";
}

TEST(ProbeNetWin32, ErrorsOnAnEmptyConnection) {
  Connection c;
  char b;
  EXPECT_FALSE(send_all(c, "x", now_ms() + 100));
  EXPECT_EQ(recv_some(c, &b, 1, now_ms() + 100), -2);
}
