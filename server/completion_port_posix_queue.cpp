// The native port's queue: finished operations and posted packets, taken by
// any thread in GetQueuedCompletionStatus fashion.
//
// The queue knows the reactor only as its one task: a thread that finds the
// queue empty while no other thread watches epoll becomes the one that
// does, and queues what readiness let finish; then it takes a packet like
// every other thread.
//
// A thread that is between two dequeues of a port (a worker handling a
// packet) keeps the packets of the operations it finishes at once in a
// private queue of its own, and takes them first at its next dequeue: it
// would be back for them anyway, and so they cost no lock and no wake-up.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>
#include <new>

#include "server/completion_port_posix.h"

namespace cport::posix {

struct Port : Object {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Packet> queue;
  int epfd = -1;
  int evfd = -1;  // wakes the thread in epoll_wait
  bool reactor_running = false;
  int waiters = 0;        // threads in cv.wait
  int pending_wakes = 0;  // of those, already notified and not yet running
};

namespace {

constexpr uint64_t INTERRUPT_TAG = ~uint64_t(0);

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

void interrupt(Port* p) {
  uint64_t one = 1;
  ssize_t r = ::write(p->evfd, &one, sizeof one);
  (void)r;
}

// Wakes idle threads for `packets` new packets, and the thread in
// epoll_wait when no idle one is left; p->m is held.
void wake_locked(Port* p, size_t packets) {
  size_t idle = static_cast<size_t>(p->waiters - p->pending_wakes);
  size_t n = packets < idle ? packets : idle;
  for (size_t i = 0; i < n; ++i) {
    ++p->pending_wakes;
    p->cv.notify_one();
  }
  if (n < packets && p->reactor_running) interrupt(p);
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

}  // namespace

int port_epoll(Port* p) { return p->epfd; }

void deliver(Port* p, const Packet* packets, size_t count) {
  if (!p || count == 0) return;
  if (t_private.port == p) {
    for (size_t i = 0; i < count; ++i) t_private.packets.push_back(packets[i]);
    return;
  }
  std::lock_guard<std::mutex> lock(p->m);
  for (size_t i = 0; i < count; ++i) p->queue.push_back(packets[i]);
  wake_locked(p, count);
}

Port* create_port() {
  auto* p = new (std::nothrow) Port;
  if (!p) return nullptr;
  p->kind = Kind::PORT;
  p->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  p->evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = INTERRUPT_TAG;
  if (p->epfd < 0 || p->evfd < 0 || ::epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->evfd, &ev) != 0) {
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
  if (p->epfd >= 0) ::close(p->epfd);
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
  std::lock_guard<std::mutex> lock(p->m);
  p->queue.push_back(pk);
  wake_locked(p, 1);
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
  std::vector<Packet> done;
  std::unique_lock<std::mutex> lock(p->m);
  for (;;) {
    if (!p->queue.empty()) {
      Packet pk = p->queue.front();
      p->queue.pop_front();
      if (!p->queue.empty()) wake_locked(p, 1);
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
    if (!p->reactor_running) {
      p->reactor_running = true;
      lock.unlock();
      done.clear();
      run_reactor(p->epfd, p->evfd, INTERRUPT_TAG, remaining, done);
      lock.lock();
      p->reactor_running = false;
      for (const Packet& pk : done) p->queue.push_back(pk);
      // We take one packet; the others wake idle threads, and one more is
      // woken than packets are left, so that someone watches epoll meanwhile.
      if (!p->queue.empty()) wake_locked(p, p->queue.size());
      continue;
    }
    ++p->waiters;
    if (forever) {
      p->cv.wait(lock);
    } else {
      p->cv.wait_until(lock, deadline);
    }
    --p->waiters;
    if (p->pending_wakes > 0) --p->pending_wakes;
  }
}

}  // namespace cport
