// The native port's sockets (Linux only: accept4, dup3, the raw socket
// system calls and the futex lock): records, overlapped operations and
// their attempts, and the socket calls of the seam.
//
// Sockets are handles (generation << 32 | fd) to records that live for the
// whole process, one per fd number. A call on a closed or reused handle fails
// as it would on Windows instead of touching another connection's socket.
//
// Every operation carries its own non-blocking attempt. start_op makes the
// attempt at once and parks the operation on its socket's queue if it would
// block; readiness then repeats the attempt (socket_ready, from a round of
// the reactor). Either way the result is a packet in the port's queue.
// Every socket is registered with the reactor once, when it is associated
// with a port.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "common/futex_lock_linux.h"
#include "common/unique_fd.h"
#include "server/completion_port_posix.h"

namespace cport::posix {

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
    if (knobs_set()) count_call(g_knobs.receive_calls);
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
  if (knobs_set()) {
    const uint32_t limit = g_knobs.send_completion_limit.load(std::memory_order_relaxed);
    if (limit != 0 && limit < target) target = limit;
  }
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

}  // namespace

void socket_ready(Socket s, uint32_t events, std::vector<Packet>& done) {
  std::unique_lock<FutexLock> lock;
  SocketRecord* rec = lock_open(s, lock);
  if (!rec) return;  // closed or reused since
  if (events & EPOLLIN) rec->readable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) rec->hung_up = true;
  perform_ready(rec, events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP), events & (EPOLLOUT | EPOLLERR | EPOLLHUP),
                done);
}

}  // namespace cport::posix

namespace cport {

using namespace cport::posix;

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
  if (knobs_set()) {
    count_call(g_knobs.socket_calls);
    if (g_knobs.socket_failing.load(std::memory_order_relaxed)) {
      g_knobs.refused_sockets.fetch_add(1);
      t_last_error = call_error(EMFILE);
      return INVALID_SOCKET_VALUE;
    }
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
  if (!reactor_watch(port_reactor(p), r->fd, s, r->listening)) {
    t_last_error = call_error(errno);
    if (fresh) destroy_port(p);
    return nullptr;
  }
  r->port = p;
  r->key = key;
  return p;
}

}  // namespace cport
