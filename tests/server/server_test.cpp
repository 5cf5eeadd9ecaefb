// The server's behaviour, the same on both platforms: natively against our
// epoll completion port, under Wine against the real one.
#include <algorithm>
#include <cstdio>

#include "tests/server/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// ---------------------------------------------------------------- connection life

TEST_F(ServerTest, GracefulCloseGivesConnectedDataClosedAndClientInfo) {
  uint16_t port = start_on_loopback(*server, echo);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  uint16_t client_port = tc::local_port_of(c);
  ASSERT_TRUE(tc::send_all(c, "hello"));
  EXPECT_EQ(tc::recv_exact(c, 5), "hello");
  tc::close_graceful(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));

  std::lock_guard<std::mutex> lock(rec->m);
  ASSERT_EQ(rec->log.size(), 1u);
  const auto& conn = rec->log[0];
  EXPECT_EQ(conn.events, (std::vector<int32_t>{EVENT_CONNECTED, EVENT_DATA, EVENT_CLOSED}));
  EXPECT_EQ(conn.data, "hello");
  EXPECT_EQ(conn.info.text, "127.0.0.1:" + std::to_string(client_port));  // no leading zeros anywhere
  EXPECT_EQ(conn.info.address, htonl(0x7f000001));
  EXPECT_NE(conn.info.socket, 0);
  EXPECT_TRUE(rec->problems.empty()) << rec->problems[0];
  EXPECT_EQ(rec->closed_alone, 0);
}

TEST_F(ServerTest, ResetMidRequestClosesTheConnection) {
  uint16_t port = start_on_loopback(*server, record_only);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  ASSERT_TRUE(tc::send_all(c, "GET /half"));
  ASSERT_TRUE(rec->wait_for([] { return !rec->log.empty() && rec->log[0].data.size() == 9; }));
  tc::close_reset(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_EQ(rec->log[0].events, (std::vector<int32_t>{EVENT_CONNECTED, EVENT_DATA, EVENT_CLOSED}));
  EXPECT_TRUE(rec->problems.empty());
}

TEST_F(ServerTest, LongRequestArrivesInChunksOfAtMost4096) {
  uint16_t port = start_on_loopback(*server, record_only);
  ASSERT_NE(port, 0);
  std::string request(10000, '\0');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  ASSERT_TRUE(tc::send_all(c, request));
  ASSERT_TRUE(rec->wait_for([&] { return !rec->log.empty() && rec->log[0].data.size() >= request.size(); }));
  tc::close_graceful(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_EQ(rec->log[0].data, request);
  EXPECT_LE(rec->log[0].largest_chunk, 4096u);
  EXPECT_GE(rec->log[0].events.size(), 5u);  // connected, at least three data, closed
  EXPECT_TRUE(rec->problems.empty());
}

// A client that connects while start is still posting its accepts is
// served like any other: the object already counts as running.
TEST_F(ServerTest, ConnectionAcceptedDuringStartIsAnswered) {
  uint16_t port = 0;
  tc::sock_t holder = tc::listen_on_loopback(&port);  // an ephemeral port to reuse
  tc::close_raw(holder);
  std::atomic<bool> answered{false};
  std::thread client([&] {
    for (int i = 0; i < 2000 && !answered; ++i) {
      tc::sock_t c = tc::connect_to(port);
      if (c == tc::NO_SOCKET) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      tc::send_all(c, "early");
      answered = tc::recv_exact(c, 5) == "early";
      tc::close_raw(c);
      break;
    }
  });
  ASSERT_TRUE(server->start("127.0.0.1", true, port, echo, 5000, 0));
  client.join();
  EXPECT_TRUE(answered);
}

// A callback that takes no lock of its own reads the server's state with
// nothing but the server's own ordering: start must not write that state
// again once the workers run (under ThreadSanitizer such a write fails
// this test).
void bare_echo(int32_t event, ConnectionHandle c, int32_t bytes) {
  if (event != EVENT_DATA) return;
  const std::string_view got = server->received_view(c, bytes);
  server->send(c, Bytes(got));
}

TEST_F(ServerTest, ACallbackWithNoLockOfItsOwnFindsTheServerRunning) {
  uint16_t port = 0;
  tc::close_raw(tc::listen_on_loopback(&port));
  // The client is a thread that started before the server and waits for
  // its port by trying it: a client that the test thread ordered after
  // start (by asking the listener for its port, or by connecting itself)
  // would order start before the callback and hide the fault.
  std::atomic<bool> answered{false};
  std::thread client([&] {
    for (int i = 0; i < 5000; ++i) {
      tc::sock_t c = tc::connect_to(port);
      if (c == tc::NO_SOCKET) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      answered = tc::send_all(c, "ping") && tc::recv_exact(c, 4) == "ping";
      tc::close_raw(c);
      return;
    }
  });
  const bool started = server->start("127.0.0.1", true, port, bare_echo, 1, 0);
  client.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(answered);
}

// close_client from inside the callback: the peer sees the close, and the
// connection still ends in exactly one EVENT_CLOSED (its socket closed once).
void close_on_data(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event == EVENT_DATA) {
    server->send(c, "bye");
    server->close_client(c);
    server->close_client(c);
  }
}

TEST_F(ServerTest, CloseClientEndsTheConnectionOnce) {
  uint16_t port = start_on_loopback(*server, close_on_data);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  ASSERT_TRUE(tc::send_all(c, "x"));
  std::string got = tc::recv_exact(c, 3);
  EXPECT_TRUE(got == "bye" || got.empty()) << got;  // the close may overtake the answer
  EXPECT_TRUE(tc::peer_closed(c));
  tc::close_raw(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
  // A second connection gets a socket value that may equal the closed one:
  // it must not be closed by the first connection's late close.
  tc::sock_t d = tc::connect_to(port);
  ASSERT_NE(d, tc::NO_SOCKET);
  ASSERT_TRUE(rec->wait_for([] { return rec->connected == 2; }));
  // Its request arrives: its socket is still open, after every close of
  // the first connection has been made.
  ASSERT_TRUE(tc::send_all(d, "y"));
  ASSERT_TRUE(rec->wait_for([] { return rec->log.size() == 2 && rec->log[1].data == "y"; }));
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_EQ(rec->log[0].events, (std::vector<int32_t>{EVENT_CONNECTED, EVENT_DATA, EVENT_CLOSED}));
  ASSERT_GE(rec->log[1].events.size(), 2u);
  EXPECT_EQ(rec->log[1].events[1], EVENT_DATA);
  EXPECT_TRUE(rec->problems.empty());
  tc::close_raw(d);
}

// ---------------------------------------------------------------- sending

std::atomic<int> g_refused{0};
std::atomic<int> g_accepted{0};
std::atomic<int> g_read_limit{-1};

// "e": empty send; "o": 4097 bytes; "f": 4096 bytes; "r": read limits.
void send_rules(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event != EVENT_DATA) return;
  Bytes req = server->read_received(c, bytes);
  for (char k : req) {
    bool ok = false;
    if (k == 'e') ok = server->send(c, "");
    if (k == 'o') ok = server->send(c, Bytes(4097, 'o'));
    if (k == 'f') ok = server->send(c, Bytes(4096, 'f'));
    if (k == 'r') {
      g_read_limit = server->read_received(c, 0).empty() ? static_cast<int>(server->read_received(c, 5000).size()) : -2;
      continue;
    }
    (ok ? g_accepted : g_refused)++;
  }
}

TEST_F(ServerTest, SendRefusesEmptyAndOver4096AndSends4096) {
  uint16_t port = start_on_loopback(*server, send_rules);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  ASSERT_TRUE(tc::send_all(c, "r"));
  ASSERT_TRUE(rec->wait_for([] { return g_read_limit != -1; }));
  EXPECT_EQ(g_read_limit, 4096);  // 0 reads nothing; above 4096 is limited to the buffer
  ASSERT_TRUE(tc::send_all(c, "e"));
  ASSERT_TRUE(rec->wait_for([] { return g_refused == 1; }));
  ASSERT_TRUE(tc::send_all(c, "o"));
  ASSERT_TRUE(rec->wait_for([] { return g_refused == 2; }));
  ASSERT_TRUE(tc::send_all(c, "f"));
  EXPECT_EQ(tc::recv_exact(c, 4096), Bytes(4096, 'f'));
  tc::set_timeout(c, 300);
  EXPECT_EQ(tc::recv_exact(c, 1), "");  // nothing of the refused sends went out
  EXPECT_EQ(g_accepted, 1);
  tc::close_raw(c);
}

// Each request "g<k>" is answered with blocks of 4096 bytes whose bytes
// say their block number and offset, so any gap, repeat or reordering shows.
Bytes block(int number) {
  Bytes b(4096, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((number * 31 + i * 7 + i / 251) & 0xFF);
  return b;
}

std::atomic<int> g_next_block{0};

void send_blocks(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event == EVENT_CONNECTED) tc::set_send_buffer(server->get_client_info(c).socket, 2048);
  if (event != EVENT_DATA) return;
  Bytes req = server->read_received(c, bytes);
  for (size_t i = 0; i + 1 < req.size(); i += 2) {
    int count = req[i + 1] - '0';
    for (int k = 0; k < count; ++k) server->send(c, block(g_next_block++));
  }
}

TEST_F(ServerTest, SendIsContinuedFromTheFirstUnsentByte) {
  uint16_t port = start_on_loopback(*server, send_blocks);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port, 2048);
  ASSERT_NE(c, tc::NO_SOCKET);
#ifndef _WIN32
  // Windows reports an overlapped send once all of it went; the emulation
  // does too unless told to report less, as a transport may.
  cport::set_send_completion_limit(1000);
#endif
  int expected = 0;
  for (int i = 0; i < 4; ++i, ++expected) {  // one send in flight at a time
    ASSERT_TRUE(tc::send_all(c, "g1"));
    ASSERT_EQ(tc::recv_exact(c, 4096), block(expected)) << "block " << expected;
  }
#ifndef _WIN32
  cport::set_send_completion_limit(0);
#endif
  // Many sends queued behind a full send buffer and a slow reader.
  ASSERT_TRUE(tc::send_all(c, "g8g8"));
  for (int i = 0; i < 16; ++i, ++expected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(tc::recv_exact(c, 4096), block(expected)) << "block " << expected;
  }
  tc::close_graceful(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
}

// An answer written straight into the send's block goes out as written;
// what send refuses, send_written refuses too, without calling the writer.
std::atomic<int> g_writes{0};
std::atomic<int> g_refusals_right{0};

void echo_written(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event != EVENT_DATA) return;
  auto write = [](char* out, const void* from) {
    ++g_writes;
    const auto* v = static_cast<const std::string_view*>(from);
    for (size_t i = 0; i < v->size(); ++i) out[i] = (*v)[v->size() - 1 - i];  // reversed
  };
  const std::string_view got = server->received_view(c, bytes);
  const int before = g_writes.load();
  const bool empty_refused = !server->send_written(c, 0, write, &got);
  const bool long_refused = !server->send_written(c, MAX_SEND_SIZE + 1, write, &got);
  if (empty_refused && long_refused && g_writes.load() == before) ++g_refusals_right;
  server->send_written(c, got.size(), write, &got);
}

TEST_F(ServerTest, SendWrittenSendsWhatTheWriterPutInItsBlock) {
  uint16_t port = start_on_loopback(*server, echo_written);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  for (const std::string& request : {std::string("abc"), std::string(4096, 'x'), std::string("GET / HTTP/1.1\r\n")}) {
    std::string expected(request.rbegin(), request.rend());
    ASSERT_TRUE(tc::send_all(c, request));
    EXPECT_EQ(tc::recv_exact(c, expected.size()), expected);
  }
  tc::close_graceful(c);
  ASSERT_TRUE(rec->wait_for([] { return rec->closed == 1; }));
  // Every data event (the long one may come in pieces, each reversed on
  // its own, which all-x survives) saw both refusals.
  std::lock_guard<std::mutex> lock(rec->m);
  const auto data_events = std::count(rec->log[0].events.begin(), rec->log[0].events.end(), EVENT_DATA);
  EXPECT_EQ(g_refusals_right.load(), data_events);
}

// ---------------------------------------------------------------- the object

TEST_F(ServerTest, StoppedObjectGivesEmptyResults) {
  CompletionPortServer never;
  never.stop();
  never.stop();
  EXPECT_EQ(never.slot, 0);
  IoContext* none = nullptr;  // a stopped object must not look at the handle
  ClientInfo info = never.get_client_info(none);
  EXPECT_EQ(info.socket, 0);
  EXPECT_EQ(info.address, 0u);
  EXPECT_EQ(info.text, "");
  EXPECT_EQ(never.read_received(none, 10), "");
  EXPECT_FALSE(never.send(none, "x"));
  never.close_client(none);

  // Stopped after running: the same.
  ASSERT_NE(start_on_loopback(*server, echo), 0);
  server->stop();
  EXPECT_EQ(server->slot, 0);
  EXPECT_FALSE(server->send(none, "x"));
  EXPECT_EQ(server->read_received(none, 10), "");
  EXPECT_FALSE(slot_at(1).in_use);
}

TEST_F(ServerTest, TenServersRunAndTheEleventhFails) {
  std::vector<CompletionPortServer*> servers;
  for (int i = 0; i < 10; ++i) {
    servers.push_back(new CompletionPortServer);
    ASSERT_NE(start_on_loopback(*servers.back(), record_only, 1), 0);
    EXPECT_EQ(servers.back()->slot, i + 1);
  }
  CompletionPortServer eleventh;
  EXPECT_FALSE(eleventh.start("127.0.0.1", true, 0, record_only, 1, 0));
  EXPECT_EQ(eleventh.slot, 0);

  // A restart takes the lowest free slot; a duplicate shares the slot.
  servers[2]->stop();
  servers[5]->stop();
  ASSERT_NE(start_on_loopback(*servers[7], record_only, 1), 0);  // leaves 8, takes 3
  EXPECT_EQ(servers[7]->slot, 3);
  EXPECT_FALSE(slot_at(8).in_use);
  CompletionPortServer* copy = servers[7]->duplicate();
  EXPECT_EQ(copy->slot, 3);
  copy->slot = 0;  // the original stops it
  delete copy;
  for (auto* s : servers) delete s;  // each destructor stops its server
  for (int n = 1; n <= SLOT_COUNT; ++n) EXPECT_FALSE(slot_at(n).in_use) << n;
}

TEST_F(ServerTest, AcceptCountZeroPostsOneHundredAndNegativeNone) {
  struct Case {
    int32_t asked;
    int32_t pending;
  };
  for (Case k : {Case{0, 100}, Case{7, 7}, Case{1, 1}, Case{-3, 0}}) {
    CompletionPortServer s;
    ASSERT_NE(start_on_loopback(s, record_only, k.asked), 0);
    EXPECT_EQ(slot_at(s.slot).outstanding.balance(), k.pending) << k.asked;
    s.stop();
    EXPECT_EQ(slot_at(1).blocks_left_at_stop, 0);
  }
  // With no accept posted, a connection is never reported.
  CompletionPortServer s;
  uint16_t port = start_on_loopback(s, record_only, -1);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);  // the backlog takes it
  EXPECT_FALSE(rec->wait_for([] { return rec->connected > 0; }, 300));
  if (c != tc::NO_SOCKET) tc::close_raw(c);
}

TEST_F(ServerTest, StartFailsWithTheSlotLeftFree) {
  uint16_t taken = 0;
  tc::sock_t holder = tc::listen_on_loopback(&taken);
  ASSERT_NE(taken, 0);
  struct Case {
    const char* address;
    int32_t port;
    uint32_t error;  // what start_error() names: Winsock's numbers on both platforms
  };
  for (Case k : {Case{"127.0.0.1", taken, cport::WSAEADDRINUSE_CODE}, Case{"127.0.0.256", 0, cport::WSAEADDRNOTAVAIL_CODE}, Case{"not an address", 0, cport::WSAEADDRNOTAVAIL_CODE}}) {
    EXPECT_FALSE(server->start(k.address, true, k.port, record_only, 1, 0)) << k.address;
    EXPECT_EQ(server->start_error(), k.error) << k.address;
    EXPECT_EQ(server->slot, 0);
    EXPECT_FALSE(slot_at(1).in_use);
    EXPECT_EQ(slot_at(1).heap->handle, nullptr);
  }
  // Not bound to the address: every local address, whatever the text says.
  ASSERT_TRUE(server->start("not an address", false, 0, echo, 1, 0));
  EXPECT_EQ(server->start_error(), 0u);
  uint16_t port = cport::local_port(slot_at(server->slot).listen_socket);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  ASSERT_TRUE(tc::send_all(c, "any"));
  EXPECT_EQ(tc::recv_exact(c, 3), "any");
  tc::close_raw(c);
  tc::close_raw(holder);
}

TEST_F(ServerTest, NetworkNotStartedMakesEveryStartFail) {
  g_network_ready = false;
  EXPECT_FALSE(server->start("127.0.0.1", true, 0, record_only, 1, 0));
  EXPECT_EQ(server->start_error(), 0u);  // no system call failed
  EXPECT_FALSE(slot_at(1).in_use);
  EXPECT_EQ(slot_at(1).heap->handle, nullptr);
}

// ---------------------------------------------------------------- stop

TEST_F(ServerTest, IdleStopReturnsAfterOnePoll) {
  ASSERT_NE(start_on_loopback(*server, record_only), 0);
  auto t0 = Clock::now();
  server->stop();
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 95);  // a poll follows every pause
  // Idle workers take their quit within the first pause.
  EXPECT_EQ(slot_at(1).stop_polls, 1);
  for (cport::Handle t : slot_at(1).threads) {
    uint32_t code = 0;
    ASSERT_TRUE(cport::thread_exit_code(t, &code));
    EXPECT_EQ(code, 1u);
  }
}

std::atomic<int> g_answered{0};

void slow_echo(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event == EVENT_CONNECTED) tc::set_send_buffer(server->get_client_info(c).socket, 2048);
  if (event == EVENT_DATA) {
    for (int i = 0; i < 8; ++i) server->send(c, Bytes(4096, 'z'));
    g_answered++;
  }
}

TEST_F(ServerTest, StopWithOpenConnectionsAndPendingSendsFreesEverything) {
  uint16_t port = start_on_loopback(*server, slow_echo, 20);
  ASSERT_NE(port, 0);
  std::vector<tc::sock_t> clients;
  for (int i = 0; i < 40; ++i) {
    tc::sock_t c = tc::connect_to(port, 2048);
    ASSERT_NE(c, tc::NO_SOCKET);
    if (i % 2 == 0) {
      ASSERT_TRUE(tc::send_all(c, "q"));  // never read: its sends stay pending
    }
    clients.push_back(c);
  }
  ASSERT_TRUE(rec->wait_for([] { return rec->connected == 40 && g_answered == 20; }));
#ifdef _WIN32
  // Under Wine the operations cut off by closing their sockets report no
  // completion, so the stop cannot show the heap unused and leaves it.
  const bool heap_checked = !tc::under_wine();
#else
  const bool heap_checked = true;
#endif
  server->stop();
  rec->stopped = true;
  const bool abandoned = slot_at(1).heap_abandoned;
  const int32_t blocks_left = slot_at(1).blocks_left_at_stop;
  EXPECT_EQ(slot_at(1).heap->handle, nullptr);
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_EQ(rec->closed, 0);  // cut off by the stop: no EVENT_CLOSED
  for (tc::sock_t c : clients) EXPECT_TRUE(tc::peer_closed(c));
  for (tc::sock_t c : clients) tc::close_raw(c);
  EXPECT_TRUE(rec->problems.empty());

  if (!heap_checked) GTEST_SKIP() << "under Wine no operation cut off by a close completes";
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(blocks_left, 0);
}

}  // namespace
