// The native port's queue: finished operations and posted packets, taken by
// any thread in GetQueuedCompletionStatus fashion.
//
// The queue knows the reactor only as a task: a thread that finds the
// shared queue empty runs a round of it, waiting in epoll_wait until
// readiness lets some operations finish. Any number of threads may do so at
// once; the kernel hands each ready socket to one of them, a few at a time,
// so the work spreads over the threads without a lock of ours. The thread
// takes the first finished operation and keeps the others in a private
// queue that it takes first at its next dequeue.
//
// The private queue also takes the packets of the operations a thread
// finishes at once between two dequeues (a worker handling a packet): it
// would be back for them anyway, and so they cost no lock and no wake-up.
// The shared queue holds posted packets and what other threads finish; a
// packet put there wakes one thread in epoll_wait through the port's
// eventfd, and each thread that takes one while more wait wakes the next.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <vector>
#include <new>

#include "server/completion_port_posix.h"

namespace cport::posix {

// The sockets of a port are spread over several epoll instances, one per
// processor, each watched by the threads whose home it is: threads that
// wait at the same time do not all meet on one instance's lock. One thread
// at a time watches them all through a further instance (the "lookout"),
// so that a ready socket whose own watchers are busy still finds a thread.
struct Shard {
  int epfd = -1;
};

struct Port : Object {
  std::mutex m;
  std::deque<Packet> queue;
  int evfd = -1;  // wakes a thread in epoll_wait, on every instance
  std::vector<Shard> shards;
  int lookout_epfd = -1;  // the shards' instances; -1 with a single shard
  std::atomic<bool> lookout_taken{false};
  std::atomic<uint32_t> next_socket{0};
  std::atomic<uint32_t> next_home{0};
};

namespace {

constexpr uint64_t INTERRUPT_TAG = ~uint64_t(0);
constexpr uint32_t MAX_SHARDS = 64;
constexpr uint32_t MIN_PROCESSORS_FOR_SHARDS = 4;

// The shard this thread watches when it is not the lookout.
struct Home {
  Port* port = nullptr;
  uint32_t shard = 0;
};
thread_local Home t_home;

// The port this thread dequeues from and is coming back to, and what it
// finished meanwhile.
struct PrivateQueue {
  Port* port = nullptr;
  std::vector<Packet> packets;  // taken from `next` on; kept allocated
  size_t next = 0;
  bool empty() const { return next == packets.size(); }
  Packet pop() {
    Packet pk = packets[next++];
    if (next == packets.size()) {
      packets.clear();
      next = 0;
    }
    return pk;
  }
};
thread_local PrivateQueue t_private;
thread_local std::vector<Packet> t_reactor_done;

void interrupt(Port* p) {
  uint64_t one = 1;
  ssize_t r = ::write(p->evfd, &one, sizeof one);
  (void)r;
}

Port* port_of(Handle h) {
  auto* p = static_cast<Port*>(h);
  return p && p->kind == Kind::PORT ? p : nullptr;
}

void take(const Packet& pk, uint32_t* bytes, uintptr_t* key, Overlapped** ov) {
  *bytes = pk.bytes;
  *key = pk.key;
  *ov = pk.ov;
  t_last_error = pk.error;
}

// One round of the reactor on the shard this thread should watch: the
// lookout's post when it is free, else the thread's home.
void watch(Port* p, int timeout_ms, std::vector<Packet>& done) {
  if (p->lookout_epfd >= 0 && !p->lookout_taken.exchange(true, std::memory_order_acquire)) {
    epoll_event ev;
    int n = ::epoll_wait(p->lookout_epfd, &ev, 1, timeout_ms);
    p->lookout_taken.store(false, std::memory_order_release);
    if (n != 1) return;
    if (ev.data.u64 == INTERRUPT_TAG) {
      uint64_t value;
      ssize_t r = ::read(p->evfd, &value, sizeof value);
      (void)r;
      return;
    }
    run_reactor(p->shards[ev.data.u64].epfd, p->evfd, INTERRUPT_TAG, 0, done);
    return;
  }
  if (t_home.port != p) {
    t_home.port = p;
    t_home.shard = p->next_home.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(p->shards.size());
  }
  run_reactor(p->shards[t_home.shard].epfd, p->evfd, INTERRUPT_TAG, timeout_ms, done);
}

}  // namespace

int port_epoll(Port* p) {
  uint32_t i = p->next_socket.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(p->shards.size());
  return p->shards[i].epfd;
}

void deliver(Port* p, const Packet* packets, size_t count) {
  if (!p || count == 0) return;
  if (t_private.port == p) {
    for (size_t i = 0; i < count; ++i) t_private.packets.push_back(packets[i]);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p->m);
    for (size_t i = 0; i < count; ++i) p->queue.push_back(packets[i]);
  }
  interrupt(p);
}

Port* create_port() {
  auto* p = new (std::nothrow) Port;
  if (!p) return nullptr;
  p->kind = Kind::PORT;
  p->evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // On few processors the lookout's extra round costs more than the one
  // instance's lock: measured on 2, 2.9 system calls a request against 2.5,
  // and no gain in requests.
  uint32_t count = processor_count();
  if (count > MAX_SHARDS) count = MAX_SHARDS;
  if (count < MIN_PROCESSORS_FOR_SHARDS) count = 1;
  p->shards.resize(count);
  bool ok = p->evfd >= 0;
  // Each instance hears the eventfd: a posted packet wakes one thread of
  // each, whichever shard it watches.
  auto add_interrupt = [&](int epfd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = INTERRUPT_TAG;
    return epfd >= 0 && ::epoll_ctl(epfd, EPOLL_CTL_ADD, p->evfd, &ev) == 0;
  };
  for (Shard& sh : p->shards) {
    sh.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    ok = ok && add_interrupt(sh.epfd);
  }
  if (ok && count > 1) {
    p->lookout_epfd = ::epoll_create1(EPOLL_CLOEXEC);
    ok = add_interrupt(p->lookout_epfd);
    for (uint32_t i = 0; ok && i < count; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;  // level: ready as long as the shard has ready sockets
      ev.data.u64 = i;
      ok = ::epoll_ctl(p->lookout_epfd, EPOLL_CTL_ADD, p->shards[i].epfd, &ev) == 0;
    }
  }
  if (!ok) {
    destroy_port(p);
    return nullptr;
  }
  return p;
}

void destroy_port(Port* p) {
  if (t_private.port == p) {
    t_private.port = nullptr;
    t_private.packets.clear();
    t_private.next = 0;
  }
  if (t_home.port == p) t_home.port = nullptr;
  if (p->lookout_epfd >= 0) ::close(p->lookout_epfd);
  for (Shard& sh : p->shards) {
    if (sh.epfd >= 0) ::close(sh.epfd);
  }
  if (p->evfd >= 0) ::close(p->evfd);
  p->kind = Kind{};
  delete p;
}

}  // namespace cport::posix

namespace cport {

using namespace cport::posix;

bool post_completion(Handle port, uint32_t bytes, uintptr_t key, Overlapped* ov) {
  Port* p = port_of(port);
  if (!p) return false;
  // Posted packets always go through the shared queue: they are meant for
  // whichever thread comes first (a quit ends exactly one).
  Packet pk{bytes, 0, key, ov};
  {
    std::lock_guard<std::mutex> lock(p->m);
    p->queue.push_back(pk);
  }
  interrupt(p);
  return true;
}

bool get_completion(Handle port, uint32_t* bytes, uintptr_t* key, Overlapped** ov, uint32_t timeout_ms) {
  Port* p = port_of(port);
  *bytes = 0;
  *key = 0;
  *ov = nullptr;
  if (!p) {
    t_last_error = ERROR_INVALID_HANDLE_CODE;
    return false;
  }
  if (t_private.port == p && !t_private.empty()) {
    Packet pk = t_private.pop();
    take(pk, bytes, key, ov);
    return pk.error == 0;
  }
  // Another port's private packets: hand them to their queue first.
  if (t_private.port && t_private.port != p) {
    Port* other = t_private.port;
    t_private.port = nullptr;
    while (!t_private.empty()) {
      Packet pk = t_private.pop();
      deliver(other, &pk, 1);
    }
  }
  t_private.port = nullptr;

  using clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == WAIT_FOREVER;
  const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  std::vector<Packet>& done = t_reactor_done;
  for (;;) {
    bool found = false;
    bool more = false;
    Packet pk{};
    {
      std::lock_guard<std::mutex> lock(p->m);
      if (!p->queue.empty()) {
        pk = p->queue.front();
        p->queue.pop_front();
        found = true;
        more = !p->queue.empty();
      }
    }
    if (found) {
      if (more) interrupt(p);  // the next thread for the next packet
      take(pk, bytes, key, ov);
      // A posted packet may end the thread (a quit): it may not come back,
      // so what it finishes until then goes to the shared queue.
      if (pk.ov) t_private.port = p;
      return pk.error == 0;
    }
    int remaining = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        t_last_error = WAIT_TIMEOUT_CODE;
        return false;
      }
      remaining = static_cast<int>(left);
    }
    done.clear();
    watch(p, remaining, done);
    if (done.empty()) continue;  // woken for the shared queue, or the time is up
    for (size_t i = 1; i < done.size(); ++i) t_private.packets.push_back(done[i]);
    t_private.port = p;
    take(done[0], bytes, key, ov);
    return done[0].error == 0;
  }
}

}  // namespace cport
