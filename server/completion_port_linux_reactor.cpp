// The native port's reactor (Linux only: epoll and eventfd): readiness
// over several epoll instances, the lookout over them, the idle poll, and
// which instance each thread calls home.
//
// The sockets of a port are spread over several epoll instances, one per
// place of the port's limit. While every instance is held by a thread of
// its own, each holder watches its own alone, as a server with one epoll
// instance per thread does: threads that wait at the same time do not meet
// on one instance's lock, and the answers to one client's connections go
// out together rather than one per round of every thread. While one is not
// held (a thread left its place, or the port has fewer threads than
// places), an instance may have no thread of its own: then one thread at a
// time watches them all through a further instance (the "lookout"), so
// that a ready socket still finds a thread, and the others watch their
// homes.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "common/unique_fd.h"
#include "server/completion_port_posix.h"
#include "server/idle_poll.h"

namespace cport::posix {

namespace {

constexpr uint32_t MAX_INSTANCES = 64;

// A thread keeps the rest of its round. With the port's concurrency limit
// no more workers run than processors, so it is seldom preempted holding
// them; and a round of 16 takes one epoll_wait per 10 to 16 requests
// where a round of 2 took one per 2 (bench/README.md has the figures).
constexpr int REACTOR_BATCH = MOST_PACKETS_PER_ROUND;

constexpr uint64_t INTERRUPT_TAG = ~uint64_t(0);

}  // namespace

struct Reactor {
  UniqueFd evfd;  // wakes a thread in epoll_wait, on every instance
  std::vector<UniqueFd> shards;
  UniqueFd lookout;  // the shards' instances; empty with a single shard
  std::atomic<bool> lookout_taken{false};
  std::atomic<uint32_t> next_socket{0};
  std::atomic<uint32_t> next_home{0};
  // Which instances a thread holds as its own, and how many.
  std::unique_ptr<std::atomic<bool>[]> held;
  std::atomic<uint32_t> held_count{0};
  // Per instance: its own thread waits on it, while every one is held (set
  // around that wait; a line each, as each is written by its thread).
  struct alignas(64) OwnerWaits {
    std::atomic<bool> now{false};
  };
  std::array<OwnerWaits, MAX_INSTANCES> owner_waits{};
};

namespace {

// Where this thread watches: the instance it holds as its own, if any, and
// else the home it was given when it first watched without one.
struct Home {
  Reactor* own_of = nullptr;
  int32_t own = -1;
  Reactor* shared_of = nullptr;
  uint32_t shared = 0;
};
thread_local Home t_home;

int32_t own_instance(Reactor* r) { return t_home.own_of == r ? t_home.own : -1; }

void drain_wake(Reactor* r) {
  uint64_t value;
  ssize_t n = ::read(r->evfd.get(), &value, sizeof value);
  (void)n;
}

// Returns how many events the instance gave (a wake-up among them).
int run_instance(Reactor* r, int epfd, int timeout_ms, std::vector<Packet>& done) {
  // A few sockets per round: the rest stay ready for the other threads.
  epoll_event events[REACTOR_BATCH];
  int n = ::epoll_wait(epfd, events, REACTOR_BATCH, timeout_ms);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == INTERRUPT_TAG) {
      drain_wake(r);
      continue;
    }
    socket_ready(static_cast<Socket>(events[i].data.u64), events[i].events, done);
  }
  return n;
}

// One round on the lookout, the instance over all the others; false when
// another thread holds the post, or when the instance it names is one
// whose own thread waits on it: the kernel wakes that thread for the same
// sockets, and two threads on one instance meet on its lock and on the
// sockets' lines (bench/README.md has the figures). This thread then
// waits at its own.
bool run_lookout(Reactor* r, int timeout_ms, std::vector<Packet>& done) {
  // A look before the exchange: while another thread holds the post, every
  // round would otherwise write the flag's shared line.
  if (!r->lookout || r->lookout_taken.load(std::memory_order_relaxed) ||
      r->lookout_taken.exchange(true, std::memory_order_acquire)) {
    return false;
  }
  epoll_event ev;
  int n = ::epoll_wait(r->lookout.get(), &ev, 1, timeout_ms);
  r->lookout_taken.store(false, std::memory_order_release);
  if (n != 1) return true;
  if (ev.data.u64 == INTERRUPT_TAG) {
    drain_wake(r);
    return true;
  }
  if (r->owner_waits[ev.data.u64].now.load(std::memory_order_acquire)) return false;
  run_instance(r, r->shards[ev.data.u64].get(), 0, done);
  return true;
}

thread_local IdlePoll t_idle;

// The clock the port's waits already read, in nanoseconds.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Looks at the thread's own instance now and then for a moment; true when
// it gave something. Between looks it pauses rather than asks the kernel
// again: a look is a system call, and an event waits at most the pause.
bool poll_own(Reactor* r, int epfd, int64_t began, std::vector<Packet>& done) {
  for (int64_t now = began; now - began < IdlePoll::POLL_NS;) {
    const int64_t looked = now;
    while (now - looked < IdlePoll::LOOK_EVERY_NS) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();  // gives the core's other thread its turn
#endif
      now = monotonic_ns();
    }
    if (run_instance(r, epfd, 0, done) > 0) return true;
  }
  return false;
}

// A round of a thread whose own instance is one of every instance held:
// its own first, without waiting; if that has nothing, the thread is idle,
// polls its own for a moment if it is nearly always busy (IdlePoll), and
// then watches all of them through the lookout when the post is free (so
// that it takes the sockets of a thread that is busy or preempted, whose
// own would wait for it otherwise, but not of one that waits on its own),
// else it waits on its own, and the lookout sees that it does.
void run_alone(Reactor* r, uint32_t own, int timeout_ms, std::vector<Packet>& done) {
  const int epfd = r->shards[own].get();
  if (run_instance(r, epfd, 0, done) > 0 || timeout_ms == 0) return;
  // Idle: a short poll first while the thread is nearly always busy.
  const int64_t began = monotonic_ns();
  if (t_idle.begin(began) && poll_own(r, epfd, began, done)) {
    t_idle.end(monotonic_ns());
    return;
  }
  if (!run_lookout(r, timeout_ms, done)) {
    r->owner_waits[own].now.store(true, std::memory_order_release);
    run_instance(r, epfd, timeout_ms, done);
    r->owner_waits[own].now.store(false, std::memory_order_release);
  }
  t_idle.end(monotonic_ns());
}

// The instance a thread with none of its own watches, given once per reactor.
uint32_t shared_home(Reactor* r) {
  if (t_home.shared_of != r) {
    t_home.shared_of = r;
    t_home.shared = r->next_home.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(r->shards.size());
  }
  return t_home.shared;
}

}  // namespace

Reactor* create_reactor(uint32_t instances) {
  auto* r = new (std::nothrow) Reactor;
  if (!r) return nullptr;
  r->evfd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  uint32_t count = instances;
  if (count > MAX_INSTANCES) count = MAX_INSTANCES;
  if (count == 0) count = 1;
  bool ok = r->evfd.valid();
  // Each instance hears the eventfd: a wake-up reaches one thread of each,
  // whichever shard it watches.
  auto add_wake = [&](int epfd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = INTERRUPT_TAG;
    return epfd >= 0 && ::epoll_ctl(epfd, EPOLL_CTL_ADD, r->evfd.get(), &ev) == 0;
  };
  for (uint32_t i = 0; ok && i < count; ++i) {
    r->shards.emplace_back(::epoll_create1(EPOLL_CLOEXEC));
    ok = add_wake(r->shards.back().get());
  }
  if (ok && count > 1) {
    r->lookout.reset(::epoll_create1(EPOLL_CLOEXEC));
    ok = add_wake(r->lookout.get());
    for (uint32_t i = 0; ok && i < count; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;  // level: ready as long as the shard has ready sockets
      ev.data.u64 = i;
      ok = ::epoll_ctl(r->lookout.get(), EPOLL_CTL_ADD, r->shards[i].get(), &ev) == 0;
    }
  }
  if (ok) {
    r->held.reset(new (std::nothrow) std::atomic<bool>[count]());
    ok = r->held != nullptr;
  }
  if (!ok) {
    delete r;
    return nullptr;
  }
  return r;
}

void destroy_reactor(Reactor* r) {
  if (!r) return;
  if (t_home.own_of == r) t_home = Home{};
  if (t_home.shared_of == r) t_home.shared_of = nullptr;
  delete r;
}

bool reactor_watch(Reactor* r, int fd, Socket s, bool listening) {
  epoll_event ev{};
  ev.events = listening ? (EPOLLIN | EPOLLET) : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  ev.data.u64 = s;
  // In turn: every instance gets its share of the connections.
  uint32_t i = r->next_socket.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(r->shards.size());
  return ::epoll_ctl(r->shards[i].get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void take_own_instance(Reactor* r) {
  t_home.own_of = r;
  t_home.own = -1;
  const uint32_t count = static_cast<uint32_t>(r->shards.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (!r->held[i].load(std::memory_order_relaxed) && !r->held[i].exchange(true, std::memory_order_acq_rel)) {
      t_home.own = static_cast<int32_t>(i);
      r->held_count.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
  }
}

void give_own_instance_back(Reactor* r) {
  const int32_t own = own_instance(r);
  if (own < 0) return;
  r->held[static_cast<size_t>(own)].store(false, std::memory_order_release);
  r->held_count.fetch_sub(1, std::memory_order_acq_rel);
  t_home.own = -1;
  // Its instance may have no thread of its own now: one thread comes out
  // of its round and watches as a thread without one does.
  if (r->shards.size() > 1) wake_reactor(r);
}

bool holds_own_instance(Reactor* r) { return own_instance(r) >= 0; }

bool every_instance_held(Reactor* r) {
  return r->held_count.load(std::memory_order_relaxed) >= static_cast<uint32_t>(r->shards.size());
}

bool round_alone(Reactor* r) {
  return own_instance(r) >= 0 && r->held_count.load(std::memory_order_acquire) == r->shards.size();
}

void wake_reactor(Reactor* r) {
  uint64_t one = 1;
  ssize_t n = ::write(r->evfd.get(), &one, sizeof one);
  (void)n;
}

// A round on the instance this thread should watch: alone on its own (see
// run_alone); else the lookout's post when it is free, else its own if it
// holds one (once every instance is held, a thread still waiting there
// from before waits where it should), else its home.
void run_reactor_round(Reactor* r, bool alone, int timeout_ms, std::vector<Packet>& done) {
  // Counted once, whatever the instances it looks at.
  if (knobs_set()) count_call(g_knobs.reactor_rounds);
  const int32_t own = own_instance(r);
  if (own >= 0 && alone) {
    run_alone(r, static_cast<uint32_t>(own), timeout_ms, done);
    return;
  }
  if (run_lookout(r, timeout_ms, done)) return;
  const uint32_t home = own >= 0 ? static_cast<uint32_t>(own) : shared_home(r);
  run_instance(r, r->shards[home].get(), timeout_ms, done);
}

}  // namespace cport::posix
