// Load and faults on loopback, bounded in count and time: many keep-alive
// connections pipelining, connections opened and closed by the thousand,
// resets mid-request, and a stop while all of it is in flight. Every
// connection must end in exactly one EVENT_CLOSED or be cut off by the stop.
#include "tests/server/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string REQUEST = "GET /depot/123/chunk/abcdef HTTP/1.1\r\nHost: cdn.example\r\n\r\n";

// Echo, but "bye" makes the server close the connection itself.
void load_callback(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event != EVENT_DATA) return;
  Bytes data = server->read_received(c, bytes);
  if (data.compare(0, 3, "bye") == 0) {
    server->close_client(c);
  } else {
    server->send(c, data);
  }
}

struct LoadResult {
  std::atomic<long> requests{0};
  std::atomic<long> mismatches{0};
};

// `connections` keep-alive connections on one thread: each round sends a
// burst of `depth` requests on every connection, then reads every answer.
void pipeline(uint16_t port, int connections, int depth, Clock::time_point until, const std::atomic<bool>& quit,
              LoadResult& result, bool tolerate_errors) {
  std::vector<tc::sock_t> socks;
  for (int i = 0; i < connections; ++i) {
    tc::sock_t s = tc::connect_to(port);
    if (s == tc::NO_SOCKET) {
      if (!tolerate_errors) result.mismatches++;
      continue;
    }
    tc::set_timeout(s, tolerate_errors ? 1000 : 5000);
    socks.push_back(s);
  }
  std::string burst;
  for (int i = 0; i < depth; ++i) burst += REQUEST;
  while (Clock::now() < until && !quit) {
    for (tc::sock_t s : socks) tc::send_all(s, burst);
    bool failed = false;
    for (tc::sock_t s : socks) {
      std::string got = tc::recv_exact(s, burst.size());
      if (got != burst) {
        failed = true;
        if (!tolerate_errors) result.mismatches++;
      } else {
        result.requests += depth;
      }
    }
    if (failed && tolerate_errors) break;
  }
  for (tc::sock_t s : socks) tc::close_graceful(s);
}

// `count` short connections, in turn: a request answered then a graceful
// close; a close without data; half a request then a reset; a server-side close.
void open_close(uint16_t port, int count, const std::atomic<bool>& quit, LoadResult& result, bool tolerate_errors) {
  for (int i = 0; i < count && !quit; ++i) {
    tc::sock_t s = tc::connect_to(port);
    if (s == tc::NO_SOCKET) {
      if (!tolerate_errors) result.mismatches++;
      continue;
    }
    if (tolerate_errors) tc::set_timeout(s, 1000);
    switch (i % 4) {
      case 0:
        tc::send_all(s, REQUEST);
        if (tc::recv_exact(s, REQUEST.size()) != REQUEST && !tolerate_errors) result.mismatches++;
        tc::close_graceful(s);
        break;
      case 1:
        tc::close_graceful(s);
        break;
      case 2:
        tc::send_all(s, REQUEST.substr(0, 20));
        tc::close_reset(s);
        break;
      case 3:
        tc::send_all(s, "bye");
        if (!tc::peer_closed(s) && !tolerate_errors) result.mismatches++;
        tc::close_raw(s);
        break;
    }
    result.requests++;
  }
}

class ServerLoadTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    rec->keep_data = false;
  }

  // Every connection reported closed exactly once, nothing out of order.
  void expect_all_closed(int expected) {
    ASSERT_TRUE(rec->wait_for([&] { return rec->closed == expected; }, 60000))
        << rec->closed << " of " << expected << " closed";
    std::lock_guard<std::mutex> lock(rec->m);
    EXPECT_EQ(rec->connected, expected);
    EXPECT_TRUE(rec->open.empty());
    EXPECT_EQ(rec->closed_alone, 0);
    EXPECT_TRUE(rec->problems.empty()) << rec->problems[0];
  }

  void expect_heap_empty_after_stop() {
    int32_t n = server->slot;
    server->stop();
    EXPECT_FALSE(slot_at(n).heap_abandoned);
    EXPECT_EQ(slot_at(n).blocks_left_at_stop, 0);
  }
};

TEST_F(ServerLoadTest, TwoHundredKeepAliveConnectionsPipelining) {
  uint16_t port = start_on_loopback(*server, load_callback, 250);
  ASSERT_NE(port, 0);
  LoadResult result;
  std::atomic<bool> quit{false};
  auto until = Clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) clients.emplace_back(pipeline, port, 50, 4, until, std::cref(quit), std::ref(result), false);
  for (auto& t : clients) t.join();
  EXPECT_EQ(result.mismatches, 0);
  EXPECT_GT(result.requests, 200 * 4);
  expect_all_closed(200);
  expect_heap_empty_after_stop();
}

TEST_F(ServerLoadTest, TwentyThousandConnectionsOpenedAndClosed) {
  uint16_t port = start_on_loopback(*server, load_callback, 100);
  ASSERT_NE(port, 0);
  LoadResult result;
  std::atomic<bool> quit{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) clients.emplace_back(open_close, port, 5000, std::cref(quit), std::ref(result), false);
  for (auto& t : clients) t.join();
  EXPECT_EQ(result.mismatches, 0);
  EXPECT_EQ(result.requests, 20000);
  expect_all_closed(20000);
  expect_heap_empty_after_stop();
}

TEST_F(ServerLoadTest, StopWhileEverythingIsInFlight) {
  uint16_t port = start_on_loopback(*server, load_callback, 100);
  ASSERT_NE(port, 0);
  LoadResult result;
  std::atomic<bool> quit{false};
  auto until = Clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) clients.emplace_back(pipeline, port, 100, 4, until, std::cref(quit), std::ref(result), true);
  for (int t = 0; t < 2; ++t) clients.emplace_back(open_close, port, 1000000, std::cref(quit), std::ref(result), true);
  ASSERT_TRUE(rec->wait_for([] { return rec->connected > 500; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  int32_t n = server->slot;
  server->stop();
  rec->stopped = true;
  quit = true;
  for (auto& t : clients) t.join();

  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_EQ(rec->events_after_stop, 0);
  EXPECT_EQ(rec->connected, rec->closed + static_cast<int>(rec->open.size()));  // closed once, or cut off
  EXPECT_EQ(rec->closed_alone, 0);
  EXPECT_TRUE(rec->problems.empty()) << rec->problems[0];
  EXPECT_FALSE(slot_at(n).heap_abandoned);
  EXPECT_EQ(slot_at(n).blocks_left_at_stop, 0);
  std::printf("stop in flight: %d connections, %d closed, %zu cut off by the stop\n", rec->connected, rec->closed,
              rec->open.size());
}

}  // namespace
