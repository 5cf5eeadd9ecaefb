// The completion-port seam itself, called directly: natively our epoll port,
// under Wine the real IOCP. Whatever one does, the other must do too: each
// operation's result arrives as a packet (even when it finished at once),
// closing a socket completes what waits on it, a peer's FIN is a zero-byte
// receive, the packets of one socket come in the order of their operations.
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <random>

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "tests/server/test_support.h"

#ifndef _WIN32
#include "server/completion_port_posix.h"
#include "tests/server/thread_state_linux.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr uintptr_t KEY_CONN = 7;
constexpr uintptr_t KEY_LISTEN = 5;
// Error codes as the server would see them; the emulation uses the same.
constexpr uint32_t ABORTED = cport::ERROR_OPERATION_ABORTED_CODE;
constexpr uint32_t TIMED_OUT = cport::WAIT_TIMEOUT_CODE;

struct Packet {
  bool dequeued = false;
  bool ok = false;
  uint32_t bytes = 0;
  uintptr_t key = 0;
  cport::Overlapped* ov = nullptr;
  uint32_t error = 0;
};

Packet dequeue(cport::Handle port, uint32_t timeout_ms = 5000) {
  Packet p;
  p.ok = cport::get_completion(port, &p.bytes, &p.key, &p.ov, timeout_ms);
  p.error = p.ok ? 0 : cport::last_error();
  p.dequeued = p.ok || p.ov != nullptr;
  return p;
}

// A port with a listener on it, and one accepted connection whose other
// end is a plain socket of the test.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cport::network_startup());
    tc::init();
    listener = cport::socket_overlapped();
    ASSERT_NE(listener, cport::INVALID_SOCKET_VALUE);
    ASSERT_EQ(cport::bind_ipv4(listener, cport::inet_address("127.0.0.1"), 0), 0);
    ASSERT_EQ(cport::listen_on(listener, 64), 0);
    port = cport::create_io_completion_port(listener, nullptr, KEY_LISTEN);
    ASSERT_NE(port, nullptr);
    listen_port = cport::local_port(listener);
    ASSERT_NE(listen_port, 0);
  }
  void TearDown() override {
    if (peer != tc::NO_SOCKET) tc::close_raw(peer);
    if (conn != cport::INVALID_SOCKET_VALUE) cport::close_socket(conn);
    cport::close_socket(listener);
    peer = tc::NO_SOCKET;
    conn = cport::INVALID_SOCKET_VALUE;
    // Collect what the closes completed, so no packet refers to this test's
    // records once they are gone.
    while (dequeue(port, 100).dequeued) {
    }
    cport::close_handle(port);
  }

#ifndef _WIN32
  // Accepts `count` connections, registered with the port in turn (so that
  // they are spread over its readiness instances), key KEY_CONN + 1 + i.
  void accept_many(uint32_t count, std::vector<cport::Socket>& conns, std::vector<tc::sock_t>& peers) {
    for (uint32_t i = 0; i < count; ++i) {
      cport::Socket c = cport::socket_overlapped();
      ASSERT_NE(c, cport::INVALID_SOCKET_VALUE);
      cport::Overlapped ov{};
      bool now = cport::accept_ex(listener, c, addr, sizeof addr, &ov);
      ASSERT_TRUE(now || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
      tc::sock_t peer = tc::connect_to(listen_port);
      ASSERT_NE(peer, tc::NO_SOCKET);
      Packet p = dequeue(port);
      ASSERT_TRUE(p.ok) << p.error;
      ASSERT_NE(cport::create_io_completion_port(c, port, KEY_CONN + 1 + i), nullptr);
      conns.push_back(c);
      peers.push_back(peer);
    }
  }
  // How many keys `received` (guarded by `m`) holds once it holds `want`,
  // or after 5 s.
  static size_t wait_for_count(std::mutex& m, const std::vector<uintptr_t>& received, size_t want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      size_t got = 0;
      {
        std::lock_guard<std::mutex> lock(m);
        got = received.size();
      }
      if (got >= want || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::yield();
    }
  }
#endif

  // Accepts one connection from a fresh peer; the accept is posted first.
  void connect_pair() {
    conn = cport::socket_overlapped();
    ASSERT_NE(conn, cport::INVALID_SOCKET_VALUE);
    cport::Overlapped ov{};
    bool now = cport::accept_ex(listener, conn, addr, sizeof addr, &ov);
    ASSERT_TRUE(now || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
    peer = tc::connect_to(listen_port, 4096);
    ASSERT_NE(peer, tc::NO_SOCKET);
    Packet p = dequeue(port);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.ov, &ov);
    ASSERT_EQ(p.key, KEY_LISTEN);
    ASSERT_NE(cport::create_io_completion_port(conn, port, KEY_CONN), nullptr);
  }

  cport::Socket listener = cport::INVALID_SOCKET_VALUE;
  cport::Socket conn = cport::INVALID_SOCKET_VALUE;
  cport::Handle port = nullptr;
  uint16_t listen_port = 0;
  tc::sock_t peer = tc::NO_SOCKET;
  uint8_t addr[32] = {};
};

// ---------------------------------------------------------------- one receive, one peer action

enum class Peer { SENDS_BEFORE, SENDS_AFTER, FIN, RESET, WE_CLOSE };

struct RecvCase {
  const char* name;
  Peer action;
  bool ok;
  uint32_t bytes;
  uint32_t error;  // 0: any error (the systems differ in the code)
};

const RecvCase RECV_CASES[] = {
    // Data already there: the call may finish at once, and its packet is
    // still queued.
    {"data already waiting", Peer::SENDS_BEFORE, true, 5, 0},
    {"data arrives later", Peer::SENDS_AFTER, true, 5, 0},
    {"peer shuts its side", Peer::FIN, true, 0, 0},
    {"peer resets", Peer::RESET, false, 0, 0},
    // Wine reports its own code here (676); the emulation says 995.
    {"our close aborts it", Peer::WE_CLOSE, false, 0, 0},
};

TEST_F(PortTest, ReceiveEndsAsThePeerActs) {
  for (const RecvCase& k : RECV_CASES) {
    SCOPED_TRACE(k.name);
    connect_pair();
    if (k.action == Peer::SENDS_BEFORE) {
      ASSERT_TRUE(tc::send_all(peer, "hello"));
      ASSERT_TRUE(tc::wait_readable(cport::socket_number(conn), 5000));
    }
    uint8_t buf[64] = {};
    cport::Overlapped ov{};
    int r = cport::recv_overlapped(conn, buf, sizeof buf, &ov);
    ASSERT_TRUE(r == 0 || cport::last_error() == cport::ERROR_IO_PENDING_CODE) << cport::last_error();
    switch (k.action) {
      case Peer::SENDS_BEFORE:
        break;
      case Peer::SENDS_AFTER:
        ASSERT_TRUE(tc::send_all(peer, "hello"));
        break;
      case Peer::FIN:
        tc::close_graceful(peer);
        peer = tc::NO_SOCKET;
        break;
      case Peer::RESET:
        tc::close_reset(peer);
        peer = tc::NO_SOCKET;
        break;
      case Peer::WE_CLOSE:
        ASSERT_EQ(cport::close_socket(conn), 0);
        conn = cport::INVALID_SOCKET_VALUE;
        break;
    }
    Packet p = dequeue(port);
    ASSERT_TRUE(p.dequeued);
    EXPECT_EQ(p.ov, &ov);
    EXPECT_EQ(p.key, KEY_CONN);
    EXPECT_EQ(p.ok, k.ok) << p.error;
    if (k.ok) {
      EXPECT_EQ(p.bytes, k.bytes);
      if (k.bytes) {
        EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
      }
    } else {
      EXPECT_NE(p.error, 0u);
      if (k.error) {
        EXPECT_EQ(p.error, k.error);
      }
    }
    // One packet per operation: nothing else is queued.
    EXPECT_FALSE(dequeue(port, 50).dequeued);
    TearDown();
    SetUp();
  }
}

// ---------------------------------------------------------------- sends

TEST_F(PortTest, LargeSendCompletesWhenTheReaderHasTakenItAll) {
  connect_pair();
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  cport::Overlapped ov{};
  int r = cport::send_overlapped(conn, reinterpret_cast<const uint8_t*>(data.data()),
                                 static_cast<uint32_t>(data.size()), &ov);
  ASSERT_TRUE(r == 0 || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
  std::string got;
  std::thread reader([&] { got = tc::recv_exact(peer, data.size()); });
  Packet p = dequeue(port);
  reader.join();
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.ov, &ov);
  EXPECT_EQ(p.bytes, data.size());
  EXPECT_TRUE(got == data);
}

// A send after the peer reset fails at once, with its code and no packet,
// as WSASend does: a send that lost the error would wait or succeed.
TEST_F(PortTest, SendToAPeerThatResetFailsAtOnce) {
  connect_pair();
  tc::close_reset(peer);
  peer = tc::NO_SOCKET;
  ASSERT_TRUE(tc::wait_readable(cport::socket_number(conn), 5000));  // the reset is here
  const std::string answer = "HTTP/1.1 301 Moved Permanently\r\n\r\n";
  cport::Overlapped ov{};
  EXPECT_EQ(cport::send_overlapped(conn, reinterpret_cast<const uint8_t*>(answer.data()),
                                   static_cast<uint32_t>(answer.size()), &ov),
            cport::SOCKET_FAILED);
  EXPECT_NE(cport::last_error(), cport::ERROR_IO_PENDING_CODE);
  EXPECT_NE(cport::last_error(), 0u);
#ifndef _WIN32
  EXPECT_EQ(cport::last_error(), cport::WSAECONNRESET_CODE);
#endif
  EXPECT_FALSE(dequeue(port, 50).dequeued);
}

#ifndef _WIN32
// Pending sends and a pending receive on one socket: the close completes
// each with the abort error. Wine completes none of them when sends are
// pending (the server's stop copes with that by leaving its heap), so this
// holds natively only.
TEST_F(PortTest, CloseAbortsEveryPendingOperation) {
  connect_pair();
  std::string big(4 << 20, 'x');  // more than the peer's buffers hold
  cport::Overlapped sends[3] = {};
  for (auto& ov : sends) {
    int r = cport::send_overlapped(conn, reinterpret_cast<const uint8_t*>(big.data()),
                                   static_cast<uint32_t>(big.size()), &ov);
    ASSERT_TRUE(r == 0 || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
  }
  uint8_t buf[16];
  cport::Overlapped recv_ov{};
  int r = cport::recv_overlapped(conn, buf, sizeof buf, &recv_ov);
  ASSERT_EQ(r, cport::SOCKET_FAILED);
  ASSERT_EQ(cport::last_error(), cport::ERROR_IO_PENDING_CODE);
  ASSERT_EQ(cport::close_socket(conn), 0);
  conn = cport::INVALID_SOCKET_VALUE;
  int aborted = 0;
  bool recv_seen = false;
  for (int i = 0; i < 4; ++i) {
    Packet p = dequeue(port);
    ASSERT_TRUE(p.dequeued) << "packet " << i;
    if (p.ov == &recv_ov) recv_seen = true;
    // A send the system had fully buffered before the close may have
    // finished; the rest are aborted.
    if (!p.ok) {
      ++aborted;
      EXPECT_EQ(p.error, ABORTED);
    }
  }
  EXPECT_TRUE(recv_seen);
  EXPECT_GE(aborted, 2);
  EXPECT_FALSE(dequeue(port, 50).dequeued);
}
#endif

// ---------------------------------------------------------------- order per socket

TEST_F(PortTest, PacketsOfOneSocketComeInTheOrderOfTheirOperations) {
  connect_pair();
  // Receives posted before the data: each takes the next byte.
  uint8_t bufs[3] = {};
  cport::Overlapped recvs[3] = {};
  for (int i = 0; i < 3; ++i) {
    int r = cport::recv_overlapped(conn, &bufs[i], 1, &recvs[i]);
    ASSERT_EQ(r, cport::SOCKET_FAILED);
    ASSERT_EQ(cport::last_error(), cport::ERROR_IO_PENDING_CODE);
  }
  ASSERT_TRUE(tc::send_all(peer, "abc"));
  for (int i = 0; i < 3; ++i) {
    Packet p = dequeue(port);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &recvs[i]) << i;
    EXPECT_EQ(p.bytes, 1u);
    EXPECT_EQ(bufs[i], "abc"[i]) << i;
  }
  // Sends queued behind a full buffer go out whole, one after the other.
  std::vector<std::string> blocks;
  for (int i = 0; i < 8; ++i) blocks.emplace_back(200000, static_cast<char>('A' + i));
  cport::Overlapped sends[8] = {};
  for (int i = 0; i < 8; ++i) {
    int r = cport::send_overlapped(conn, reinterpret_cast<const uint8_t*>(blocks[i].data()),
                                   static_cast<uint32_t>(blocks[i].size()), &sends[i]);
    ASSERT_TRUE(r == 0 || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
  }
  std::string expected;
  for (auto& b : blocks) expected += b;
  std::string got;
  std::thread reader([&] { got = tc::recv_exact(peer, expected.size()); });
  for (int i = 0; i < 8; ++i) {
    Packet p = dequeue(port);
    ASSERT_TRUE(p.ok) << i;
    EXPECT_EQ(p.ov, &sends[i]) << i;
    EXPECT_EQ(p.bytes, 200000u);
  }
  reader.join();
  EXPECT_TRUE(got == expected);
}

// ---------------------------------------------------------------- accepts

TEST_F(PortTest, AcceptGivesThePeerAddress) {
  connect_pair();
  uint32_t address = 0;
  uint16_t port_net = 0;
  cport::accept_ex_remote(addr, sizeof addr, &address, &port_net);
  EXPECT_EQ(address, htonl(0x7f000001));
  EXPECT_EQ(cport::net_to_host16(port_net), tc::local_port_of(peer));
  // The accepted socket is the connection: it carries data both ways.
  ASSERT_TRUE(tc::send_all(peer, "ping"));
  uint8_t buf[8] = {};
  cport::Overlapped ov{};
  int r = cport::recv_overlapped(conn, buf, sizeof buf, &ov);
  ASSERT_TRUE(r == 0 || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
  Packet p = dequeue(port);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.bytes, 4u);
}

TEST_F(PortTest, ClosingTheListenerAbortsPendingAccepts) {
  cport::Socket socks[2];
  cport::Overlapped ovs[2] = {};
  uint8_t bufs[2][32];
  for (int i = 0; i < 2; ++i) {
    socks[i] = cport::socket_overlapped();
    ASSERT_FALSE(cport::accept_ex(listener, socks[i], bufs[i], 32, &ovs[i]));
    ASSERT_EQ(cport::last_error(), cport::ERROR_IO_PENDING_CODE);
  }
  ASSERT_EQ(cport::close_socket(listener), 0);
  for (int i = 0; i < 2; ++i) {
    Packet p = dequeue(port);
    ASSERT_TRUE(p.dequeued);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, ABORTED);
    EXPECT_TRUE(p.ov == &ovs[0] || p.ov == &ovs[1]);
  }
  for (cport::Socket s : socks) cport::close_socket(s);
  listener = cport::socket_overlapped();  // for TearDown
}

// ---------------------------------------------------------------- posted packets and the time-out

TEST_F(PortTest, PostedPacketArrivesAsPosted) {
  cport::Overlapped ov{};
  ASSERT_TRUE(cport::post_completion(port, 1234, 99, &ov));
  ASSERT_TRUE(cport::post_completion(port, 0, 42, nullptr));
  Packet a = dequeue(port);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.bytes, 1234u);
  EXPECT_EQ(a.key, 99u);
  EXPECT_EQ(a.ov, &ov);
  Packet b = dequeue(port);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.key, 42u);
  EXPECT_EQ(b.ov, nullptr);
}


// A packet posted from another thread wakes a thread already waiting: one
// that was not woken times out after 5 s with nothing.
TEST_F(PortTest, PostedPacketWakesAWaitingThread) {
  Packet got;
  std::atomic<bool> about_to_wait{false};
#ifndef _WIN32
  std::atomic<pid_t> tid{0};
#endif
  std::thread waiter([&] {
#ifndef _WIN32
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
#endif
    about_to_wait = true;
    got = dequeue(port, 5000);
  });
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!about_to_wait && Clock::now() < deadline) std::this_thread::yield();
#ifndef _WIN32
  // Natively the wait itself is seen; on Windows only that it is next.
  EXPECT_TRUE(wait_until_asleep(tid, deadline)) << "the waiter never blocked";
#endif
  ASSERT_TRUE(cport::post_completion(port, 1, 3, nullptr));
  waiter.join();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.key, 3u);
}

// A port of concurrency 1, and a thread that takes the first packet and so
// holds the one place until it blocks.
class PortConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Wine's port releases every waiting thread whatever its concurrency.
    if (tc::under_wine()) GTEST_SKIP() << "Wine's completion port keeps no concurrency limit";
#endif
    tc::init();
    ASSERT_TRUE(cport::network_startup());
    s = cport::socket_overlapped();
    ASSERT_NE(s, cport::INVALID_SOCKET_VALUE);
    one = cport::create_io_completion_port(s, nullptr, 1, 1);
    ASSERT_NE(one, nullptr);
  }
  void TearDown() override {
    if (holder.joinable()) {
      release();
      holder.join();
    }
    if (s != cport::INVALID_SOCKET_VALUE) cport::close_socket(s);
    if (one) cport::close_handle(one);
  }

  // Posts packet 1 (with an OVERLAPPED, as an operation's packet has:
  // natively a packet without one, a quit, hands its place back at once)
  // to a new thread, which then runs `after`. Returns once it has it.
  void hold_the_place(std::function<void()> after) {
    std::atomic<bool> taken{false};
    holder = std::thread([this, &taken, after = std::move(after)] {
      Packet first = dequeue(one);
      EXPECT_EQ(first.key, 1u);
      taken = true;
      after();
    });
    ASSERT_TRUE(cport::post_completion(one, 0, 1, &first_ov));
    while (!taken.load()) std::this_thread::yield();
  }
  // Blocks the calling thread in the kernel until release().
  void block_until_released() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return released; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    cv.notify_all();
  }

  cport::Socket s = cport::INVALID_SOCKET_VALUE;
  cport::Handle one = nullptr;
  std::thread holder;
  cport::Overlapped first_ov{};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
};

// No more threads run at once than the concurrency value: with one
// running, a second waiter gets nothing while the first runs, and the
// packet as soon as the first blocks.
TEST_F(PortConcurrency, OneRunsAtATimeUntilItBlocks) {
  std::atomic<bool> may_block{false};
  hold_the_place([&] {
    while (!may_block.load()) {
    }  // runs, and so holds the one place
    block_until_released();
  });
  cport::Overlapped ov2{};
  ASSERT_TRUE(cport::post_completion(one, 0, 2, &ov2));
  Packet early = dequeue(one, 300);
  EXPECT_FALSE(early.ok) << "a second thread ran while the first did, key " << early.key;
  EXPECT_EQ(early.error, TIMED_OUT);

  may_block = true;
  Packet late = dequeue(one, 5000);
  EXPECT_TRUE(late.ok);
  EXPECT_EQ(late.key, 2u);
}

// The thread that blocked comes back to a port already at its limit (the
// one let in for it still runs): it waits, and the next packet goes to the
// running one, as a real port does.
TEST_F(PortConcurrency, TheThreadThatBlockedWaitsWhileTheOneLetInRuns) {
  std::atomic<bool> back{false};
  std::atomic<uintptr_t> its_second_key{0};
  hold_the_place([&] {
    block_until_released();  // so another is let in
    back = true;
    Packet second = dequeue(one, 5000);
    its_second_key = second.ok ? second.key : 99;
  });
  cport::Overlapped ov2{}, ov3{}, ov4{};
  ASSERT_TRUE(cport::post_completion(one, 0, 2, &ov2));
  Packet let_in = dequeue(one, 5000);
  ASSERT_TRUE(let_in.ok);
  EXPECT_EQ(let_in.key, 2u);

  // This thread runs now; the other wakes and comes back for a packet.
  release();
  while (!back.load()) std::this_thread::yield();
  ASSERT_TRUE(cport::post_completion(one, 0, 3, &ov3));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until && its_second_key.load() == 0) {
  }  // runs, and so holds the one place
  EXPECT_EQ(its_second_key.load(), 0u) << "it ran beside the running thread";
  Packet third = dequeue(one, 5000);
  EXPECT_TRUE(third.ok);
  EXPECT_EQ(third.key, 3u);

  // Once this thread has given its place up, the other gets the next one.
  Packet none = dequeue(one, 0);
  EXPECT_FALSE(none.ok);
  ASSERT_TRUE(cport::post_completion(one, 0, 4, &ov4));
  holder.join();
  EXPECT_EQ(its_second_key.load(), 4u);
}

#ifndef _WIN32
// A thread stuck for good: the one let in for it keeps its place from
// packet to packet, rather than giving it up and waiting to be let in
// again each time.
TEST_F(PortConcurrency, TheOneLetInForAStuckThreadKeepsRunning) {
  hold_the_place([&] { block_until_released(); });
  std::vector<cport::Overlapped> ovs(51);
  const uint32_t lent_before = cport::places_lent();
  for (uintptr_t k = 2; k <= 50; ++k) {
    ASSERT_TRUE(cport::post_completion(one, 0, k, &ovs[k]));
    Packet p = dequeue(one, 5000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.key, k);
  }
  EXPECT_EQ(cport::places_lent() - lent_before, 1u);
}
#endif

#ifndef _WIN32
// The sockets are spread over several readiness instances: a ready one
// must reach a waiting thread whatever the placed threads do. Here every
// place is held, one by a thread that never comes back (this test's, after
// its accepts), and then one is given up with nobody to take it. Waiting
// on one's own place's share alone fails this: a share goes unwatched.
TEST_F(PortTest, EveryReadySocketFindsAThreadWhateverThePlacedOnesDo) {
  const uint32_t places = cport::processor_count();
  // A thread that stays, one that never comes back and one that leaves.
  if (places < 3 || places > 64) GTEST_SKIP() << "too few places, or more than instances (" << places << " processors)";
  // One connection per share, registered in turn: every share gets one.
  std::vector<cport::Socket> conns;
  std::vector<tc::sock_t> peers;
  ASSERT_NO_FATAL_FAILURE(accept_many(places, conns, peers));

  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<uintptr_t> received;
  std::vector<std::thread> stayers;
  for (uint32_t i = 0; i + 2 < places; ++i) {
    stayers.emplace_back([&] {
      while (!stop.load()) {
        Packet p = dequeue(port, 10000);
        if (p.ok && p.ov) {
          std::lock_guard<std::mutex> lock(m);
          received.push_back(p.key);
        }
      }
    });
  }
  // The last place's thread waits a moment, then gives it up for good.
  std::thread leaver([&] { EXPECT_FALSE(dequeue(port, 300).ok); });
  leaver.join();

  std::vector<std::array<uint8_t, 16>> bufs(places);
  std::vector<cport::Overlapped> ovs(places);
  for (uint32_t i = 0; i < places; ++i) {
    int r = cport::recv_overlapped(conns[i], bufs[i].data(), 16, &ovs[i]);
    ASSERT_TRUE(r == 0 || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
  }
  for (tc::sock_t peer : peers) ASSERT_TRUE(tc::send_all(peer, "x"));
  EXPECT_EQ(wait_for_count(m, received, places), places) << "a connection's data was never seen";

  stop = true;
  for (size_t i = 0; i < stayers.size(); ++i) cport::post_completion(port, 0, 0, nullptr);
  for (std::thread& t : stayers) t.join();
  for (tc::sock_t peer : peers) tc::close_raw(peer);
  for (cport::Socket c : conns) cport::close_socket(c);
}
#endif

#ifndef _WIN32
// Every place held, each thread waiting on its own place's share alone;
// then one of them sleeps in its "callback" (here: after taking a posted
// packet). The sockets of its share must still be served: a thread is let
// in over the limit for it, as for any thread that blocks, even though the
// others all wait in the reactor.
TEST_F(PortTest, ASleepingThreadsShareIsServedWhileTheOthersWaitOnTheirOwn) {
  const uint32_t places = cport::processor_count();
  if (places > 64) GTEST_SKIP() << "more places than readiness instances";
  // Two connections per share, registered in turn: every share gets some.
  std::vector<cport::Socket> conns;
  std::vector<tc::sock_t> peers;
  ASSERT_NO_FATAL_FAILURE(accept_many(2 * places, conns, peers));
  // This thread gives its place up (a wait with no time left does).
  EXPECT_FALSE(dequeue(port, 0).ok);

  constexpr uintptr_t KEY_SLEEP = 3;  // no connection's key
  std::atomic<bool> stop{false};
  std::atomic<bool> asleep{false};
  std::mutex m;
  std::condition_variable wake_sleeper;
  bool sleeper_released = false;
  std::vector<uintptr_t> received;
  // One thread more than places: it waits at the gate, to be let in.
  std::vector<std::thread> workers;
  std::vector<std::atomic<pid_t>> tids(places + 1);
  for (uint32_t i = 0; i <= places; ++i) {
    workers.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      while (!stop.load()) {
        Packet p = dequeue(port, 10000);
        if (!p.ok || !p.ov) continue;
        std::unique_lock<std::mutex> lock(m);
        if (p.key == KEY_SLEEP) {
          asleep = true;
          wake_sleeper.wait(lock, [&] { return sleeper_released; });
          continue;
        }
        received.push_back(p.key);
      }
    });
  }
  // Every place is taken once each worker sleeps: in its own share's wait,
  // or at the gate.
  const auto all_wait_by = Clock::now() + std::chrono::seconds(5);
  for (std::atomic<pid_t>& tid : tids) {
    ASSERT_TRUE(wait_until_asleep(tid, all_wait_by)) << "a worker never waited";
  }
  std::vector<std::array<uint8_t, 16>> bufs(conns.size());
  std::vector<cport::Overlapped> ovs(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    int r = cport::recv_overlapped(conns[i], bufs[i].data(), 16, &ovs[i]);
    ASSERT_TRUE(r == 0 || cport::last_error() == cport::ERROR_IO_PENDING_CODE);
  }
  cport::Overlapped sleep_ov{};
  ASSERT_TRUE(cport::post_completion(port, 0, KEY_SLEEP, &sleep_ov));
  while (!asleep.load()) std::this_thread::yield();
  for (tc::sock_t peer : peers) ASSERT_TRUE(tc::send_all(peer, "x"));
  EXPECT_EQ(wait_for_count(m, received, conns.size()), conns.size()) << "a share went unserved while its thread slept";

  {
    std::lock_guard<std::mutex> lock(m);
    sleeper_released = true;
  }
  wake_sleeper.notify_all();
  stop = true;
  std::vector<cport::Overlapped> quits(workers.size());
  for (size_t i = 0; i < workers.size(); ++i) cport::post_completion(port, 0, 0, &quits[i]);
  for (std::thread& t : workers) t.join();
  for (tc::sock_t peer : peers) tc::close_raw(peer);
  for (cport::Socket c : conns) cport::close_socket(c);
}
#endif

TEST_F(PortTest, EmptyQueueTimesOut) {
  auto t0 = Clock::now();
  Packet p = dequeue(port, 150);
  auto waited = Clock::now() - t0;
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.ov, nullptr);
  EXPECT_EQ(p.error, TIMED_OUT);
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::seconds(3));
  // Zero waits not at all.
  p = dequeue(port, 0);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, TIMED_OUT);
}

// ---------------------------------------------------------------- errors

// A refused bind reports the code Windows gives for it.
TEST_F(PortTest, RefusedBindsReportTheWindowsCodes) {
  struct Case {
    const char* name;
    const char* address;
    bool port_in_use;
    uint32_t error;
  };
  const Case cases[] = {
      {"address of no interface here", "192.0.2.1", false, cport::WSAEADDRNOTAVAIL_CODE},
      {"port another socket listens on", "127.0.0.1", true, cport::WSAEADDRINUSE_CODE},
  };
  for (const Case& k : cases) {
    cport::Socket s = cport::socket_overlapped();
    ASSERT_NE(s, cport::INVALID_SOCKET_VALUE);
    uint16_t port = k.port_in_use ? listen_port : 0;
    EXPECT_EQ(cport::bind_ipv4(s, cport::inet_address(k.address), cport::host_to_net16(port)), cport::SOCKET_FAILED)
        << k.name;
    EXPECT_EQ(cport::last_error(), k.error) << k.name;
    cport::close_socket(s);
  }
}

#ifndef _WIN32
// The emulation's own table: a code for every errno, and one that Windows
// knows for those the table has not heard of (never 10000 + errno).
TEST(PortErrors, EveryErrnoGetsAWindowsCode) {
  using namespace cport::posix;
  EXPECT_EQ(call_error(ECONNRESET), cport::WSAECONNRESET_CODE);
  EXPECT_EQ(completion_error(ECONNRESET), cport::ERROR_NETNAME_DELETED_CODE);  // as GetQueuedCompletionStatus says
  EXPECT_EQ(call_error(EMFILE), cport::WSAEMFILE_CODE);
  EXPECT_EQ(call_error(ENOBUFS), cport::WSAENOBUFS_CODE);
  for (int unknown : {ENOENT, EROFS, 4095}) {
    EXPECT_EQ(call_error(unknown), cport::WSASYSCALLFAILURE_CODE) << unknown;
    EXPECT_EQ(completion_error(unknown), cport::WSASYSCALLFAILURE_CODE) << unknown;
  }
}
#endif

// ---------------------------------------------------------------- heaps

TEST(PortHeap, BlocksStartZeroedAndGrowZeroed) {
  cport::Handle heap = cport::heap_create();
  ASSERT_NE(heap, nullptr);
  std::vector<uint8_t*> blocks;
  struct Case {
    size_t dirtied;  // the freed block before, filled to its end
    size_t size;
  };
  // A smaller block after a larger one may get its memory, and what the
  // larger one wrote past the smaller's end must not show when it grows.
  for (Case k : {Case{1, 1}, Case{40, 40}, Case{60, 10}, Case{1000, 700}, Case{4096, 4096}, Case{70000, 70000}}) {
    const size_t size = k.size;
    // A freed block dirtied first: its memory may come back.
    auto* dirty = static_cast<uint8_t*>(cport::heap_alloc(heap, k.dirtied));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, k.dirtied);
    ASSERT_TRUE(cport::heap_free(heap, dirty));
    auto* b = static_cast<uint8_t*>(cport::heap_alloc(heap, size));
    ASSERT_NE(b, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0) << size << " at " << i;
    std::memset(b, 0xCD, size);
    b = static_cast<uint8_t*>(cport::heap_realloc(heap, b, size * 2));
    ASSERT_NE(b, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0xCD) << "kept " << i;
    for (size_t i = size; i < size * 2; ++i) ASSERT_EQ(b[i], 0) << "grown " << i;
    blocks.push_back(b);
  }
  // Destroying the heap takes every block still in it.
  EXPECT_TRUE(cport::heap_destroy(heap));
}

TEST(PortHeap, RandomUseAgainstAModelOfLiveBlocks) {
  // Sizes around where the heap changes path: the reuse grain and the
  // largest block it keeps for reuse.
  std::mt19937 rng(20261221);
  auto pick_size = [&]() -> size_t {
    switch (rng() % 4) {
      case 0: return rng() % 130;
      case 1: return 960 + rng() % 130;
      case 2: return rng() % 2100;
      default: return 1 + rng() % 64 * 16;
    }
  };
  struct Live {
    uint8_t* p;
    size_t size;
    uint8_t fill;
  };
  auto intact = [](const Live& b) {
    for (size_t i = 0; i < b.size; ++i) {
      if (b.p[i] != b.fill) return false;
    }
    return true;
  };
  auto zero = [](const uint8_t* p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  };
  cport::Handle heap = cport::heap_create();
  ASSERT_NE(heap, nullptr);
  std::vector<Live> live;
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 5 || live.empty()) {
      const size_t size = pick_size();
      auto* p = static_cast<uint8_t*>(cport::heap_alloc(heap, size));
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(zero(p, 0, size)) << "step " << step << ", size " << size;
      for (const Live& b : live) ASSERT_TRUE(p + size <= b.p || b.p + b.size <= p) << "overlaps a live block";
      const auto fill = static_cast<uint8_t>(1 + rng() % 255);
      std::memset(p, fill, size);
      live.push_back({p, size, fill});
    } else if (op < 9) {
      const size_t i = rng() % live.size();
      ASSERT_TRUE(intact(live[i])) << "step " << step;
      ASSERT_TRUE(cport::heap_free(heap, live[i].p));
      live[i] = live.back();
      live.pop_back();
    } else {
      Live& b = live[rng() % live.size()];
      ASSERT_TRUE(intact(b));
      const size_t size = b.size + 1 + rng() % 1100;
      auto* p = static_cast<uint8_t*>(cport::heap_realloc(heap, b.p, size));
      ASSERT_NE(p, nullptr);
      for (size_t k = 0; k < b.size; ++k) ASSERT_EQ(p[k], b.fill) << "kept " << k;
      ASSERT_TRUE(zero(p, b.size, size)) << "step " << step << ": grown from " << b.size << " to " << size;
      std::memset(p, b.fill, size);
      b.p = p;
      b.size = size;
    }
  }
  for (const Live& b : live) EXPECT_TRUE(intact(b));
  EXPECT_TRUE(cport::heap_destroy(heap));
}

}  // namespace
