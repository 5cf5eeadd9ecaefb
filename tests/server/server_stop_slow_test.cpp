// A stop whose worker never comes back from the callback: it waits out the
// time-out, terminates the worker and still frees what is safe to free.
#include "tests/server/test_support.h"

namespace {

std::atomic<bool> g_stuck{false};

void stuck_on_data(int32_t event, ConnectionHandle c, int32_t bytes) {
  rec->record(server, event, c, bytes);
  if (event != EVENT_DATA) return;
  g_stuck = true;
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // until terminated
}

TEST_F(ServerTest, StopTerminatesAWorkerStuckInTheCallback) {
  uint16_t port = start_on_loopback(*server, stuck_on_data);
  ASSERT_NE(port, 0);
  tc::sock_t c = tc::connect_to(port);
  ASSERT_NE(c, tc::NO_SOCKET);
  ASSERT_TRUE(tc::send_all(c, "hang"));
  ASSERT_TRUE(rec->wait_for([] { return g_stuck.load(); }));
#ifdef _WIN32
  // Under Wine an operation whose issuing thread is gone never completes, so
  // that stop cannot show the heap unused: that part is not checked there.
  const bool heap_checked = !tc::under_wine();
#else
  const bool heap_checked = true;
#endif

  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 5000);
  for (cport::Handle t : slot_at(1).threads) {
    uint32_t code = 0;
    ASSERT_TRUE(cport::thread_exit_code(t, &code));
    EXPECT_EQ(code, 1u);  // the others ended with 1, the stuck one was terminated with 1
  }
  // Every worker is terminated, as the time-out demands. Their operations
  // still complete when the sockets close, so the heap goes; where they
  // cannot (Wine), the stop leaves the heap rather than free what may be
  // written.
  const bool abandoned = slot_at(1).heap_abandoned;
  const int32_t blocks_left = slot_at(1).blocks_left_at_stop;
  EXPECT_TRUE(tc::peer_closed(c));
  tc::close_raw(c);

  // The slot serves again.
  rec->connected = 0;
  ASSERT_NE(start_on_loopback(*server, echo), 0);
  EXPECT_EQ(server->slot, 1);

  if (!heap_checked) GTEST_SKIP() << "under Wine no operation of a terminated worker completes";
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(blocks_left, 0);
}

}  // namespace
