// The native port's queue: finished operations and posted packets, taken by
// any thread in GetQueuedCompletionStatus fashion.
//
// The queue knows the reactor only as a task: a thread that finds the
// shared queue empty runs a round of it, which waits until readiness lets
// some operations finish. Any number of threads may do so at once. The
// thread takes the first finished operation and keeps the others in a
// private queue that it takes first at its next dequeue.
//
// Like a real port, it lets no more threads run at once than its
// concurrency value (the processors). A thread holds one of those places
// from the dequeue that gives it a place until it times out, ends, takes a
// quit packet or gives it up as below; it keeps it while it waits
// in the reactor, so that only threads with a place ever wake for
// readiness. The others wait at the gate and do not wake while the placed
// ones work: more runnable threads than processors would preempt a thread
// that holds packets, and its connections would wait a scheduler slice.
// A placed thread that blocks (sleeps in the kernel out of the reactor: a
// lock, a system call, a wait in its callback) must not hold everything up:
// one waiter at the gate watches, and when no placed thread is in the
// reactor and one has slept through two of its looks, it takes a place
// over the limit. The one that slept gives its place up when it comes
// back, if the port is still over its limit.
//
// Each place below the reactor's count of instances has a number, which a
// thread that takes the place holds with it: while every number is held,
// each numbered thread watches the instance of its number alone, and a
// number given back wakes one thread, which then watches as a lone thread
// does (the lookout or its home) until the number is held again.
//
// The private queue also takes the packets of the operations a thread
// finishes at once between two dequeues (a worker handling a packet): it
// would be back for them anyway, and so they cost no lock and no wake-up.
// The shared queue holds posted packets and what other threads finish; a
// packet put there wakes one thread in its round, and each thread that
// takes one while more wait wakes the next.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "server/completion_port_posix.h"
#include "server/completion_port_testing.h"

namespace cport::posix {

struct Port : Object {
  std::mutex m;
  std::deque<Packet> queue;
  // The queue's length, written under the lock and read without it: a
  // thread that finds the queue empty goes to the reactor without taking
  // the lock, which every request would otherwise meet.
  std::atomic<size_t> queued{0};
  Reactor* reactor = nullptr;

  // The concurrency limit: threads running now, and those at the gate.
  int32_t concurrency = 1;
  std::atomic<int32_t> running{0};
  // The places' numbers, one per reactor instance: which are held, and how
  // many.
  uint32_t numbers = 1;
  std::unique_ptr<std::atomic<bool>[]> number_held;
  std::atomic<uint32_t> numbers_held{0};
  std::atomic<int32_t> gate_waiting{0};
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool gate_watched = false;  // a waiter watches for stuck threads; under gate_m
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

// Where this thread runs, for the gate: every thread that ever dequeued is
// listed, so that a waiter can see which running ones are blocked.
struct RunState {
  std::atomic<Port*> port{nullptr};  // the port whose place this thread holds
  int32_t number = -1;  // its place's number, -1: none; this thread's only
  // In a round of the reactor: one that any ready socket can end (a
  // shared one), or one on the thread's own instance alone.
  enum Round : uint8_t { NONE, SHARED, ALONE };
  std::atomic<uint8_t> in_reactor{NONE};
  std::atomic<uint32_t> dequeues{0};  // moves on at every dequeue
  // Seen stuck, and another thread let in for it: the thread gives its place
  // up when it comes back, if the port is still over its limit.
  std::atomic<bool> displaced{false};
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  RunState();
  ~RunState();
};
std::mutex g_run_states_m;
std::vector<RunState*> g_run_states;

// Takes a free number for the place `r` holds, if one is free.
void take_number(Port* p, RunState& r) {
  r.number = -1;
  for (uint32_t i = 0; i < p->numbers; ++i) {
    if (!p->number_held[i].load(std::memory_order_relaxed) &&
        !p->number_held[i].exchange(true, std::memory_order_acq_rel)) {
      r.number = static_cast<int32_t>(i);
      p->numbers_held.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
  }
}

void give_number_back(Port* p, RunState& r) {
  if (r.number < 0) return;
  p->number_held[static_cast<size_t>(r.number)].store(false, std::memory_order_release);
  p->numbers_held.fetch_sub(1, std::memory_order_acq_rel);
  r.number = -1;
  // Its instance may have no thread of its own now: one thread comes out
  // of its round and watches as a lone thread does.
  if (p->numbers > 1) wake_reactor(p->reactor);
}

RunState::RunState() {
  std::lock_guard<std::mutex> lock(g_run_states_m);
  g_run_states.push_back(this);
}
RunState::~RunState() {
  std::lock_guard<std::mutex> lock(g_run_states_m);
  // A thread that ends holding a place gives it back; under the list's
  // lock, so that its port cannot go meanwhile. The waiters at the gate
  // see it at their next look.
  if (Port* p = port.exchange(nullptr)) {
    give_number_back(p, *this);
    p->running.fetch_sub(1);
  }
  for (size_t i = 0; i < g_run_states.size(); ++i) {
    if (g_run_states[i] == this) {
      g_run_states[i] = g_run_states.back();
      g_run_states.pop_back();
      break;
    }
  }
}
thread_local RunState t_run;

// True when the thread sleeps in the kernel rather than runs (or waits to).
bool thread_blocked(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (!f) return true;  // ended
  char line[512];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  const char* end = std::strrchr(line, ')');
  return !end || end[1] != ' ' || (end[2] != 'R');
}

// A placed thread seen asleep out of the reactor, and at which dequeue.
struct Sleeper {
  pid_t tid;
  uint32_t dequeues;
  bool operator==(const Sleeper& o) const { return tid == o.tid && dequeues == o.dequeues; }
};

// What the watcher's look found.
enum class Look { in_reactor, busy, stuck };

// The watcher's look: is a placed thread of `p` in a shared round of the
// reactor (then readiness and posted packets still find a thread), and if
// none is, has one slept out of the reactor since the last look without
// coming back for a packet (a short sleep on a lock is seldom seen twice)?
// A thread in a round on its own instance alone is not stuck, but it ends
// no other's readiness: one that sleeps in its callback leaves its
// instance's sockets waiting, and is found as any other. With every placed
// thread in the reactor, nothing is to be found. `seen` carries the
// sleepers from one look to the next.
Look look_at_placed(Port* p, std::vector<Sleeper>& seen) {
  std::vector<Sleeper> now;
  {
    std::lock_guard<std::mutex> lock(g_run_states_m);
    for (RunState* r : g_run_states) {
      if (r == &t_run || r->port.load(std::memory_order_acquire) != p) continue;
      const uint8_t round = r->in_reactor.load(std::memory_order_acquire);
      if (round == RunState::SHARED) {
        seen.clear();
        return Look::in_reactor;
      }
      if (round == RunState::NONE) now.push_back({r->tid, r->dequeues.load(std::memory_order_acquire)});
    }
  }
  if (now.empty()) {
    seen.clear();
    return Look::in_reactor;
  }
  std::vector<Sleeper> asleep;
  for (const Sleeper& s : now) {
    if (thread_blocked(s.tid)) asleep.push_back(s);
  }
  for (const Sleeper& s : asleep) {
    for (const Sleeper& before : seen) {
      if (!(s == before)) continue;
      std::lock_guard<std::mutex> lock(g_run_states_m);
      for (RunState* r : g_run_states) {
        if (r->tid == s.tid) r->displaced.store(true, std::memory_order_release);
      }
      seen.clear();
      return Look::stuck;
    }
  }
  seen.swap(asleep);
  return Look::busy;
}

std::atomic<uint32_t> g_places_lent{0};

bool try_take_place(Port* p) {
  int32_t n = p->running.load(std::memory_order_relaxed);
  while (n < p->concurrency) {
    if (p->running.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      t_run.port.store(p, std::memory_order_release);
      take_number(p, t_run);
      return true;
    }
  }
  return false;
}

void leave_place(Port* p) {
  t_run.port.store(nullptr, std::memory_order_release);
  give_number_back(p, t_run);
  p->running.fetch_sub(1, std::memory_order_seq_cst);
  if (p->gate_waiting.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> lock(p->gate_m);
    p->gate_cv.notify_one();
  }
}

// How often the watcher at the gate looks for a stuck placed thread:
// often while none of them is in the reactor, seldom while one is, so that
// an idle server costs a few wake-ups a second.
constexpr auto GATE_LOOK = std::chrono::milliseconds(10);
constexpr auto GATE_LOOK_IDLE = std::chrono::milliseconds(160);

// Waits at the gate for a place. False, with no place taken, when the time
// is up.
template <typename Deadline>
bool wait_for_place(Port* p, bool forever, Deadline deadline) {
  std::unique_lock<std::mutex> lock(p->gate_m);
  p->gate_waiting.fetch_add(1, std::memory_order_seq_cst);
  bool placed = false;
  bool watching = false;
  auto look = GATE_LOOK;
  std::vector<Sleeper> seen;
  for (;;) {
    if (try_take_place(p)) {
      placed = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!forever && now >= deadline) break;
    if (!watching && !p->gate_watched) watching = p->gate_watched = true;
    if (!watching) {
      if (forever) {
        p->gate_cv.wait(lock);
      } else {
        p->gate_cv.wait_until(lock, deadline);
      }
      continue;
    }
    auto until = now + look;
    if (!forever && deadline < until) until = deadline;
    if (p->gate_cv.wait_until(lock, until) != std::cv_status::timeout) continue;
    lock.unlock();
    const Look found = look_at_placed(p, seen);
    lock.lock();
    look = found == Look::in_reactor ? std::min<std::chrono::milliseconds>(look * 2, GATE_LOOK_IDLE) : GATE_LOOK;
    if (found == Look::stuck) {
      // One more place, as a real port lets another thread run.
      g_places_lent.fetch_add(1, std::memory_order_relaxed);
      p->running.fetch_add(1, std::memory_order_acq_rel);
      t_run.port.store(p, std::memory_order_release);
      take_number(p, t_run);  // seldom one free: the stuck thread holds its own
      placed = true;
      break;
    }
  }
  if (watching) {
    p->gate_watched = false;
    p->gate_cv.notify_one();  // the next waiter watches
  }
  p->gate_waiting.fetch_sub(1, std::memory_order_seq_cst);
  return placed;
}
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

Port* create_port(uint32_t concurrency) {
  auto* p = new (std::nothrow) Port;
  if (!p) return nullptr;
  p->kind = Kind::PORT;
  p->concurrency = static_cast<int32_t>(concurrency != 0 ? concurrency : processor_count());
  p->reactor = create_reactor(static_cast<uint32_t>(p->concurrency));
  if (p->reactor) {
    p->numbers = reactor_shards(p->reactor);
    p->number_held.reset(new (std::nothrow) std::atomic<bool>[p->numbers]());
    if (!p->number_held) {
      destroy_reactor(p->reactor);
      p->reactor = nullptr;
    }
  }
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
  // Whoever still holds a place of it holds nothing any more.
  {
    std::lock_guard<std::mutex> lock(g_run_states_m);
    for (RunState* r : g_run_states) {
      Port* expected = p;
      r->port.compare_exchange_strong(expected, nullptr);
    }
  }
  destroy_reactor(p->reactor);
  p->kind = Kind{};
  delete p;
}

}  // namespace cport::posix

namespace cport {

using namespace cport::posix;

uint32_t places_lent() { return g_places_lent.load(); }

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
  t_run.dequeues.store(t_run.dequeues.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  bool placed = t_run.port.load(std::memory_order_relaxed) == p;
  // Another thread was let in while this one slept: if the port is still
  // over its limit, this one gives its place up, and its packets to the
  // others.
  // (A plain look first: the exchange is a full barrier on every dequeue.)
  if (placed && t_run.displaced.load(std::memory_order_relaxed) &&
      t_run.displaced.exchange(false, std::memory_order_acq_rel) &&
      p->running.load(std::memory_order_relaxed) > p->concurrency) {
    leave_place(p);
    placed = false;
  }
  // A thread let in over the limit takes the number the stuck one gave back.
  if (placed && t_run.number < 0 && p->numbers_held.load(std::memory_order_relaxed) < p->numbers) {
    take_number(p, t_run);
  }
  // A thread that holds a place and finds work keeps running.
  if (placed && t_private.port == p && !t_private.empty()) {
    Packet pk = t_private.pop();
    take(pk, bytes, key, ov);
    return pk.error == 0;
  }
  // Packets kept without a place: they go to the shared queue, for whoever
  // runs next.
  if (!placed && t_private.port == p && !t_private.empty()) {
    {
      std::lock_guard<std::mutex> lock(p->m);
      while (!t_private.empty()) p->queue.push_back(t_private.pop());
      p->queued.store(p->queue.size(), std::memory_order_release);
    }
    wake_reactor(p->reactor);
  }
  // Another port's place and private packets: give them back first.
  Port* other_place = t_run.port.load(std::memory_order_relaxed);
  if (other_place && other_place != p) leave_place(other_place);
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
  // A worker waits without a limit: no clock read for it on every round.
  const auto deadline = forever ? clock::time_point{} : clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<Packet>& done = t_reactor_done;
  for (;;) {
    if (!placed) {
      placed = try_take_place(p) || wait_for_place(p, forever, deadline);
      if (!placed) {
        t_last_error = WAIT_TIMEOUT_CODE;
        return false;
      }
    }
    if (p->queued.load(std::memory_order_acquire) != 0) {
      bool found = false;
      bool more = false;
      Packet pk{};
      {
        std::lock_guard<std::mutex> lock(p->m);
        if (!p->queue.empty()) {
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
        // A packet posted without an OVERLAPPED (the server's quit) may
        // end the thread or park it for good: what it finishes until it
        // comes back goes to the shared queue, and its place goes at once
        // to whoever needs one.
        if (pk.ov) {
          t_private.port = p;
        } else {
          leave_place(p);
        }
        return pk.error == 0;
      }
    }
    int remaining = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        leave_place(p);
        t_last_error = WAIT_TIMEOUT_CODE;
        return false;
      }
      remaining = static_cast<int>(left);
    }
    // Nothing to take: wait in the reactor, keeping the place. A packet
    // queued after the look above also wakes the reactor, so the round
    // returns for it.
    done.clear();
    // Its own instance alone while every number is held: a number given
    // back later wakes a thread, which then looks again.
    const bool alone = t_run.number >= 0 && p->numbers_held.load(std::memory_order_acquire) == p->numbers;
    t_run.in_reactor.store(alone ? RunState::ALONE : RunState::SHARED, std::memory_order_release);
    run_reactor_round(p->reactor, remaining, done, t_run.number, alone);
    t_run.in_reactor.store(RunState::NONE, std::memory_order_release);
    if (done.empty()) continue;  // woken for the shared queue, or the time is up
    for (size_t i = 1; i < done.size(); ++i) t_private.packets.push_back(done[i]);
    t_private.port = p;
    take(done[0], bytes, key, ov);
    return done[0].error == 0;
  }
}

}  // namespace cport
