// The server at the edge of its resources: no descriptors left, a peer that
// never reads, many idle connections, and a peer whose FIN comes with its
// data. Each must leave the server serving, bounded and spinning nowhere.
#ifndef _WIN32
#include <sys/resource.h>
#include <dirent.h>
#include <fcntl.h>
#endif

#include <random>

#include "tests/server/test_support.h"

namespace {

// A counter of the recorder, read under its lock.
int recorded(int Recorder::*counter) {
  std::lock_guard<std::mutex> lock(rec->m);
  return rec->*counter;
}

// Sends `data` and reads as much back; true when the echo is exact.
bool echoes(tc::sock_t c, const std::string& data) {
  return tc::send_all(c, data) && tc::recv_exact(c, data.size()) == data;
}

#ifndef _WIN32
// The accept pool's back-off, read under its lock (by the native-only
// descriptor tests below).
uint32_t accept_backoff() {
  std::lock_guard<std::mutex> lock(slot_at(1).accept_lock);
  return slot_at(1).accept_backoff_ms;
}
#endif

// Set on the worker, in the data event after which the server pauses the
// connection's receive: its answers unsent are past the mark. The tests
// read it instead of the connection, which only the workers may touch.
std::atomic<bool> g_pause_due{false};

void note_pause_due(int32_t event, ConnectionHandle c) {
  if (event == EVENT_DATA && header_of(c)->unsent.load() > UNSENT_PAUSE_BYTES) g_pause_due = true;
}

void echo_noting_pause(int32_t event, ConnectionHandle c, int32_t bytes) {
  echo(event, c, bytes);
  note_pause_due(event, c);
}

// ---------------------------------------------------------------- no socket to be had

// Every replacement accept fails while socket creation does: the pool keeps
// its places, retries slowly, and fills again by itself once it can.
TEST_F(ServerTest, AcceptsLostToSocketFailuresComeBackByThemselves) {
  uint16_t port = start_on_loopback(*server, echo, 3);
  ASSERT_NE(port, 0);
  cport::set_socket_creation_failing(true);
  uint32_t refused_before = cport::refused_socket_creations();
  // The three accepts posted at start serve three clients; their
  // replacements cannot get a socket.
  std::vector<tc::sock_t> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(tc::connect_to(port));
    ASSERT_NE(served.back(), tc::NO_SOCKET);
    ASSERT_TRUE(echoes(served.back(), "first" + std::to_string(i)));
  }
  // Waiting clients are not accepted meanwhile, and nothing spins.
  std::vector<tc::sock_t> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(tc::connect_to(port));  // the backlog takes them
    ASSERT_NE(waiting.back(), tc::NO_SOCKET);
    ASSERT_TRUE(tc::send_all(waiting.back(), "wait" + std::to_string(i)));
  }
#ifndef _WIN32
  cport::set_call_counting(true);
#endif
  // The places are retried after 100, 200, 400, 800 ms, and a round stops
  // at its first refusal: three rounds make three more refusals, where a
  // retry that spins makes thousands before the wait below looks again.
  auto refused = [&] { return cport::refused_socket_creations() - refused_before; };
  ASSERT_TRUE(rec->wait_for([&] { return refused() >= 3u + 3; }));
  EXPECT_LE(refused(), 3u + 4);
  EXPECT_EQ(recorded(&Recorder::connected), 3);
#ifndef _WIN32
  // Nor does anything else spin: each retry wakes the workers about once,
  // a worker waiting on its own instance and an idle one on all of them
  // both, where a spin makes thousands of rounds.
  uint32_t rounds = cport::reactor_rounds();
  cport::set_call_counting(false);
  EXPECT_LE(rounds, static_cast<uint32_t>(slot_at(1).thread_count) * 16 + 50) << "reactor rounds";
#endif
  // Open connections are still served.
  EXPECT_TRUE(echoes(served[0], "still here"));

  cport::set_socket_creation_failing(false);
  for (size_t i = 0; i < waiting.size(); ++i) {
    // Within the longest back-off, each waiting client is accepted and its
    // request, sent long ago, answered.
    EXPECT_EQ(tc::recv_exact(waiting[i], 5), "wait" + std::to_string(i)) << i;
  }
  EXPECT_TRUE(rec->wait_for([] { return rec->connected == 7; }));
  for (tc::sock_t c : served) tc::close_raw(c);
  for (tc::sock_t c : waiting) tc::close_raw(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 7; }));
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_TRUE(rec->problems.empty());
  EXPECT_EQ(rec->closed_alone, 0);
}

#ifndef _WIN32
int open_descriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++count;
  closedir(d);
  return count - 3;  // ".", ".." and the directory's own
}

// The real thing natively: a descriptor limit the server runs into, with
// every pending accept failing at once. Once the clients go, the server's
// sockets close and it accepts the waiting ones by itself.
TEST_F(ServerTest, DescriptorExhaustionIsSurvived) {
  uint16_t port = start_on_loopback(*server, echo, 20);
  ASSERT_NE(port, 0);
  // The clients' sockets are made before the limit falls; connecting needs
  // no new descriptor.
  constexpr int CLIENTS = 120;
  std::vector<tc::sock_t> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_GE(clients.back(), 0);
  }
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 30);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in a = tc::loopback(port);
  for (tc::sock_t c : clients) {
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    tc::set_timeout(c, 5000);
    ASSERT_TRUE(tc::send_all(c, "x"));
  }
  // The server takes what its descriptors allow and then waits, idle.
  cport::set_call_counting(true);
  ASSERT_TRUE(rec->wait_for([] { return rec->connected >= 20; }));
  // Out of descriptors, its accepts fail and their retries too: the
  // back-off has doubled twice.
  ASSERT_TRUE(rec->wait_for([] { return accept_backoff() >= 4 * ACCEPT_RETRY_FIRST_MS; }));
  int accepted = recorded(&Recorder::connected);
  EXPECT_LT(accepted, CLIENTS);
  // Meanwhile nothing spins: a few rounds per connection served and per
  // retry, where a busy loop makes hundreds of thousands.
  // The next retry round, at the time the server set for it, asks for a
  // socket per place at most (a socket may still be had, and its accept
  // then fails); a retry that spins asks for thousands until then.
  const uint32_t due = slot_at(1).accept_retry_due.load();
  const uint32_t sockets_before = cport::socket_calls();
  ASSERT_NE(due, 0u);
  ASSERT_TRUE(rec->wait_for([&] { return slot_at(1).accept_retry_due.load() != due; }));
  EXPECT_LE(cport::socket_calls() - sockets_before, 2u * 20) << "sockets asked for in one retry round";
  uint32_t rounds = cport::reactor_rounds();
  cport::set_call_counting(false);
  EXPECT_LE(rounds, static_cast<uint32_t>(4 * CLIENTS + slot_at(1).thread_count * 16)) << "reactor rounds";

  // Served clients read their answers and leave: their descriptors come
  // free, and the rest are accepted and answered in turn.
  size_t answered = 0;
  for (tc::sock_t c : clients) {
    if (tc::recv_exact(c, 1) == "x") ++answered;
    tc::close_raw(c);
  }
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(answered, clients.size());
  EXPECT_TRUE(rec->wait_for([] { return rec->closed == CLIENTS; }, 20000)) << recorded(&Recorder::closed);
  // And it goes on accepting as before.
  tc::sock_t late = tc::connect_to(port);
  ASSERT_NE(late, tc::NO_SOCKET);
  EXPECT_TRUE(echoes(late, "late"));
  tc::close_raw(late);
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_TRUE(rec->problems.empty());
}
#endif

// ---------------------------------------------------------------- a peer that never reads

std::atomic<uint32_t> g_most_unsent{0};

void echo_watching_unsent(int32_t event, ConnectionHandle c, int32_t bytes) {
  if (event == EVENT_CONNECTED) {
    // Small kernel buffers, so that what piles up is visibly ours.
    int size = 32768;
    auto s = static_cast<tc::sock_t>(server->get_client_info(c).socket);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  }
  if (event == EVENT_DATA) {
    uint32_t unsent = header_of(c)->unsent.load();
    uint32_t seen = g_most_unsent.load();
    while (unsent > seen && !g_most_unsent.compare_exchange_weak(seen, unsent)) {
    }
  }
  echo(event, c, bytes);
  note_pause_due(event, c);
}

// The server stops reading from a connection whose answers pile up, and
// takes up again once they drain: every byte comes back, in order.
TEST_F(ServerTest, UnreadAnswersHoldBackReceiving) {
  rec->keep_data = false;
  g_pause_due = false;
  uint16_t port = start_on_loopback(*server, echo_watching_unsent);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port, 32768);
  ASSERT_NE(c, tc::NO_SOCKET);
  int size = 32768;
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  std::string data(6 << 20, '\0');
  std::mt19937 rng(10);
  for (char& ch : data) ch = static_cast<char>(rng());
  // Write until the server stops taking any: nothing is read meanwhile.
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    tc::send_all(c, data);
    written = data.size();
  });
  // The server pauses the connection's receive once its answers pile up.
  ASSERT_TRUE(rec->wait_for([] { return g_pause_due.load(); }));
  uint32_t most = g_most_unsent.load();
  EXPECT_LE(most, UNSENT_PAUSE_BYTES + 4096) << "bytes unsent on one connection";
  EXPECT_GT(most, UNSENT_RESUME_BYTES) << "the peer's backlog never reached the mark";
  EXPECT_LT(written.load(), data.size()) << "the server kept reading";
  std::string got = tc::recv_exact(c, data.size());
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_LE(g_most_unsent.load(), UNSENT_PAUSE_BYTES + 4096);
  tc::close_graceful(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
}

// A peer that resets while its connection is held back still ends in one
// EVENT_CLOSED, with nothing left in the heap but the pool.
TEST_F(ServerTest, HeldBackConnectionStillEndsWhenThePeerGoes) {
  rec->keep_data = false;
  g_pause_due = false;
  uint16_t port = start_on_loopback(*server, echo_noting_pause, 4);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port, 65536);
  ASSERT_NE(c, tc::NO_SOCKET);
  // Write without blocking until the server has paused the connection and
  // the socket takes no more.
#ifdef _WIN32
  u_long on = 1;
  ioctlsocket(c, FIONBIO, &on);
#else
  fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
#endif
  std::string chunk(65536, 'p');
  size_t written = 0;
  while (written < (64u << 20)) {
    int n = ::send(c, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (g_pause_due.load()) break;
    // Full for now: wait until the server reads again, or pauses.
    fd_set out;
    FD_ZERO(&out);
    FD_SET(c, &out);
    timeval t{0, 10000};
    ::select(static_cast<int>(c) + 1, nullptr, &out, nullptr, &t);
  }
  EXPECT_LT(written, 64u << 20) << "the server never stopped reading";
  tc::close_reset(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
  // What is left: the pool of four accepts, and the buffers the workers
  // keep for reuse.
  auto allowed = [] { return 4 + server_internal::cached_recv_buffers(slot_at(1)); };
  EXPECT_TRUE(rec->wait_for([&] { return slot_at(1).heap->live_blocks() <= allowed(); }))
      << slot_at(1).heap->live_blocks() << " blocks, " << allowed() << " allowed";
}

// ---------------------------------------------------------------- idle connections

// An idle connection holds its record and nothing more: its receive buffer
// is taken only when something arrives.
TEST_F(ServerTest, IdleConnectionsHoldNoReceiveBuffer) {
  constexpr int ACCEPTS = 10;
  constexpr int IDLE = 300;
  uint16_t port = start_on_loopback(*server, echo, ACCEPTS);
  ASSERT_NE(port, 0);
  std::vector<tc::sock_t> clients;
  for (int i = 0; i < IDLE; ++i) {
    clients.push_back(tc::connect_to(port));
    ASSERT_NE(clients.back(), tc::NO_SOCKET);
    // Half of them have made a request and wait on a kept-alive connection.
    if (i % 2 == 0) {
      ASSERT_TRUE(echoes(clients.back(), "GET / HTTP/1.1\r\n\r\n"));
    }
  }
  ASSERT_TRUE(rec->wait_for([] { return rec->connected == IDLE; }));
  // One block per connection and per pending accept, and the buffers the
  // workers keep for reuse. The last answers' blocks go as their sends end.
  // Natively, a request that arrives as its socket is registered can be
  // seen twice, by two threads (the registration's own look and the
  // arrival), and the second look lets the next wait for data end at
  // once: that connection then waits holding a buffer. A few such are
  // allowed; idle connections that all held one would be half of them.
  auto allowed = [] { return IDLE + ACCEPTS + IDLE / 50 + server_internal::cached_recv_buffers(slot_at(1)); };
  EXPECT_TRUE(rec->wait_for([&] { return slot_at(1).heap->live_blocks() <= allowed(); }))
      << slot_at(1).heap->live_blocks() << " blocks, " << allowed() << " allowed";
  // They are still connections: each answers at once.
  for (int i = 0; i < IDLE; i += 37) EXPECT_TRUE(echoes(clients[static_cast<size_t>(i)], "again")) << i;
  for (tc::sock_t c : clients) tc::close_raw(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == IDLE; }));
}

// ---------------------------------------------------------------- data with the FIN

// A request followed at once by the peer's FIN: the short read that gets
// the data must not make the server wait for more, or the close is lost.
TEST_F(ServerTest, FinArrivingWithTheDataStillCloses) {
  uint16_t port = start_on_loopback(*server, echo, 50);
  ASSERT_NE(port, 0);
  constexpr int CLIENTS = 200;
  for (int round = 0; round < CLIENTS / 50; ++round) {
    std::vector<tc::sock_t> socks;
    for (int i = 0; i < 50; ++i) {
      tc::sock_t c = tc::connect_to(port);
      ASSERT_NE(c, tc::NO_SOCKET);
      tc::send_all(c, "GET /last HTTP/1.1\r\n\r\n");
#ifdef _WIN32
      shutdown(c, SD_SEND);
#else
      shutdown(c, SHUT_WR);
#endif
      socks.push_back(c);
    }
    for (tc::sock_t c : socks) {
      EXPECT_EQ(tc::recv_exact(c, 22), "GET /last HTTP/1.1\r\n\r\n");
      tc::close_raw(c);
    }
  }
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == CLIENTS; })) << recorded(&Recorder::closed);
  std::lock_guard<std::mutex> lock(rec->m);
  for (const auto& conn : rec->log) {
    ASSERT_EQ(conn.events.front(), EVENT_CONNECTED);
    ASSERT_EQ(conn.events.back(), EVENT_CLOSED);
    EXPECT_EQ(conn.data, "GET /last HTTP/1.1\r\n\r\n");
  }
  EXPECT_TRUE(rec->problems.empty());
}

#ifndef _WIN32
// A kept-alive connection's requests, one at a time: each costs one receive
// call, not a second one that only learns the socket is drained.
TEST_F(ServerTest, OneReceiveCallPerRequest) {
  uint16_t port = start_on_loopback(*server, echo, 2);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  ASSERT_TRUE(echoes(c, "warm"));
  constexpr uint32_t REQUESTS = 300;
  cport::set_call_counting(true);
  for (uint32_t i = 0; i < REQUESTS; ++i) ASSERT_TRUE(echoes(c, "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
  uint32_t calls = cport::receive_calls();
  cport::set_call_counting(false);
  EXPECT_GE(calls, REQUESTS);
  EXPECT_LE(calls, REQUESTS + REQUESTS / 20);
  tc::close_raw(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
}
#endif

}  // namespace
