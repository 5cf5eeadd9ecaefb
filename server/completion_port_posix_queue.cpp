// The native port's queue: finished operations and posted packets, taken by
// any thread in GetQueuedCompletionStatus fashion.
//
// The queue knows the reactor only as a task: a thread that finds the
// shared queue empty runs a round of it, which waits until readiness lets
// some operations finish. Any number of threads may do so at once. The
// thread takes the first finished operation and keeps the others in a
// private queue that it takes first at its next dequeue. How many threads
// may run at once is the gate's (completion_port_linux_gate.cpp).
//
// The private queue also takes the packets of the operations a thread
// finishes at once between two dequeues (a worker handling a packet): it
// would be back for them anyway, and so they cost no lock and no wake-up.
// The shared queue holds posted packets and what other threads finish; a
// packet put there wakes one thread in its round, and each thread that
// takes one while more wait wakes the next.
#include <chrono>
#include <deque>
#include <new>
#include <vector>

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
  Gate gate;
};

namespace {

using Clock = std::chrono::steady_clock;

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

// The dequeue's answer: the packet's fields, and its error as the last one.
bool hand_over(const Packet& pk, uint32_t* bytes, uintptr_t* key, Overlapped** ov) {
  *bytes = pk.bytes;
  *key = pk.key;
  *ov = pk.ov;
  t_last_error = pk.error;
  return pk.error == 0;
}

bool timed_out() {
  t_last_error = WAIT_TIMEOUT_CODE;
  return false;
}

// Packets go to the shared queue, and a thread in its round hears of them.
template <typename Next>
void share(Port* p, Next next) {
  {
    std::lock_guard<std::mutex> lock(p->m);
    next([p](const Packet& pk) { p->queue.push_back(pk); });
    p->queued.store(p->queue.size(), std::memory_order_release);
  }
  wake_reactor(p->reactor);
}

// What this thread kept and may not take now goes to whoever runs next:
// its packets of `p` when it holds no place there, and its place and
// packets of another port.
void give_back_kept(Port* p, bool placed) {
  if (!placed && t_private.port == p && !t_private.empty()) {
    share(p, [](auto push) {
      while (!t_private.empty()) push(t_private.pop());
    });
  }
  gate_leave_others(&p->gate);
  if (t_private.port && t_private.port != p) {
    Port* other = t_private.port;
    t_private.port = nullptr;
    while (!t_private.empty()) {
      Packet pk = t_private.pop();
      deliver(other, &pk, 1);
    }
  }
  t_private.port = nullptr;
}

// The first packet of the shared queue, if there is one.
bool take_shared(Port* p, Packet& pk) {
  if (p->queued.load(std::memory_order_acquire) == 0) return false;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(p->m);
    if (p->queue.empty()) return false;
    pk = p->queue.front();
    p->queue.pop_front();
    p->queued.store(p->queue.size(), std::memory_order_release);
    more = !p->queue.empty();
  }
  if (more) wake_reactor(p->reactor);  // the next thread for the next packet
  // A packet posted without an OVERLAPPED (the server's quit) may end the
  // thread or park it for good: what it finishes until it comes back goes
  // to the shared queue, and its place goes at once to whoever needs one.
  if (pk.ov) {
    t_private.port = p;
  } else {
    gate_leave(&p->gate);
  }
  return true;
}

// Nothing to take: a round of the reactor, keeping the place. A packet
// queued after the look at the shared queue also wakes the reactor, so the
// round returns for it. True with the first packet the round finished in
// `pk`, the others kept for the next dequeues.
bool take_from_round(Port* p, int timeout_ms, Packet& pk) {
  std::vector<Packet>& done = t_reactor_done;
  done.clear();
  // Its own instance alone while every instance is held: one given back
  // later wakes a thread, which then looks again.
  const bool alone = round_alone(p->reactor);
  gate_round_begins(alone);
  run_reactor_round(p->reactor, alone, timeout_ms, done);
  gate_round_ends();
  if (done.empty()) return false;  // woken for the shared queue, or the time is up
  for (size_t i = 1; i < done.size(); ++i) t_private.packets.push_back(done[i]);
  t_private.port = p;
  pk = done[0];
  return true;
}

// Milliseconds left until `deadline` for a round (-1: no limit); false
// when none are.
bool time_left(bool forever, Clock::time_point deadline, int& remaining) {
  remaining = -1;
  if (forever) return true;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  remaining = static_cast<int>(left);
  return true;
}

}  // namespace

Reactor* port_reactor(Port* p) { return p->reactor; }

void deliver(Port* p, const Packet* packets, size_t count) {
  if (!p || count == 0) return;
  if (t_private.port == p) {
    for (size_t i = 0; i < count; ++i) t_private.packets.push_back(packets[i]);
    return;
  }
  share(p, [packets, count](auto push) {
    for (size_t i = 0; i < count; ++i) push(packets[i]);
  });
}

Port* create_port(uint32_t concurrency) {
  auto* p = new (std::nothrow) Port;
  if (!p) return nullptr;
  p->kind = Kind::PORT;
  p->gate.concurrency = static_cast<int32_t>(concurrency != 0 ? concurrency : processor_count());
  p->reactor = create_reactor(static_cast<uint32_t>(p->gate.concurrency));
  if (!p->reactor) {
    delete p;
    return nullptr;
  }
  p->gate.reactor = p->reactor;
  return p;
}

void destroy_port(Port* p) {
  if (t_private.port == p) {
    t_private.port = nullptr;
    t_private.packets.clear();
    t_private.next = 0;
  }
  gate_forget(&p->gate);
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
  const Packet pk{bytes, 0, key, ov};
  share(p, [&pk](auto push) { push(pk); });
  return true;
}

// A thread that holds a place and finds work keeps running; one without a
// place first gives back what it kept, then waits for a place; a placed
// thread takes the shared queue's first packet, else runs a round of the
// reactor, until one comes or the time is up.
bool get_completion(Handle port, uint32_t* bytes, uintptr_t* key, Overlapped** ov, uint32_t timeout_ms) {
  Port* p = port_of(port);
  *bytes = 0;
  *key = 0;
  *ov = nullptr;
  if (!p) {
    t_last_error = ERROR_INVALID_HANDLE_CODE;
    return false;
  }
  bool placed = gate_begin_dequeue(&p->gate);
  if (placed && t_private.port == p && !t_private.empty()) return hand_over(t_private.pop(), bytes, key, ov);
  give_back_kept(p, placed);

  const bool forever = timeout_ms == WAIT_FOREVER;
  // A worker waits without a limit: no clock read for it on every round.
  const auto deadline = forever ? Clock::time_point{} : Clock::now() + std::chrono::milliseconds(timeout_ms);
  Packet pk{};
  for (;;) {
    if (!placed && !(placed = gate_enter(&p->gate, forever, deadline))) return timed_out();
    if (take_shared(p, pk)) return hand_over(pk, bytes, key, ov);
    int remaining = -1;
    if (!time_left(forever, deadline, remaining)) {
      gate_leave(&p->gate);
      return timed_out();
    }
    if (take_from_round(p, remaining, pk)) return hand_over(pk, bytes, key, ov);
  }
}

}  // namespace cport
