// The native port's sockets: records, overlapped operations and the reactor
// over epoll (Linux only: epoll, eventfd and the futex lock).
//
// Sockets are handles (generation << 32 | fd) to records that live for the
// whole process, one per fd number. A call on a closed or reused handle fails
// as it would on Windows instead of touching another connection's socket.
//
// Every operation carries its own non-blocking attempt. start_op makes the
// attempt at once and parks the operation on its socket's queue if it would
// block; readiness then repeats the attempt (perform_ready). Either way the
// result is a packet in the port's queue. Every socket is registered once,
// edge-triggered, when it is associated with a port.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "common/futex_lock_linux.h"
#include "common/unique_fd.h"
#include "server/completion_port_posix.h"
#include "server/completion_port_testing.h"
#include "server/idle_poll.h"

namespace cport::posix {

thread_local uint32_t t_last_error = 0;

namespace {

// ---------------------------------------------------------------- errors

struct ErrorCodes {
  int errno_value;
  uint32_t call;        // what the failing call reports
  uint32_t completion;  // what its packet carries
};

constexpr ErrorCodes ERROR_TABLE[] = {
    {EINTR, WSAEINTR_CODE, WSAEINTR_CODE},
    {EACCES, WSAEACCES_CODE, WSAEACCES_CODE},
    {EPERM, WSAEACCES_CODE, WSAEACCES_CODE},
    {EFAULT, WSAEFAULT_CODE, WSAEFAULT_CODE},
    {EINVAL, WSAEINVAL_CODE, WSAEINVAL_CODE},
    {EMFILE, WSAEMFILE_CODE, WSAEMFILE_CODE},
    {ENFILE, WSAEMFILE_CODE, WSAEMFILE_CODE},
    {EAGAIN, WSAEWOULDBLOCK_CODE, WSAEWOULDBLOCK_CODE},
    {EINPROGRESS, WSAEINPROGRESS_CODE, WSAEINPROGRESS_CODE},
    {EALREADY, WSAEALREADY_CODE, WSAEALREADY_CODE},
    {EBADF, WSAENOTSOCK_CODE, WSAENOTSOCK_CODE},
    {ENOTSOCK, WSAENOTSOCK_CODE, WSAENOTSOCK_CODE},
    {EMSGSIZE, WSAEMSGSIZE_CODE, WSAEMSGSIZE_CODE},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT_CODE, WSAEPROTONOSUPPORT_CODE},
    {EOPNOTSUPP, WSAEOPNOTSUPP_CODE, WSAEOPNOTSUPP_CODE},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT_CODE, WSAEAFNOSUPPORT_CODE},
    {EADDRINUSE, WSAEADDRINUSE_CODE, WSAEADDRINUSE_CODE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL_CODE, WSAEADDRNOTAVAIL_CODE},
    {ENETDOWN, WSAENETDOWN_CODE, WSAENETDOWN_CODE},
    {ENETUNREACH, WSAENETUNREACH_CODE, WSAENETUNREACH_CODE},
    {ECONNABORTED, WSAECONNABORTED_CODE, WSAECONNABORTED_CODE},
    {ECONNRESET, WSAECONNRESET_CODE, ERROR_NETNAME_DELETED_CODE},
    {EPIPE, WSAECONNRESET_CODE, ERROR_NETNAME_DELETED_CODE},
    {ENOBUFS, WSAENOBUFS_CODE, WSAENOBUFS_CODE},
    {ENOMEM, WSAENOBUFS_CODE, WSAENOBUFS_CODE},
    {EISCONN, WSAEISCONN_CODE, WSAEISCONN_CODE},
    {ENOTCONN, WSAENOTCONN_CODE, WSAENOTCONN_CODE},
    {ETIMEDOUT, WSAETIMEDOUT_CODE, WSAETIMEDOUT_CODE},
    {ECONNREFUSED, WSAECONNREFUSED_CODE, WSAECONNREFUSED_CODE},
    {EHOSTUNREACH, WSAEHOSTUNREACH_CODE, WSAEHOSTUNREACH_CODE},
};

const ErrorCodes* codes_for(int errno_value) {
  for (const ErrorCodes& c : ERROR_TABLE) {
    if (c.errno_value == errno_value) return &c;
  }
  return nullptr;
}

}  // namespace

uint32_t call_error(int errno_value) {
  const ErrorCodes* c = codes_for(errno_value);
  return c ? c->call : WSASYSCALLFAILURE_CODE;
}

uint32_t completion_error(int errno_value) {
  const ErrorCodes* c = codes_for(errno_value);
  return c ? c->completion : WSASYSCALLFAILURE_CODE;
}

namespace {

// ---------------------------------------------------------------- records

struct SocketRecord;
struct Op;

// One non-blocking attempt: true when the operation is over (its packet in
// `out`), false when it must wait for readiness. The record is locked.
using Attempt = bool (*)(SocketRecord* r, Op* op, Packet* out);

struct Op {
  Op* next = nullptr;
  Attempt attempt = nullptr;
  Overlapped* ov = nullptr;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t done = 0;                          // bytes sent so far
  Socket accepted = INVALID_SOCKET_VALUE;     // accept: the socket it becomes
  int sys_errno = 0;                          // the errno of a failed attempt
};

struct OpList {
  Op* head = nullptr;
  Op* tail = nullptr;
  void push(Op* op) {
    op->next = nullptr;
    if (tail) tail->next = op; else head = op;
    tail = op;
  }
  Op* pop() {
    Op* op = head;
    if (op) {
      head = op->next;
      if (!head) tail = nullptr;
    }
    return op;
  }
  bool empty() const { return head == nullptr; }
};

struct SocketRecord {
  // Locked four times a request, nearly always with nobody else there.
  FutexLock m;
  uint32_t generation = 0;
  int fd = -1;
  bool open = false;
  bool listening = false;
  Port* port = nullptr;
  uintptr_t key = 0;
  Socket accept_listener = INVALID_SOCKET_VALUE;  // where this socket's AcceptEx waits
  // False once a receive found the socket drained: no receive is tried
  // again until the next EPOLLIN edge. With edge triggering a short read
  // usually means drained, but a FIN that came with the data leaves one too,
  // so the hang-up is remembered apart and sticks.
  bool readable = false;
  bool hung_up = false;
  OpList reads;   // receives, or accepts on a listener
  OpList writes;
  // A connection mostly has one receive and one send waiting: they park
  // here, and only further ones take memory of their own.
  Op spare_read;
  Op spare_write;
  bool spare_read_used = false;
  bool spare_write_used = false;
};

constexpr size_t CHUNK_BITS = 12;
constexpr size_t CHUNK_SIZE = size_t(1) << CHUNK_BITS;
constexpr size_t CHUNK_COUNT = 1024;  // 4 M fd numbers
std::atomic<std::atomic<SocketRecord*>*> g_chunks[CHUNK_COUNT];

std::atomic<SocketRecord*>* chunk_for(size_t fd, bool create) {
  size_t c = fd >> CHUNK_BITS;
  if (c >= CHUNK_COUNT) return nullptr;
  auto* chunk = g_chunks[c].load(std::memory_order_acquire);
  if (chunk || !create) return chunk;
  auto* fresh = new std::atomic<SocketRecord*>[CHUNK_SIZE]();
  if (g_chunks[c].compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) return fresh;
  delete[] fresh;
  return chunk;
}

// The record of fd number `fd`; created on first use, never freed.
SocketRecord* record_for_fd(int fd, bool create) {
  if (fd < 0) return nullptr;
  auto* chunk = chunk_for(static_cast<size_t>(fd), create);
  if (!chunk) return nullptr;
  auto& slot = chunk[static_cast<size_t>(fd) & (CHUNK_SIZE - 1)];
  SocketRecord* r = slot.load(std::memory_order_acquire);
  if (r || !create) return r;
  auto* fresh = new SocketRecord;
  if (slot.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return r;
}

Socket make_handle(uint32_t generation, int fd) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}
int handle_fd(Socket s) { return static_cast<int>(static_cast<uint32_t>(s)); }
uint32_t handle_generation(Socket s) { return static_cast<uint32_t>(static_cast<uint64_t>(s) >> 32); }

// The record of an open socket, locked; null (and no lock) otherwise.
SocketRecord* lock_open(Socket s, std::unique_lock<FutexLock>& lock) {
  if (s == INVALID_SOCKET_VALUE) return nullptr;
  SocketRecord* r = record_for_fd(handle_fd(s), false);
  if (!r) return nullptr;
  lock = std::unique_lock<FutexLock>(r->m);
  if (!r->open || r->generation != handle_generation(s)) {
    lock.unlock();
    return nullptr;
  }
  return r;
}

// Parks a copy of `op` on `list`; the record is locked.
void park(SocketRecord* r, OpList& list, const Op& op) {
  bool reads = &list == &r->reads;
  Op* slot = nullptr;
  if (reads && !r->spare_read_used) {
    r->spare_read_used = true;
    slot = &r->spare_read;
  } else if (!reads && !r->spare_write_used) {
    r->spare_write_used = true;
    slot = &r->spare_write;
  } else {
    slot = new Op;
  }
  *slot = op;
  list.push(slot);
}

// An operation that left its list; the record is locked.
void release(SocketRecord* r, Op* op) {
  if (op == &r->spare_read) {
    r->spare_read_used = false;
  } else if (op == &r->spare_write) {
    r->spare_write_used = false;
  } else {
    delete op;
  }
}

// ---------------------------------------------------------------- the attempts

std::atomic<uint32_t> g_send_completion_limit{0};
std::atomic<bool> g_socket_failing{false};
std::atomic<uint32_t> g_refused_sockets{0};
std::atomic<bool> g_count_calls{false};
std::atomic<uint32_t> g_receive_calls{0};
std::atomic<uint32_t> g_reactor_rounds{0};
std::atomic<uint32_t> g_socket_calls{0};

void failed(Op* op, uintptr_t key, int e, Packet* out) {
  op->sys_errno = e;
  uint32_t error = completion_error(e);
  finish(op->ov, 0, error);
  *out = Packet{0, error, key, op->ov};
}

// The C library's recv and send are cancellation points: every call
// switches asynchronous cancellation on and off around the system call,
// about 130 instructions a request together. No thread of the port is ever
// cancelled, so the calls go straight to the kernel; errors come back in
// errno as before.
ssize_t plain_recv(int fd, void* buffer, size_t length, int flags) {
  return ::syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

ssize_t plain_send(int fd, const void* buffer, size_t length, int flags) {
  return ::syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0);
}

// A zero-byte receive completes, with no call, once something is there.
bool attempt_recv(SocketRecord* r, Op* op, Packet* out) {
  if (!r->readable && !r->hung_up) return false;
  ssize_t n = 0;
  if (op->length > 0) {
    if (g_count_calls.load(std::memory_order_relaxed)) g_receive_calls.fetch_add(1);
    n = plain_recv(r->fd, op->buffer, op->length, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      r->readable = false;
      return false;
    }
    if (n < 0 && errno == EINTR) return false;
    if (n < 0) {
      failed(op, r->key, errno, out);
      return true;
    }
    if (static_cast<uint32_t>(n) < op->length) r->readable = false;
  }
  finish(op->ov, static_cast<uint32_t>(n), 0);
  *out = Packet{static_cast<uint32_t>(n), 0, r->key, op->ov};
  return true;
}

// Writes what the socket takes; over once the whole buffer went (or it
// failed). Windows reports an overlapped send when all of it is sent, so a
// later send on the same socket never overtakes the rest of this one.
bool attempt_send(SocketRecord* r, Op* op, Packet* out) {
  uint32_t target = op->length;
  uint32_t limit = g_send_completion_limit.load(std::memory_order_relaxed);
  if (limit != 0 && limit < target) target = limit;
  while (op->done < target) {
    ssize_t n = plain_send(r->fd, op->buffer + op->done, target - op->done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
      failed(op, r->key, errno, out);
      return true;
    }
    op->done += static_cast<uint32_t>(n);
  }
  finish(op->ov, op->done, 0);
  *out = Packet{op->done, 0, r->key, op->ov};
  return true;
}

// Accepts one connection into op's socket; waits when none is there. The
// listener's record is locked.
bool attempt_accept(SocketRecord* listener, Op* op, Packet* out) {
  sockaddr_in peer;
  socklen_t peer_len = sizeof peer;
  int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    failed(op, listener->key, errno, out);
    return true;
  }
  uint32_t error = 0;
  std::unique_lock<FutexLock> target_lock;
  SocketRecord* target = lock_open(op->accepted, target_lock);
  if (!target) {
    error = ERROR_OPERATION_ABORTED_CODE;
  } else {
    // The accepted connection takes the place of the socket made for it,
    // so the socket value the caller holds now is the connection.
    if (::dup3(fd, target->fd, O_CLOEXEC) < 0) error = completion_error(errno);
    target->accept_listener = INVALID_SOCKET_VALUE;
    if (error == 0) {
      std::memset(op->buffer, 0, op->length);
      std::memcpy(op->buffer, &peer, sizeof peer < op->length ? sizeof peer : op->length);
    }
  }
  ::close(fd);
  finish(op->ov, 0, error);
  *out = Packet{0, error, listener->key, op->ov};
  return true;
}

// ---------------------------------------------------------------- start_op

// Tries `op` at once and parks it if it would block. Returns 0 when it
// finished at once (its packet is queued all the same), ERROR_IO_PENDING_CODE
// when it waits, and, where the call itself fails at once on an error (a
// receive or send on a reset connection), that error with no packet.
uint32_t start_op(SocketRecord* r, std::unique_lock<FutexLock>& lock, OpList& list, Op& op,
                  bool errors_fail_the_call) {
  Packet pk;
  if (list.empty() && op.attempt(r, &op, &pk)) {
    Port* port = r->port;
    lock.unlock();
    if (pk.error != 0 && errors_fail_the_call) return call_error(op.sys_errno);
    deliver(port, &pk, 1);
    return 0;
  }
  park(r, list, op);
  return ERROR_IO_PENDING_CODE;
}

// Repeats the attempts that readiness may let finish; r is locked.
void perform_ready(SocketRecord* r, bool readable, bool writable, std::vector<Packet>& done) {
  Packet pk;
  for (auto [ready, list] : {std::pair{readable, &r->reads}, std::pair{writable, &r->writes}}) {
    if (!ready) continue;
    while (Op* op = list->head) {
      if (!op->attempt(r, op, &pk)) break;
      list->pop();
      release(r, op);
      done.push_back(pk);
    }
  }
}

// Ends every operation on `list` with the abort error; r is locked.
void abort_all(SocketRecord* r, OpList& list, std::vector<Packet>& aborted) {
  while (Op* op = list.pop()) {
    finish(op->ov, 0, ERROR_OPERATION_ABORTED_CODE);
    aborted.push_back(Packet{0, ERROR_OPERATION_ABORTED_CODE, r->key, op->ov});
    release(r, op);
  }
}

// A thread keeps the rest of its round. With the port's concurrency limit
// no more workers run than processors, so it is seldom preempted holding
// them; and a round of 16 takes one epoll_wait per 10 to 16 requests
// where a round of 2 took one per 2 (measured: 2.57 system calls a request
// against 2.28 on 2 processors, 2.91 against 2.38 on 8).
constexpr int REACTOR_BATCH = 16;

constexpr uint32_t MAX_SHARDS = 64;

}  // namespace

// The sockets of a port are spread over several epoll instances, one per
// place of the port's limit. While every place is held, each placed thread
// watches its own place's instance alone, as a server with one epoll
// instance per thread does: threads that wait at the same time do not meet
// on one instance's lock, and the answers to one client's connections go
// out together rather than one per round of every thread. While a place
// is free (a thread left it, or the port has fewer threads than places),
// an instance may have no thread of its own: then one thread at a time
// watches them all through a further instance (the "lookout"), so that a
// ready socket still finds a thread, and the others watch their homes.
struct Reactor {
  UniqueFd evfd;  // wakes a thread in epoll_wait, on every instance
  std::vector<UniqueFd> shards;
  UniqueFd lookout;  // the shards' instances; empty with a single shard
  std::atomic<bool> lookout_taken{false};
  std::atomic<uint32_t> next_socket{0};
  std::atomic<uint32_t> next_home{0};
  // Per instance: its own thread waits on it, while every place is held
  // (set around that wait; a line each, as each is written by its thread).
  struct alignas(64) OwnerWaits {
    std::atomic<bool> now{false};
  };
  std::array<OwnerWaits, MAX_SHARDS> owner_waits{};
};

namespace {

constexpr uint64_t INTERRUPT_TAG = ~uint64_t(0);

// The shard this thread watches when it is not the lookout.
struct Home {
  Reactor* reactor = nullptr;
  uint32_t shard = 0;
};
thread_local Home t_home;

void drain_wake(Reactor* r) {
  uint64_t value;
  ssize_t n = ::read(r->evfd.get(), &value, sizeof value);
  (void)n;
}

// The instance a new socket registers with.
int epoll_for_new_socket(Reactor* r) {
  uint32_t i = r->next_socket.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(r->shards.size());
  return r->shards[i].get();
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
    std::unique_lock<FutexLock> lock;
    SocketRecord* rec = lock_open(static_cast<Socket>(events[i].data.u64), lock);
    if (!rec) continue;  // closed or reused since
    uint32_t e = events[i].events;
    if (e & EPOLLIN) rec->readable = true;
    if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) rec->hung_up = true;
    perform_ready(rec, e & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP), e & (EPOLLOUT | EPOLLERR | EPOLLHUP), done);
  }
  return n;
}

// One round on the lookout, the instance over all the others; false when
// another thread holds the post, or when the instance it names is one
// whose own thread waits on it: the kernel wakes that thread for the same
// sockets, and two threads on one instance meet on its lock and on the
// sockets' lines (measured at 8 processors: 7.2 against 7.45 µs of CPU a
// request, the p99 as it was). This thread then waits at its own.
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

}  // namespace

Reactor* create_reactor(uint32_t shards) {
  auto* r = new (std::nothrow) Reactor;
  if (!r) return nullptr;
  r->evfd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  uint32_t count = shards;
  if (count > MAX_SHARDS) count = MAX_SHARDS;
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
  if (!ok) {
    delete r;
    return nullptr;
  }
  return r;
}

uint32_t reactor_shards(Reactor* r) { return static_cast<uint32_t>(r->shards.size()); }

void destroy_reactor(Reactor* r) {
  if (!r) return;
  if (t_home.reactor == r) t_home.reactor = nullptr;
  delete r;
}

void wake_reactor(Reactor* r) {
  uint64_t one = 1;
  ssize_t n = ::write(r->evfd.get(), &one, sizeof one);
  (void)n;
}

namespace {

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

}  // namespace

// A round on the instance this thread should watch. While every place is
// held: its own first, without waiting; if that has nothing, the thread is
// idle, polls its own for a moment if it is nearly always busy (IdlePoll),
// and then watches all of them through the lookout when the post is free
// (so that it takes the sockets of a thread that is busy or preempted,
// whose own would wait for it otherwise, but not of one that waits on its
// own), else it waits on its own, and the lookout sees that it does.
// Otherwise: the lookout's post when it is free, else its home, which is
// its own for a thread with a number: once every number is held, a thread
// still waiting at its home from before waits where it should.
void run_reactor_round(Reactor* r, int timeout_ms, std::vector<Packet>& done, int number, bool alone) {
  // Counted once, whatever the instances it looks at.
  if (g_count_calls.load(std::memory_order_relaxed)) g_reactor_rounds.fetch_add(1);
  const size_t shards = r->shards.size();
  // A numbered thread's own instance, in either branch.
  const size_t own = number >= 0 ? static_cast<size_t>(number) % shards : 0;
  if (number >= 0 && alone) {
    if (run_instance(r, r->shards[own].get(), 0, done) > 0 || timeout_ms == 0) return;
    // Idle: a short poll first while the thread is nearly always busy.
    const int64_t began = monotonic_ns();
    if (t_idle.begin(began) && poll_own(r, r->shards[own].get(), began, done)) {
      t_idle.end(monotonic_ns());
      return;
    }
    if (!run_lookout(r, timeout_ms, done)) {
      r->owner_waits[own].now.store(true, std::memory_order_release);
      run_instance(r, r->shards[own].get(), timeout_ms, done);
      r->owner_waits[own].now.store(false, std::memory_order_release);
    }
    t_idle.end(monotonic_ns());
    return;
  }
  if (run_lookout(r, timeout_ms, done)) return;
  if (number >= 0) {
    run_instance(r, r->shards[own].get(), timeout_ms, done);
    return;
  }
  if (t_home.reactor != r) {
    t_home.reactor = r;
    t_home.shard = r->next_home.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(shards);
  }
  run_instance(r, r->shards[t_home.shard].get(), timeout_ms, done);
}

}  // namespace cport::posix

namespace cport {

using namespace cport::posix;

void set_send_completion_limit(uint32_t bytes) { g_send_completion_limit.store(bytes); }
void set_socket_creation_failing(bool failing) { g_socket_failing.store(failing); }
uint32_t refused_socket_creations() { return g_refused_sockets.load(); }
void set_call_counting(bool counting) {
  g_receive_calls.store(0);
  g_reactor_rounds.store(0);
  g_socket_calls.store(0);
  g_count_calls.store(counting);
}
uint32_t receive_calls() { return g_receive_calls.load(); }
uint32_t reactor_rounds() { return g_reactor_rounds.load(); }
uint32_t socket_calls() { return g_socket_calls.load(); }

bool network_startup() {
  // One descriptor per pending accept and per connection: take what the
  // system allows, as Windows does not count sockets against a small limit.
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  return true;
}

Socket socket_overlapped() {
  if (g_count_calls.load(std::memory_order_relaxed)) g_socket_calls.fetch_add(1);
  if (g_socket_failing.load(std::memory_order_relaxed)) {
    g_refused_sockets.fetch_add(1);
    t_last_error = call_error(EMFILE);
    return INVALID_SOCKET_VALUE;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) {
    t_last_error = call_error(errno);
    return INVALID_SOCKET_VALUE;
  }
  SocketRecord* r = record_for_fd(fd.get(), true);
  if (!r) {
    t_last_error = WSAEINVAL_CODE;
    return INVALID_SOCKET_VALUE;
  }
  std::lock_guard<FutexLock> lock(r->m);
  r->generation = (r->generation + 1) & 0x7FFFFFFF;  // never all ones: that is INVALID
  r->fd = fd.release();
  r->open = true;
  r->listening = false;
  r->port = nullptr;
  r->key = 0;
  r->accept_listener = INVALID_SOCKET_VALUE;
  // Registering with epoll reports data that is already there.
  r->readable = false;
  r->hung_up = false;
  return make_handle(r->generation, r->fd);
}

uint32_t inet_address(const char* text) { return ::inet_addr(text); }
uint16_t host_to_net16(uint16_t value) { return htons(value); }
uint16_t net_to_host16(uint16_t value) { return ntohs(value); }

const char* inet_text(uint32_t address) {
  in_addr a;
  a.s_addr = address;
  return ::inet_ntoa(a);  // thread-local buffer in glibc
}

int bind_ipv4(Socket s, uint32_t address, uint16_t port_net) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  // Linux lets a socket bind the limited broadcast address, Windows does
  // not; it is what inet_addr gives for a text it rejects.
  if (address == 0xFFFFFFFFu) return fail(WSAEADDRNOTAVAIL_CODE);
  // Windows binds a port whose old connections linger in TIME_WAIT; Linux
  // does so only with SO_REUSEADDR, which still refuses a port another
  // socket listens on.
  int yes = 1;
  ::setsockopt(r->fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port_net;
  sa.sin_addr.s_addr = address;
  if (::bind(r->fd, reinterpret_cast<sockaddr*>(&sa), 16) != 0) return fail(call_error(errno));
  return 0;
}

int listen_on(Socket s, int backlog) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  if (backlog < 0 || backlog > 65535) backlog = SOMAXCONN;
  if (::listen(r->fd, backlog) != 0) return fail(call_error(errno));
  r->listening = true;
  return 0;
}

int close_socket(Socket s) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  r->open = false;
  std::vector<Packet> aborted;
  abort_all(r, r->reads, aborted);
  abort_all(r, r->writes, aborted);
  Port* port = r->port;
  Socket listener = r->accept_listener;
  r->accept_listener = INVALID_SOCKET_VALUE;
  int fd = r->fd;
  lock.unlock();

  // An accept waiting for this socket ends with the socket.
  if (listener != INVALID_SOCKET_VALUE) {
    std::vector<Packet> accept_aborted;
    std::unique_lock<FutexLock> llock;
    SocketRecord* l = lock_open(listener, llock);
    if (l) {
      OpList keep;
      while (Op* op = l->reads.pop()) {
        if (op->accepted != s) {
          keep.push(op);
          continue;
        }
        finish(op->ov, 0, ERROR_OPERATION_ABORTED_CODE);
        accept_aborted.push_back(Packet{0, ERROR_OPERATION_ABORTED_CODE, l->key, op->ov});
        release(l, op);
      }
      l->reads = keep;
      Port* lport = l->port;
      llock.unlock();
      deliver(lport, accept_aborted.data(), accept_aborted.size());
    }
  }
  // After the record is marked closed nothing else uses the fd number, so
  // closing it last keeps a new socket from inheriting our operations.
  ::close(fd);
  deliver(port, aborted.data(), aborted.size());
  return 0;
}

int32_t socket_number(Socket s) {
  if (s == INVALID_SOCKET_VALUE) return 0;
  return handle_fd(s);
}

uint16_t local_port(Socket s) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return 0;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(r->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool accept_ex(Socket listener, Socket accepted, void* buffer, uint32_t remote_length, Overlapped* ov) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* l = lock_open(listener, lock);
  if (!l || !l->listening || !l->port || remote_length < sizeof(sockaddr_in)) {
    t_last_error = l ? WSAEINVAL_CODE : WSAENOTSOCK_CODE;
    return false;
  }
  {
    std::unique_lock<FutexLock> tlock;
    SocketRecord* t = lock_open(accepted, tlock);
    if (!t) {
      t_last_error = WSAENOTSOCK_CODE;
      return false;
    }
    t->accept_listener = listener;
  }
  Op op;
  op.attempt = attempt_accept;
  op.ov = ov;
  op.buffer = static_cast<uint8_t*>(buffer);
  op.length = remote_length;
  op.accepted = accepted;
  // A failed accept completes like any other, with its packet.
  t_last_error = start_op(l, lock, l->reads, op, false);
  return t_last_error == 0;
}

void accept_ex_remote(const void* buffer, uint32_t remote_length, uint32_t* address, uint16_t* port_net) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  if (remote_length >= sizeof sa) std::memcpy(&sa, buffer, sizeof sa);
  *address = sa.sin_addr.s_addr;
  *port_net = sa.sin_port;
}

namespace {

// WSARecv / WSASend: the socket must be a connection on a port.
int start_transfer(Socket s, Attempt attempt, uint8_t* buffer, uint32_t length, Overlapped* ov, bool is_read) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  if (!r->port || r->listening) return fail(WSAEINVAL_CODE);
  Op op;
  op.attempt = attempt;
  op.ov = ov;
  op.buffer = buffer;
  op.length = length;
  uint32_t result = start_op(r, lock, is_read ? r->reads : r->writes, op, true);
  if (result == 0) return 0;
  return fail(result);
}

}  // namespace

int recv_overlapped(Socket s, uint8_t* buffer, uint32_t length, Overlapped* ov) {
  return start_transfer(s, attempt_recv, buffer, length, ov, true);
}

int send_overlapped(Socket s, const uint8_t* buffer, uint32_t length, Overlapped* ov) {
  return start_transfer(s, attempt_send, const_cast<uint8_t*>(buffer), length, ov, false);
}

uint32_t last_error() { return t_last_error; }

std::string error_text(uint32_t code) {
  // The first row that reports this code names the cause.
  for (const posix::ErrorCodes& c : posix::ERROR_TABLE) {
    if (c.call == code) {
      char buffer[256];
      // The GNU strerror_r returns its text, which need not be in the buffer.
      return ::strerror_r(c.errno_value, buffer, sizeof buffer);
    }
  }
  return std::string();
}

Handle create_io_completion_port(Socket s, Handle existing, uintptr_t key, uint32_t concurrency) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r || r->port) {
    t_last_error = WSAEINVAL_CODE;
    return nullptr;
  }
  Port* p = static_cast<Port*>(existing);
  bool fresh = false;
  if (!p) {
    p = create_port(concurrency);
    if (!p) return nullptr;
    fresh = true;
  } else if (static_cast<Object*>(existing)->kind != Kind::PORT) {
    return nullptr;
  }
  epoll_event ev{};
  ev.events = r->listening ? (EPOLLIN | EPOLLET) : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  ev.data.u64 = s;
  if (::epoll_ctl(epoll_for_new_socket(port_reactor(p)), EPOLL_CTL_ADD, r->fd, &ev) != 0) {
    t_last_error = call_error(errno);
    if (fresh) destroy_port(p);
    return nullptr;
  }
  r->port = p;
  r->key = key;
  return p;
}

}  // namespace cport
