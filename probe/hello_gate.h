// What the HTTPS attempt counter lets a connection cost: it must send its
// whole TLS hello within a time limit, at most so many are open at once (a
// newcomer past that is closed on arrival), and the bytes kept for one
// while its hello is read are capped. A thread of the gate's own closes the
// ones whose time is up, so a client that connects and says nothing holds
// nothing for long.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/text.h"

namespace probe {

struct HelloLimits {
  int hello_ms = 5000;       // a whole hello within this, from the accept
  size_t max_open = 256;     // connections open at once
  size_t max_bytes = 4096;   // hello bytes kept per connection
};

// One hello read to its end, or given up.
struct HelloSeen {
  bool counted = false;  // an attempt to count (the name may be empty)
  Text name;             // the server name it asked for, if it said one
};

class HelloGate {
 public:
  // `close` ends a connection; the gate calls it with its lock held, on its
  // own thread for a connection whose time ran out (so the connection has
  // not yet been forgotten: see forget) and on the caller's in `admit`.
  using Key = const void*;
  HelloGate(HelloLimits limits, std::function<void(Key)> close);
  ~HelloGate();
  HelloGate(const HelloGate&) = delete;
  HelloGate& operator=(const HelloGate&) = delete;

  // A connection was accepted: false (and closed) when as many as allowed
  // are open already.
  bool admit(Key connection);
  // Bytes of its hello arrived: what the hello said once it is whole, not
  // TLS, or past the byte cap (then the caller closes it); nothing to count
  // yet otherwise.
  HelloSeen feed(Key connection, std::string_view bytes);
  // The connection is gone (closed by anyone): it holds nothing any more.
  // The caller's close event comes here, so a close the gate asked for
  // never races the end of the connection it names.
  void forget(Key connection);

  // Stops the thread: no close is asked for after this returns.
  void stop();

  size_t open_now() const;

 private:
  struct Pending {
    Key connection;
    int64_t deadline_ms;
    Text bytes;
  };
  void reap();

  const HelloLimits limits_;
  const std::function<void(Key)> close_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // In the order they came, so the first one's deadline is the nearest.
  std::list<Pending> pending_;
  std::unordered_map<Key, std::list<Pending>::iterator> by_key_;
  std::thread reaper_;
};

}  // namespace probe
