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

using Clock = std::chrono::steady_clock;

// A counter of the recorder, read under its lock.
int recorded(int Recorder::*counter) {
  std::lock_guard<std::mutex> lock(rec->m);
  return rec->*counter;
}

// Sends `data` and reads as much back; true when the echo is exact.
bool echoes(tc::sock_t c, const std::string& data) {
  return tc::send_all(c, data) && tc::recv_exact(c, data.size()) == data;
}

#ifdef _WIN32
double process_cpu_seconds() {
  FILETIME create, exit, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &create, &exit, &kernel, &user);
  auto v = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return static_cast<double>(v(kernel) + v(user)) / 1e7;
}
#else
double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
#endif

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
  double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  double cpu = process_cpu_seconds() - cpu0;
  uint32_t refused = cport::refused_socket_creations() - refused_before;
  EXPECT_EQ(recorded(&Recorder::connected), 3);
  // Three places, retried after 100, 200, 400, 800 ms: a handful of tries
  // at most, where a spinning retry makes millions.
  EXPECT_GE(refused, 3u);
  EXPECT_LE(refused, 3u * 8);
  EXPECT_LT(cpu, 0.5) << "seconds of CPU while waiting";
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
  ASSERT_TRUE(rec->wait_for([] { return rec->connected >= 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int accepted = recorded(&Recorder::connected);
  EXPECT_LT(accepted, CLIENTS);
  double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(process_cpu_seconds() - cpu0, 0.5) << "seconds of CPU while out of descriptors";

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
}

// The server stops reading from a connection whose answers pile up, and
// takes up again once they drain: every byte comes back, in order.
TEST_F(ServerTest, UnreadAnswersHoldBackReceiving) {
  rec->keep_data = false;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
  uint16_t port = start_on_loopback(*server, echo, 4);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port, 65536);
  ASSERT_NE(c, tc::NO_SOCKET);
  // Write without blocking until the server has stopped taking more.
#ifdef _WIN32
  u_long on = 1;
  ioctlsocket(c, FIONBIO, &on);
#else
  fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
#endif
  std::string chunk(65536, 'p');
  size_t written = 0;
  auto quiet_since = Clock::now();
  while (Clock::now() - quiet_since < std::chrono::milliseconds(500) && written < (64u << 20)) {
    int n = ::send(c, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n > 0) {
      written += static_cast<size_t>(n);
      quiet_since = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_LT(written, 64u << 20) << "the server never stopped reading";
  tc::close_reset(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
  EXPECT_TRUE(rec->wait_for([] { return slot_at(1).heap->live_blocks() <= 4 + 64; }))
      << slot_at(1).heap->live_blocks();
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One block per connection and per pending accept; the workers may keep
  // two buffers each for reuse.
  int32_t allowed = IDLE + ACCEPTS + slot_at(1).thread_count * 2;
  EXPECT_LE(slot_at(1).heap->live_blocks(), allowed);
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
