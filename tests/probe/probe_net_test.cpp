// The network calls against peers on loopback that this test owns, the same
// cases on both platforms: each call says why it failed, and none waits
// past its time-out. Where a platform truly differs, peer_socket.h says so
// and the case allows exactly that.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probe/probe_net.h"
#include "tests/probe/peer_socket.h"

using namespace probe_net;

namespace {

// Ours through connect_tcp, theirs from accept; theirs stays empty when the
// connect failed, so a test stops at its check instead of in accept.
struct Pair {
  peer::Listener listener;
  Connection ours;
  peer::Socket theirs;
  Pair() {
    EXPECT_EQ(connect_tcp("127.0.0.1", listener.port(), 2000, ours), NetError::none);
    if (ours.valid()) theirs = listener.accept();
  }
};

// Bytes that differ from their neighbours, so a piece sent twice, skipped
// or out of order does not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace

TEST(ProbeNet, ConnectErrorsSayWhy) {
  struct Case {
    const char* name;
    std::string address;
    uint16_t port;
    NetError expected;
  } cases[] = {
      {"nobody listens", "127.0.0.1", peer::closed_port(), NetError::refused},
      {"a name, not an address", "not-an-address", 80, NetError::no_address},
      {"empty", "", 80, NetError::no_address},
      {"three parts", "127.0.1", 80, NetError::no_address},
      {"a part over 255", "127.0.0.256", 80, NetError::no_address},
  };
  for (const auto& c : cases) {
    Connection conn;
    EXPECT_EQ(connect_tcp(c.address, c.port, 2000, conn), c.expected) << c.name;
    EXPECT_FALSE(conn.valid()) << c.name;
  }
}

TEST(ProbeNet, ConnectTimesOutWhenNobodyAnswers) {
  if (!peer::full_backlog_drops_connects()) {
    GTEST_SKIP() << "Windows refuses a connect to a full backlog instead of leaving it unanswered";
  }
  // Nobody accepts: once the backlog is full, the next connect's SYN is dropped.
  peer::Listener l(0);
  std::vector<Connection> held;
  const int TIMEOUT_MS = 300;
  for (int i = 0; i < 16; ++i) {
    Connection c;
    const int64_t start = now_ms();
    const NetError e = connect_tcp("127.0.0.1", l.port(), TIMEOUT_MS, c);
    const int64_t took = now_ms() - start;
    if (e == NetError::none) {
      held.push_back(std::move(c));
      continue;
    }
    EXPECT_EQ(e, NetError::timed_out) << "after " << held.size() << " taken";
    EXPECT_FALSE(c.valid());
    EXPECT_GE(took, TIMEOUT_MS - 20);
    EXPECT_LT(took, TIMEOUT_MS + 1500);
    return;
  }
  FAIL() << "every connect was taken: the backlog never filled";
}

TEST(ProbeNet, RoundTripAndPeerClose) {
  Pair p;
  ASSERT_TRUE(p.theirs.valid());
  // Far larger than our send buffer, held small, and nothing read before
  // that buffer is full: send_all surely meets a send that stops part way
  // and must carry on from there. (A system left to itself may grow the
  // buffer to the whole 4 MiB, and a reader that kept up may let one send
  // take it all.)
  ASSERT_TRUE(peer::set_send_buffer(p.ours.get(), 64 << 10));
  const std::string big = pattern(4 << 20);
  std::string got;
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    while (!sent && peer::writable_now(p.ours.get())) std::this_thread::yield();
    char buf[65536];
    long n;
    while (got.size() < big.size() && (n = p.theirs.recv(buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    p.theirs.send("answer");
    p.theirs.close();
  });
  EXPECT_EQ(send_all(p.ours, big, now_ms() + 10000), NetError::none);
  sent = true;
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the bytes arrived changed";
  // A buffer smaller than the answer: it comes in pieces, then the close.
  char buf[4];
  std::string answer;
  Received n;
  while ((n = recv_some(p.ours, buf, sizeof buf, now_ms() + 5000)).bytes > 0) answer.append(buf, n.bytes);
  EXPECT_EQ(n.error, NetError::closed) << "the peer closed";
  EXPECT_EQ(answer, "answer");
}

TEST(ProbeNet, ReceiveGivesWhatCameWithoutWaitingForMore) {
  // A slow server: each piece comes only after the last one was read, so a
  // receive that waited to fill its buffer would run into its deadline.
  Pair p;
  ASSERT_TRUE(p.theirs.valid());
  std::mutex m;
  std::condition_variable cv;
  int pieces_read = 0;
  std::thread server([&] {
    for (int i = 0; i < 3; ++i) {
      p.theirs.send("ab");
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return pieces_read > i; });
    }
    p.theirs.close();
  });
  char buf[1024];
  const int64_t start = now_ms();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, start + 20000).bytes, 2u) << "piece " << i;
    std::lock_guard<std::mutex> lock(m);
    ++pieces_read;
    cv.notify_all();
  }
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, start + 20000).error, NetError::closed);
  EXPECT_LT(now_ms() - start, 10000);
  server.join();
}

TEST(ProbeNet, ReceiveTimesOutAtItsDeadline) {
  Pair p;
  ASSERT_TRUE(p.theirs.valid());
  char buf[16];
  const int64_t start = now_ms();
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, start + 200).error, NetError::timed_out);
  const int64_t took = now_ms() - start;
  EXPECT_GE(took, 180);
  EXPECT_LT(took, 2000);
  // A deadline already passed does not wait at all.
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, now_ms() - 1).error, NetError::timed_out);
  // What has arrived is still given after the deadline.
  ASSERT_TRUE(p.theirs.send("z"));
  ASSERT_TRUE(peer::wait_readable(p.ours.get(), 5000));
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, now_ms() - 1).bytes, 1u);
  EXPECT_EQ(recv_some(p.ours, buf, sizeof buf, now_ms() - 1).error, NetError::timed_out) << "nothing more came";
}

TEST(ProbeNet, ReceiveAfterAResetEndsAtOnce) {
  const bool close_will_do = peer::reset_may_read_as_close();
  Pair p;
  ASSERT_TRUE(p.theirs.valid());
  // A peer that closes with our bytes unread resets the connection (a zero
  // linger would say the same on Windows, but Wine closes that one softly).
  ASSERT_EQ(send_all(p.ours, "unread", now_ms() + 2000), NetError::none);
  ASSERT_TRUE(peer::wait_readable(p.theirs.get(), 5000));
  p.theirs.close();
  char buf[16];
  const int64_t start = now_ms();
  const Received n = recv_some(p.ours, buf, sizeof buf, start + 5000);
  EXPECT_EQ(n.bytes, 0u);
  if (close_will_do && n.error == NetError::closed) {
    SUCCEED() << "Wine read the reset as a close";
  } else {
    EXPECT_EQ(n.error, NetError::reset);
  }
  EXPECT_LT(now_ms() - start, 4000) << "the reset, not the deadline, ended it";
}

TEST(ProbeNet, SendTimesOutWhenThePeerNeverReads) {
  Pair p;
  ASSERT_TRUE(p.theirs.valid());
  // Far more than the socket buffers hold.
  const std::string big(64 << 20, 'x');
  const int64_t start = now_ms();
  EXPECT_EQ(send_all(p.ours, big, start + 300), NetError::timed_out);
  const int64_t took = now_ms() - start;
  EXPECT_GE(took, 280) << "a full buffer is waited on until the deadline";
  EXPECT_LT(took, 3000);
}

TEST(ProbeNet, ConnectionClosesWhenItGoes) {
  peer::Listener l;
  peer::Socket peer_of_kept;
  char b;
  {
    Connection c;
    ASSERT_EQ(connect_tcp("127.0.0.1", l.port(), 2000, c), NetError::none);
    peer_of_kept = l.accept();
    Connection moved = std::move(c);
    EXPECT_FALSE(c.valid());
    EXPECT_TRUE(moved.valid());
    Connection assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(assigned.valid());

    // Assigned over, a connection closes what it held, at once.
    Connection other;
    ASSERT_EQ(connect_tcp("127.0.0.1", l.port(), 2000, other), NetError::none);
    peer::Socket peer_of_replaced = l.accept();
    other = std::move(assigned);
    EXPECT_EQ(peer_of_replaced.recv(&b, 1), 0) << "the replaced connection was closed";
    EXPECT_FALSE(peer::wait_readable(peer_of_kept.get(), 0)) << "the one moved in is still open";
  }
  EXPECT_EQ(peer_of_kept.recv(&b, 1), 0) << "the last owner closed it";
}

TEST(ProbeNet, ErrorsOnAnEmptyConnection) {
  Connection c;
  char b;
  EXPECT_EQ(send_all(c, "x", now_ms() + 100), NetError::failed);
  EXPECT_EQ(recv_some(c, &b, 1, now_ms() + 100).error, NetError::failed);
}
