// The native port's queue: finished operations and posted packets, taken by
// any thread in GetQueuedCompletionStatus fashion.
//
// The queue knows the reactor only as a task: a thread that finds the
// shared queue empty runs a round of it, which waits until readiness lets
// some operations finish. Any number of threads may do so at once. The
// thread takes the first finished operation and keeps the others in a
// private queue that it takes first at its next dequeue.
//
// The private queue also takes the packets of the operations a thread
// finishes at once between two dequeues (a worker handling a packet): it
// would be back for them anyway, and so they cost no lock and no wake-up.
// The shared queue holds posted packets and what other threads finish; a
// packet put there wakes one thread in its round, and each thread that
// takes one while more wait wakes the next.
#include <chrono>
#include <deque>
#include <vector>
#include <new>

#include "server/completion_port_posix.h"

namespace cport::posix {

struct Port : Object {
  std::mutex m;
  std::deque<Packet> queue;
  // The queue's length, written under the lock and read without it: a
  // thread that finds the queue empty goes to the reactor without taking
  // the lock, which every request would otherwise meet.
  std::atomic<size_t> queued{0};
  Reactor* reactor = nullptr;
};

namespace {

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

}  // namespace

Reactor* port_reactor(Port* p) { return p->reactor; }

void deliver(Port* p, const Packet* packets, size_t count) {
  if (!p || count == 0) return;
  if (t_private.port == p) {
    for (size_t i = 0; i < count; ++i) t_private.packets.push_back(packets[i]);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p->m);
    for (size_t i = 0; i < count; ++i) p->queue.push_back(packets[i]);
    p->queued.store(p->queue.size(), std::memory_order_release);
  }
  wake_reactor(p->reactor);
}

Port* create_port() {
  auto* p = new (std::nothrow) Port;
  if (!p) return nullptr;
  p->kind = Kind::PORT;
  p->reactor = create_reactor();
  if (!p->reactor) {
    delete p;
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
  destroy_reactor(p->reactor);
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
    p->queued.store(p->queue.size(), std::memory_order_release);
  }
  wake_reactor(p->reactor);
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
      // A packet queued after this look also wakes the reactor, so the
      // round below returns for it.
      std::unique_lock<std::mutex> lock(p->m, std::defer_lock);
      if (p->queued.load(std::memory_order_acquire) != 0) lock.lock();
      if (lock.owns_lock() && !p->queue.empty()) {
        pk = p->queue.front();
        p->queue.pop_front();
        p->queued.store(p->queue.size(), std::memory_order_release);
        found = true;
        more = !p->queue.empty();
      }
    }
    if (found) {
      if (more) wake_reactor(p->reactor);  // the next thread for the next packet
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
    run_reactor_round(p->reactor, remaining, done);
    if (done.empty()) continue;  // woken for the shared queue, or the time is up
    for (size_t i = 1; i < done.size(); ++i) t_private.packets.push_back(done[i]);
    t_private.port = p;
    take(done[0], bytes, key, ov);
    return done[0].error == 0;
  }
}

}  // namespace cport
