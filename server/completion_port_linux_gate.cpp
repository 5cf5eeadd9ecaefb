// The native port's gate (Linux only: gettid and /proc/self/task): how many
// threads may run at once, and the watcher that lets one more in for a
// thread that blocks.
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
// A thread that takes a place also takes an instance of the reactor's as
// its own, while one is free (see completion_port_linux_reactor.cpp); it
// gives it back with the place.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/completion_port_posix.h"

namespace cport::posix {

namespace {

// Where this thread runs, for the gate: every thread that ever dequeued is
// listed, so that a waiter can see which running ones are blocked.
struct RunState {
  std::atomic<Gate*> gate{nullptr};  // the gate whose place this thread holds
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

RunState::RunState() {
  std::lock_guard<std::mutex> lock(g_run_states_m);
  g_run_states.push_back(this);
}
RunState::~RunState() {
  std::lock_guard<std::mutex> lock(g_run_states_m);
  // A thread that ends holding a place gives it back; under the list's
  // lock, so that its port cannot go meanwhile. The waiters at the gate
  // see it at their next look.
  if (Gate* g = gate.exchange(nullptr)) {
    give_own_instance_back(g->reactor);
    g->running.fetch_sub(1);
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

// The watcher's look: is a placed thread of `g` in a shared round of the
// reactor (then readiness and posted packets still find a thread), and if
// none is, has one slept out of the reactor since the last look without
// coming back for a packet (a short sleep on a lock is seldom seen twice)?
// A thread in a round on its own instance alone is not stuck, but it ends
// no other's readiness: one that sleeps in its callback leaves its
// instance's sockets waiting, and is found as any other. With every placed
// thread in the reactor, nothing is to be found. `seen` carries the
// sleepers from one look to the next.
Look look_at_placed(Gate* g, std::vector<Sleeper>& seen) {
  std::vector<Sleeper> now;
  {
    std::lock_guard<std::mutex> lock(g_run_states_m);
    for (RunState* r : g_run_states) {
      if (r == &t_run || r->gate.load(std::memory_order_acquire) != g) continue;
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

bool try_take_place(Gate* g) {
  int32_t n = g->running.load(std::memory_order_relaxed);
  while (n < g->concurrency) {
    if (g->running.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      t_run.gate.store(g, std::memory_order_release);
      take_own_instance(g->reactor);
      return true;
    }
  }
  return false;
}

void leave_place(Gate* g) {
  t_run.gate.store(nullptr, std::memory_order_release);
  give_own_instance_back(g->reactor);
  g->running.fetch_sub(1, std::memory_order_seq_cst);
  if (g->waiting.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> lock(g->m);
    g->cv.notify_one();
  }
}

// How often the watcher at the gate looks for a stuck placed thread:
// often while none of them is in the reactor, seldom while one is, so that
// an idle server costs a few wake-ups a second.
constexpr auto GATE_LOOK = std::chrono::milliseconds(10);
constexpr auto GATE_LOOK_IDLE = std::chrono::milliseconds(160);

// Waits at the gate for a place. False, with no place taken, when the time
// is up.
bool wait_for_place(Gate* g, bool forever, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(g->m);
  g->waiting.fetch_add(1, std::memory_order_seq_cst);
  bool placed = false;
  bool watching = false;
  auto look = GATE_LOOK;
  std::vector<Sleeper> seen;
  for (;;) {
    if (try_take_place(g)) {
      placed = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!forever && now >= deadline) break;
    if (!watching && !g->watched) watching = g->watched = true;
    if (!watching) {
      if (forever) {
        g->cv.wait(lock);
      } else {
        g->cv.wait_until(lock, deadline);
      }
      continue;
    }
    auto until = now + look;
    if (!forever && deadline < until) until = deadline;
    if (g->cv.wait_until(lock, until) != std::cv_status::timeout) continue;
    lock.unlock();
    const Look found = look_at_placed(g, seen);
    lock.lock();
    look = found == Look::in_reactor ? std::min<std::chrono::milliseconds>(look * 2, GATE_LOOK_IDLE) : GATE_LOOK;
    if (found == Look::stuck) {
      // One more place, as a real port lets another thread run.
      g_knobs.places_lent.fetch_add(1, std::memory_order_relaxed);
      g->running.fetch_add(1, std::memory_order_acq_rel);
      t_run.gate.store(g, std::memory_order_release);
      take_own_instance(g->reactor);  // seldom one free: the stuck thread holds its own
      placed = true;
      break;
    }
  }
  if (watching) {
    g->watched = false;
    g->cv.notify_one();  // the next waiter watches
  }
  g->waiting.fetch_sub(1, std::memory_order_seq_cst);
  return placed;
}

}  // namespace

bool gate_begin_dequeue(Gate* g) {
  t_run.dequeues.store(t_run.dequeues.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (t_run.gate.load(std::memory_order_relaxed) != g) return false;
  // Another thread was let in while this one slept: if the port is still
  // over its limit, this one gives its place up, and its packets to the
  // others.
  // (A plain look first: the exchange is a full barrier on every dequeue.)
  if (t_run.displaced.load(std::memory_order_relaxed) && t_run.displaced.exchange(false, std::memory_order_acq_rel) &&
      g->running.load(std::memory_order_relaxed) > g->concurrency) {
    leave_place(g);
    return false;
  }
  // A thread let in over the limit takes the instance the stuck one gave back.
  if (!holds_own_instance(g->reactor) && !every_instance_held(g->reactor)) take_own_instance(g->reactor);
  return true;
}

void gate_leave_others(Gate* g) {
  Gate* other = t_run.gate.load(std::memory_order_relaxed);
  if (other && other != g) leave_place(other);
}

bool gate_enter(Gate* g, bool forever, std::chrono::steady_clock::time_point deadline) {
  return try_take_place(g) || wait_for_place(g, forever, deadline);
}

void gate_leave(Gate* g) { leave_place(g); }

void gate_round_begins(bool alone) {
  t_run.in_reactor.store(alone ? RunState::ALONE : RunState::SHARED, std::memory_order_release);
}

void gate_round_ends() { t_run.in_reactor.store(RunState::NONE, std::memory_order_release); }

void gate_forget(Gate* g) {
  std::lock_guard<std::mutex> lock(g_run_states_m);
  for (RunState* r : g_run_states) {
    Gate* expected = g;
    r->gate.compare_exchange_strong(expected, nullptr);
  }
}

}  // namespace cport::posix
