// What a connection to the HTTPS attempt counter may cost: a whole hello
// within its time or it is closed, no more open at once than allowed, and
// no more of its bytes kept than the cap.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "probe/hello_gate.h"
#include "probe/probe_net.h"
#include "tests/probe/client_hello_fixture.h"

using namespace probe;
using probe_net::now_ms;

namespace {

// The closes the gate asks for, as the server would take them.
struct Closes {
  std::mutex m;
  std::condition_variable cv;
  std::vector<HelloGate::Key> asked;
  std::function<void(HelloGate::Key)> hook() {
    return [this](HelloGate::Key k) {
      std::lock_guard<std::mutex> lock(m);
      asked.push_back(k);
      cv.notify_all();
    };
  }
  bool wait_for_count(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return asked.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return asked.size();
  }
};

HelloGate::Key key(uintptr_t n) { return reinterpret_cast<HelloGate::Key>(n); }

}  // namespace

TEST(HelloGate, ASilentConnectionIsClosedWhenItsTimeIsUp) {
  Closes closes;
  HelloGate gate({200, 256, 4096}, closes.hook());
  const int64_t start = now_ms();
  ASSERT_TRUE(gate.admit(key(1)));
  ASSERT_TRUE(gate.admit(key(2)));
  EXPECT_FALSE(gate.feed(key(2), client_hello("h.example").substr(0, 10)).counted) << "not whole yet";
  ASSERT_TRUE(closes.wait_for_count(2, 5000));
  const int64_t took = now_ms() - start;
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(std::set<HelloGate::Key>(closes.asked.begin(), closes.asked.end()),
            (std::set<HelloGate::Key>{key(1), key(2)}));
  EXPECT_EQ(gate.open_now(), 0u);
  // Its close event comes later, and finds nothing left.
  gate.forget(key(1));
  EXPECT_FALSE(gate.feed(key(1), client_hello("late.example")).counted);
}

TEST(HelloGate, AWholeHelloIsCountedOnceAndNeverClosedByTheGate) {
  Closes closes;
  HelloGate gate({100, 256, 4096}, closes.hook());
  ASSERT_TRUE(gate.admit(key(1)));
  ASSERT_TRUE(gate.admit(key(2)));
  const std::string hello = client_hello("cdn.example");
  EXPECT_FALSE(gate.feed(key(1), hello.substr(0, 7)).counted);
  const HelloSeen seen = gate.feed(key(1), hello.substr(7));
  EXPECT_TRUE(seen.counted);
  EXPECT_EQ(seen.name, "cdn.example");
  const HelloSeen noise = gate.feed(key(2), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(noise.counted) << "not TLS: still an attempt";
  EXPECT_EQ(noise.name, "");
  EXPECT_FALSE(gate.feed(key(1), hello).counted) << "once";
  // Another one, left silent, shows the gate's thread has run past both.
  ASSERT_TRUE(gate.admit(key(3)));
  ASSERT_TRUE(closes.wait_for_count(1, 5000));
  EXPECT_EQ(closes.asked, std::vector<HelloGate::Key>{key(3)});
}

TEST(HelloGate, NoMoreOpenThanAllowedAndNoMoreBytesKept) {
  Closes closes;
  HelloGate gate({60000, 3, 100}, closes.hook());
  for (uintptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(gate.admit(key(i)));
  EXPECT_FALSE(gate.admit(key(4)));
  EXPECT_EQ(closes.asked, std::vector<HelloGate::Key>{key(4)}) << "closed on arrival";
  gate.forget(key(4));  // its close event
  // A hello that claims more than the cap: given up at the cap, counted
  // without a name, and its place is free again.
  const std::string big = client_hello(std::string(200, 'a') + ".example");
  EXPECT_FALSE(gate.feed(key(1), big.substr(0, 60)).counted);
  const HelloSeen cut = gate.feed(key(1), big.substr(60));
  EXPECT_TRUE(cut.counted);
  EXPECT_EQ(cut.name, "");
  EXPECT_EQ(gate.open_now(), 2u);
  EXPECT_TRUE(gate.admit(key(5)));
  // A connection that ends on its own frees its place too.
  gate.forget(key(2));
  EXPECT_TRUE(gate.admit(key(6)));
  EXPECT_EQ(closes.count(), 1u);
}

TEST(HelloGate, NothingIsClosedAfterStop) {
  Closes closes;
  HelloGate gate({50, 256, 4096}, closes.hook());
  ASSERT_TRUE(gate.admit(key(1)));
  gate.stop();
  // Past its time: a gate that still ran would have closed it by now. The
  // one wait that cannot be an event: the absence of one.
  EXPECT_FALSE(closes.wait_for_count(1, 300));
}
