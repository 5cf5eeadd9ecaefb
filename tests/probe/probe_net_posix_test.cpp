// The native network calls against peers on loopback that this test owns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "probe/probe_net.h"

using namespace probe_net;

namespace {

// A listener on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
  // The port is left 0 for bind, so the system picks one, and getsockname then reads it back for
  // the tests to connect to. Backlog 8 lets the system complete a connect before accept is called,
  // which is why a test can do both in turn on one thread.
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  UniqueFd accept() { return UniqueFd(::accept(fd.get(), nullptr, nullptr)); }
};

// A port nobody listens on: one that was bound and let go.
uint16_t closed_port() {
  // The port is copied into the return value before l is destroyed and its socket closed.
  Listener l;
  return l.port;
}

}  // namespace

TEST(ProbeNet, ConnectErrorsSayWhy) {
  Connection c;
  // The port was bound a moment ago and has no listener now, so loopback answers with a refusal
  // well before the 2000 ms are up.
  EXPECT_EQ(connect_tcp("127.0.0.1", closed_port(), 2000, c), NetError::REFUSED);
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(connect_tcp("not-an-address", 80, 2000, c), NetError::NO_ADDRESS);
  EXPECT_EQ(connect_tcp("", 80, 2000, c), NetError::NO_ADDRESS);
}

TEST(ProbeNet, RoundTripAndPeerClose) {
  Listener l;
  Connection c;
  ASSERT_EQ(connect_tcp("127.0.0.1", l.port, 2000, c), NetError::NONE);
  ASSERT_TRUE(c.valid());
  UniqueFd peer = l.accept();
  // Larger than a socket buffer, so send_all must wait for the reader.
  const std::string big(4 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while (got.size() < big.size() && (n = ::read(peer.get(), buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    ASSERT_EQ(::write(peer.get(), "answer", 6), 6);
    // By now the reader has taken all 4 MiB. Closing with bytes unread would reset the connection,
    // and the receive loop below would end in an error instead of 0.
    peer.reset();
  });
  EXPECT_TRUE(send_all(c, big, now_ms() + 10000));
  // got is filled by the reader thread without a lock, so it may be compared only after the join.
  reader.join();
  EXPECT_EQ(got, big);
  char buf[16];
  std::string answer;
  long n;
  while ((n = recv_some(c, buf, sizeof buf, now_ms() + 5000)) > 0) answer.append(buf, size_t(n));
  EXPECT_EQ(n, 0) << "the peer closed";
  EXPECT_EQ(answer, "answer");
}

TEST(ProbeNet, ReceiveTimesOutAtItsDeadline) {
  Listener l;
  Connection c;
  ASSERT_EQ(connect_tcp("127.0.0.1", l.port, 2000, c), NetError::NONE);
  UniqueFd peer = l.accept();
  char buf[16];
  const int64_t start = now_ms();
  // The peer is open but silent, so only the deadline can end this call: -1 stands for that, 0 for
  // a close and -2 for an error.
  EXPECT_EQ(recv_some(c, buf, sizeof buf, start + 200), -1);
  const int64_t took = now_ms() - start;
  // The 10 ms below the 200 asked for leave room for clock rounding.
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 2000);
  // A deadline already passed does not wait at all.
  EXPECT_EQ(recv_some(c, buf, sizeof buf, now_ms() - 1), -1);
}

TEST(ProbeNet, SendTimesOutWhenThePeerNeverReads) {
  Listener l;
  Connection c;
  ASSERT_EQ(connect_tcp("127.0.0.1", l.port, 2000, c), NetError::NONE);
  UniqueFd peer = l.accept();
  // 64 MiB is more than the socket buffers on both sides are expected to hold, so with no reader
  // the send stalls part way.
  const std::string big(64 << 20, 'x');
  const int64_t start = now_ms();
  EXPECT_FALSE(send_all(c, big, start + 300));
  EXPECT_LT(now_ms() - start, 3000);
}

TEST(ProbeNet, ConnectionClosesWhenItGoes) {
  Listener l;
  // Declared outside the block so that the peer's end outlives both connections and can see them
  // close.
  UniqueFd peer;
  {
    Connection c;
    ASSERT_EQ(connect_tcp("127.0.0.1", l.port, 2000, c), NetError::NONE);
    peer = l.accept();
    Connection moved = std::move(c);
    // Both objects are destroyed at the end of the block, so c must have given up its descriptor
    // or it would be closed twice.
    EXPECT_FALSE(c.valid());
    EXPECT_TRUE(moved.valid());
  }
  char b;
  EXPECT_EQ(::read(peer.get(), &b, 1), 0) << "the moved-to connection closed it, once";
}

TEST(ProbeNet, ErrorsOnAnEmptyConnection) {
  Connection c;
  char b;
  EXPECT_FALSE(send_all(c, "x", now_ms() + 100));
  // With no socket the answer is the error code -2 and not the time-out's -1, although a deadline
  // was given.
  EXPECT_EQ(recv_some(c, &b, 1, now_ms() + 100), -2);
}
