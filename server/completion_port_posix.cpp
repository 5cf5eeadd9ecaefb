// The seam natively: a completion port of our own over epoll.
//
// epoll only decides when a non-blocking call is made; the port itself is a
// queue of finished operations. A thread that finds the queue empty while no
// other thread watches epoll becomes the one that does: it waits in
// epoll_wait, makes the calls that readiness allows and queues their results,
// then takes a packet like every other thread. Every socket is registered
// once, edge-triggered, when it is associated with a port.
//
// Sockets are handles (generation << 32 | fd) to records that live for the
// whole process, one per fd number. A call on a closed or reused handle fails
// as it would on Windows instead of touching another connection's socket.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "server/completion_port.h"

namespace cport {

namespace {

constexpr uint32_t WSAENOTSOCK_CODE = 10038;
constexpr uint32_t WSAEINVAL_CODE = 10022;
constexpr uint32_t WSAECONNRESET_CODE = 10054;
constexpr uint32_t WSAEACCES_CODE = 10013;
constexpr uint32_t WSAEADDRINUSE_CODE = 10048;
constexpr uint32_t WSAEADDRNOTAVAIL_CODE = 10049;
constexpr uint32_t WAIT_TIMEOUT_CODE = 258;

thread_local uint32_t t_last_error = 0;

uint32_t error_from_errno(int e) {
  switch (e) {
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET_CODE;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK_CODE;
    // The causes a failed start names carry the numbers Windows gives them.
    case EACCES:
    case EPERM:
      return WSAEACCES_CODE;
    case EADDRINUSE:
      return WSAEADDRINUSE_CODE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL_CODE;
    default:
      return 10000 + static_cast<uint32_t>(e);
  }
}

int errno_from_error(uint32_t code) {
  switch (code) {
    case WSAECONNRESET_CODE: return ECONNRESET;
    case WSAENOTSOCK_CODE: return ENOTSOCK;
    case WSAEINVAL_CODE: return EINVAL;
    case WSAEACCES_CODE: return EACCES;
    case WSAEADDRINUSE_CODE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL_CODE: return EADDRNOTAVAIL;
    default: return code > 10000 ? static_cast<int>(code - 10000) : 0;
  }
}

int fail(uint32_t code) {
  t_last_error = code;
  return SOCKET_FAILED;
}

// ---------------------------------------------------------------- objects

enum class Kind : uint32_t { PORT = 0x504f5254, THREAD = 0x54485244, HEAP = 0x48454150 };

struct Object {
  Kind kind;
};

struct Packet {
  uint32_t bytes;
  uint32_t error;  // 0: the operation succeeded
  uintptr_t key;
  Overlapped* ov;
};

struct Port : Object {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Packet> queue;
  int epfd = -1;
  int evfd = -1;  // wakes the thread in epoll_wait
  bool reactor_running = false;
  int waiters = 0;       // threads in cv.wait
  int pending_wakes = 0; // of those, already notified and not yet running
};

// The port this thread is dequeuing from: it will be back for what it queues.
thread_local Port* t_dequeuing = nullptr;

constexpr uint64_t INTERRUPT_TAG = ~uint64_t(0);

void interrupt(Port* p) {
  uint64_t one = 1;
  ssize_t r = ::write(p->evfd, &one, sizeof one);
  (void)r;
}

// Wakes idle threads for `packets` new packets, and the thread in
// epoll_wait when no idle one is left and nobody else is coming back for
// them; p->m is held.
void wake_locked(Port* p, size_t packets, bool caller_returns) {
  size_t idle = static_cast<size_t>(p->waiters - p->pending_wakes);
  size_t n = packets < idle ? packets : idle;
  for (size_t i = 0; i < n; ++i) {
    ++p->pending_wakes;
    p->cv.notify_one();
  }
  if (n < packets && p->reactor_running && !caller_returns) interrupt(p);
}

void deliver(Port* p, const Packet* packets, size_t count) {
  if (!p || count == 0) return;
  std::lock_guard<std::mutex> lock(p->m);
  for (size_t i = 0; i < count; ++i) p->queue.push_back(packets[i]);
  // A worker of this port that queues a result dequeues again right after.
  wake_locked(p, count, t_dequeuing == p);
}

void finish(Overlapped* ov, uint32_t bytes, uint32_t error) {
  ov->internal = error;
  ov->internal_high = bytes;
}

// ---------------------------------------------------------------- sockets

enum class OpKind : uint8_t { ACCEPT, RECV, SEND };

struct PendingOp {
  PendingOp* next = nullptr;
  OpKind kind;
  Overlapped* ov;
  uint8_t* buffer;
  uint32_t length;
  uint32_t done = 0;  // bytes sent so far
  Socket accepted = INVALID_SOCKET_VALUE;
};

struct OpList {
  PendingOp* head = nullptr;
  PendingOp* tail = nullptr;
  void push(PendingOp* op) {
    op->next = nullptr;
    if (tail) tail->next = op; else head = op;
    tail = op;
  }
  PendingOp* pop() {
    PendingOp* op = head;
    if (op) {
      head = op->next;
      if (!head) tail = nullptr;
    }
    return op;
  }
  bool empty() const { return head == nullptr; }
};

struct SocketRecord {
  std::mutex m;
  uint32_t generation = 0;
  int fd = -1;
  bool open = false;
  bool listening = false;
  Port* port = nullptr;
  uintptr_t key = 0;
  Socket accept_listener = INVALID_SOCKET_VALUE;  // where this socket's AcceptEx waits
  OpList reads;   // receives, or accepts on a listener
  OpList writes;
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
SocketRecord* lock_open(Socket s, std::unique_lock<std::mutex>& lock) {
  if (s == INVALID_SOCKET_VALUE) return nullptr;
  SocketRecord* r = record_for_fd(handle_fd(s), false);
  if (!r) return nullptr;
  lock = std::unique_lock<std::mutex>(r->m);
  if (!r->open || r->generation != handle_generation(s)) {
    lock.unlock();
    return nullptr;
  }
  return r;
}

std::atomic<uint32_t> g_send_completion_limit{0};

// One attempt at a receive; false when it must wait for readiness.
bool try_recv(SocketRecord* r, PendingOp* op, Packet* out) {
  ssize_t n = ::recv(r->fd, op->buffer, op->length, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n < 0 && errno == EINTR) return false;
  uint32_t error = n < 0 ? error_from_errno(errno) : 0;
  uint32_t bytes = n < 0 ? 0 : static_cast<uint32_t>(n);
  finish(op->ov, bytes, error);
  *out = Packet{bytes, error, r->key, op->ov};
  return true;
}

// Writes what the socket takes; true once the whole buffer went (or it
// failed). Windows reports an overlapped send when all of it is sent, so a
// later send on the same socket never overtakes the rest of this one.
bool try_send(SocketRecord* r, PendingOp* op, Packet* out) {
  uint32_t target = op->length;
  uint32_t limit = g_send_completion_limit.load(std::memory_order_relaxed);
  if (limit != 0 && limit < target) target = limit;
  while (op->done < target) {
    ssize_t n = ::send(r->fd, op->buffer + op->done, target - op->done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
      uint32_t error = error_from_errno(errno);
      finish(op->ov, 0, error);
      *out = Packet{0, error, r->key, op->ov};
      return true;
    }
    op->done += static_cast<uint32_t>(n);
  }
  finish(op->ov, op->done, 0);
  *out = Packet{op->done, 0, r->key, op->ov};
  return true;
}

// Accepts one connection into op's socket; false when none is waiting.
// The listener's record is locked.
bool try_accept(SocketRecord* listener, PendingOp* op, Packet* out) {
  sockaddr_in peer;
  socklen_t peer_len = sizeof peer;
  int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  uint32_t error = 0;
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    error = error_from_errno(errno);
  } else {
    std::unique_lock<std::mutex> target_lock;
    SocketRecord* target = lock_open(op->accepted, target_lock);
    if (!target) {
      ::close(fd);
      error = ERROR_OPERATION_ABORTED_CODE;
    } else {
      // The accepted connection takes the place of the socket made for it,
      // so the socket value the caller holds now is the connection.
      if (::dup3(fd, target->fd, O_CLOEXEC) < 0) error = error_from_errno(errno);
      ::close(fd);
      target->accept_listener = INVALID_SOCKET_VALUE;
      if (error == 0) {
        std::memset(op->buffer, 0, op->length);
        std::memcpy(op->buffer, &peer, sizeof peer < op->length ? sizeof peer : op->length);
      }
    }
  }
  finish(op->ov, 0, error);
  *out = Packet{0, error, listener->key, op->ov};
  return true;
}

// Runs the operations that readiness may let finish; r is locked.
void perform(SocketRecord* r, bool readable, bool writable, std::vector<Packet>& done) {
  Packet pk;
  if (readable) {
    while (PendingOp* op = r->reads.head) {
      bool finished = r->listening ? try_accept(r, op, &pk) : try_recv(r, op, &pk);
      if (!finished) break;
      r->reads.pop();
      delete op;
      done.push_back(pk);
    }
  }
  if (writable) {
    while (PendingOp* op = r->writes.head) {
      if (!try_send(r, op, &pk)) break;
      r->writes.pop();
      delete op;
      done.push_back(pk);
    }
  }
}

void run_reactor(Port* p, int timeout_ms, std::vector<Packet>& done) {
  epoll_event events[128];
  int n = ::epoll_wait(p->epfd, events, 128, timeout_ms);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == INTERRUPT_TAG) {
      uint64_t value;
      ssize_t r = ::read(p->evfd, &value, sizeof value);
      (void)r;
      continue;
    }
    std::unique_lock<std::mutex> lock;
    SocketRecord* r = lock_open(static_cast<Socket>(events[i].data.u64), lock);
    if (!r) continue;  // closed or reused since
    uint32_t e = events[i].events;
    perform(r, e & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP), e & (EPOLLOUT | EPOLLERR | EPOLLHUP), done);
  }
}

// ---------------------------------------------------------------- threads

struct ThreadRecord : Object {
  pthread_t tid{};
  ThreadEntry entry = nullptr;
  void* parameter = nullptr;
  std::atomic<uint32_t> exit_code{STILL_ACTIVE_CODE};
  std::atomic<bool> terminated{false};
  std::atomic<bool> parked{false};
};

thread_local ThreadRecord* t_self = nullptr;

// A terminated thread never runs again: it stops here for good. Its stack
// and record stay, as a terminated thread's stack does on Windows.
void park_handler(int) {
  if (t_self) t_self->parked.store(true, std::memory_order_release);
  sigset_t all;
  sigfillset(&all);
  for (;;) sigsuspend(&all);
}

int park_signal() { return SIGRTMIN + 5; }

void install_park_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = park_handler;
    sigfillset(&sa.sa_mask);
    sigaction(park_signal(), &sa, nullptr);
  });
}

void* thread_start(void* p) {
  auto* t = static_cast<ThreadRecord*>(p);
  t_self = t;
  uint32_t code = t->entry(t->parameter);
  uint32_t expected = STILL_ACTIVE_CODE;
  t->exit_code.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
  return nullptr;
}

std::mutex g_parked_mutex;
std::vector<ThreadRecord*> g_parked;  // kept so that nothing reports them as lost

// ---------------------------------------------------------------- heaps

struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};

struct Heap : Object {
  std::mutex m;
  BlockHeader head{&head, &head};
};

}  // namespace

void set_send_completion_limit(uint32_t bytes) { g_send_completion_limit.store(bytes); }

// ---------------------------------------------------------------- sockets API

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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    t_last_error = error_from_errno(errno);
    return INVALID_SOCKET_VALUE;
  }
  SocketRecord* r = record_for_fd(fd, true);
  if (!r) {
    ::close(fd);
    t_last_error = WSAEINVAL_CODE;
    return INVALID_SOCKET_VALUE;
  }
  std::lock_guard<std::mutex> lock(r->m);
  r->generation = (r->generation + 1) & 0x7FFFFFFF;  // never all ones: that is INVALID
  r->fd = fd;
  r->open = true;
  r->listening = false;
  r->port = nullptr;
  r->key = 0;
  r->accept_listener = INVALID_SOCKET_VALUE;
  return make_handle(r->generation, fd);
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
  std::unique_lock<std::mutex> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  // Linux lets a socket bind the limited broadcast address, Windows does
  // not; it is what inet_addr gives for a text it rejects.
  if (address == 0xFFFFFFFFu) return fail(10049);  // WSAEADDRNOTAVAIL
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
  if (::bind(r->fd, reinterpret_cast<sockaddr*>(&sa), 16) != 0) return fail(error_from_errno(errno));
  return 0;
}

int listen_on(Socket s, int backlog) {
  std::unique_lock<std::mutex> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  if (backlog < 0 || backlog > 65535) backlog = SOMAXCONN;
  if (::listen(r->fd, backlog) != 0) return fail(error_from_errno(errno));
  r->listening = true;
  return 0;
}

int close_socket(Socket s) {
  std::unique_lock<std::mutex> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  r->open = false;
  OpList reads = r->reads;
  OpList writes = r->writes;
  r->reads = OpList{};
  r->writes = OpList{};
  Port* port = r->port;
  uintptr_t key = r->key;
  Socket listener = r->accept_listener;
  r->accept_listener = INVALID_SOCKET_VALUE;
  int fd = r->fd;
  lock.unlock();

  std::vector<Packet> aborted;
  // An accept waiting for this socket ends with the socket.
  if (listener != INVALID_SOCKET_VALUE) {
    std::unique_lock<std::mutex> llock;
    SocketRecord* l = lock_open(listener, llock);
    if (l) {
      OpList keep;
      while (PendingOp* op = l->reads.pop()) {
        if (op->accepted == s) {
          finish(op->ov, 0, ERROR_OPERATION_ABORTED_CODE);
          Packet pk{0, ERROR_OPERATION_ABORTED_CODE, l->key, op->ov};
          Port* lport = l->port;
          delete op;
          llock.unlock();
          deliver(lport, &pk, 1);
          llock.lock();
        } else {
          keep.push(op);
        }
      }
      l->reads = keep;
    }
  }
  for (OpList* list : {&reads, &writes}) {
    while (PendingOp* op = list->pop()) {
      finish(op->ov, 0, ERROR_OPERATION_ABORTED_CODE);
      aborted.push_back(Packet{0, ERROR_OPERATION_ABORTED_CODE, key, op->ov});
      delete op;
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
  std::unique_lock<std::mutex> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return 0;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(r->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool accept_ex(Socket listener, Socket accepted, void* buffer, uint32_t remote_length, Overlapped* ov) {
  std::unique_lock<std::mutex> lock;
  SocketRecord* l = lock_open(listener, lock);
  if (!l || !l->listening || !l->port || remote_length < sizeof(sockaddr_in)) {
    t_last_error = l ? WSAEINVAL_CODE : WSAENOTSOCK_CODE;
    return false;
  }
  {
    std::unique_lock<std::mutex> tlock;
    SocketRecord* t = lock_open(accepted, tlock);
    if (!t) {
      t_last_error = WSAENOTSOCK_CODE;
      return false;
    }
    t->accept_listener = listener;
  }
  auto* op = new PendingOp;
  op->kind = OpKind::ACCEPT;
  op->ov = ov;
  op->buffer = static_cast<uint8_t*>(buffer);
  op->length = remote_length;
  op->accepted = accepted;
  Packet pk;
  if (l->reads.empty() && try_accept(l, op, &pk)) {
    Port* port = l->port;
    delete op;
    lock.unlock();
    deliver(port, &pk, 1);
    t_last_error = 0;
    return true;
  }
  l->reads.push(op);
  t_last_error = ERROR_IO_PENDING_CODE;
  return false;
}

void accept_ex_remote(const void* buffer, uint32_t remote_length, uint32_t* address, uint16_t* port_net) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  if (remote_length >= sizeof sa) std::memcpy(&sa, buffer, sizeof sa);
  *address = sa.sin_addr.s_addr;
  *port_net = sa.sin_port;
}

int recv_overlapped(Socket s, uint8_t* buffer, uint32_t length, Overlapped* ov) {
  std::unique_lock<std::mutex> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  if (!r->port || r->listening) return fail(WSAEINVAL_CODE);
  auto* op = new PendingOp;
  op->kind = OpKind::RECV;
  op->ov = ov;
  op->buffer = buffer;
  op->length = length;
  Packet pk;
  if (r->reads.empty() && try_recv(r, op, &pk)) {
    Port* port = r->port;
    delete op;
    lock.unlock();
    if (pk.error != 0) return fail(pk.error);  // as WSARecv fails at once on a reset connection
    deliver(port, &pk, 1);
    return 0;
  }
  r->reads.push(op);
  return fail(ERROR_IO_PENDING_CODE);
}

int send_overlapped(Socket s, const uint8_t* buffer, uint32_t length, Overlapped* ov) {
  std::unique_lock<std::mutex> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r) return fail(WSAENOTSOCK_CODE);
  if (!r->port || r->listening) return fail(WSAEINVAL_CODE);
  auto* op = new PendingOp;
  op->kind = OpKind::SEND;
  op->ov = ov;
  op->buffer = const_cast<uint8_t*>(buffer);
  op->length = length;
  Packet pk;
  if (r->writes.empty() && try_send(r, op, &pk)) {
    Port* port = r->port;
    delete op;
    lock.unlock();
    if (pk.error != 0) return fail(pk.error);
    deliver(port, &pk, 1);
    return 0;
  }
  r->writes.push(op);
  return fail(ERROR_IO_PENDING_CODE);
}

uint32_t last_error() { return t_last_error; }

std::string error_text(uint32_t code) {
  const int e = errno_from_error(code);
  if (e == 0) return std::string();
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in the buffer.
  return ::strerror_r(e, buffer, sizeof buffer);
}

// ---------------------------------------------------------------- ports

Handle create_io_completion_port(Socket s, Handle existing, uintptr_t key) {
  std::unique_lock<std::mutex> lock;
  SocketRecord* r = lock_open(s, lock);
  if (!r || r->port) {
    t_last_error = WSAEINVAL_CODE;
    return nullptr;
  }
  Port* p = static_cast<Port*>(existing);
  bool fresh = false;
  if (!p) {
    p = new (std::nothrow) Port;
    if (!p) return nullptr;
    p->kind = Kind::PORT;
    p->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    p->evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = INTERRUPT_TAG;
    if (p->epfd < 0 || p->evfd < 0 || ::epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->evfd, &ev) != 0) {
      if (p->epfd >= 0) ::close(p->epfd);
      if (p->evfd >= 0) ::close(p->evfd);
      delete p;
      return nullptr;
    }
    fresh = true;
  } else if (p->kind != Kind::PORT) {
    return nullptr;
  }
  epoll_event ev{};
  ev.events = r->listening ? (EPOLLIN | EPOLLET) : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  ev.data.u64 = s;
  if (::epoll_ctl(p->epfd, EPOLL_CTL_ADD, r->fd, &ev) != 0) {
    t_last_error = error_from_errno(errno);
    if (fresh) {
      ::close(p->epfd);
      ::close(p->evfd);
      delete p;
    }
    return nullptr;
  }
  r->port = p;
  r->key = key;
  return p;
}

bool post_completion(Handle port, uint32_t bytes, uintptr_t key, Overlapped* ov) {
  Port* p = static_cast<Port*>(port);
  if (!p || p->kind != Kind::PORT) return false;
  Packet pk{bytes, 0, key, ov};
  deliver(p, &pk, 1);
  return true;
}

bool get_completion(Handle port, uint32_t* bytes, uintptr_t* key, Overlapped** ov, uint32_t timeout_ms) {
  Port* p = static_cast<Port*>(port);
  *bytes = 0;
  *key = 0;
  *ov = nullptr;
  if (!p || p->kind != Kind::PORT) {
    t_last_error = 6;  // ERROR_INVALID_HANDLE
    return false;
  }
  using clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == WAIT_FOREVER;
  const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  std::vector<Packet> done;
  std::unique_lock<std::mutex> lock(p->m);
  t_dequeuing = p;
  for (;;) {
    if (!p->queue.empty()) {
      Packet pk = p->queue.front();
      p->queue.pop_front();
      if (!p->queue.empty()) wake_locked(p, 1, false);
      *bytes = pk.bytes;
      *key = pk.key;
      *ov = pk.ov;
      t_last_error = pk.error;
      // A posted packet may end the thread (a quit): it may not come back.
      if (!pk.ov) t_dequeuing = nullptr;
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
      run_reactor(p, remaining, done);
      lock.lock();
      p->reactor_running = false;
      for (const Packet& pk : done) p->queue.push_back(pk);
      // We take one packet; one more thread than packets left is woken, so
      // that someone watches epoll meanwhile.
      wake_locked(p, p->queue.size(), true);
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

bool close_handle(Handle h) {
  if (!h) return false;
  auto* o = static_cast<Object*>(h);
  if (o->kind == Kind::PORT) {
    Port* p = static_cast<Port*>(h);
    if (t_dequeuing == p) t_dequeuing = nullptr;
    ::close(p->epfd);
    ::close(p->evfd);
    p->kind = Kind{};
    delete p;
    return true;
  }
  if (o->kind == Kind::THREAD) {
    auto* t = static_cast<ThreadRecord*>(h);
    if (t->terminated.load(std::memory_order_acquire)) {
      pthread_detach(t->tid);
      std::lock_guard<std::mutex> lock(g_parked_mutex);
      g_parked.push_back(t);
      return true;
    }
    pthread_join(t->tid, nullptr);
    t->kind = Kind{};
    delete t;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- heaps

Handle heap_create() {
  auto* h = new (std::nothrow) Heap;
  if (h) h->kind = Kind::HEAP;
  return h;
}

bool heap_destroy(Handle heap) {
  auto* h = static_cast<Heap*>(heap);
  if (!h || h->kind != Kind::HEAP) return false;
  BlockHeader* b = h->head.next;
  while (b != &h->head) {
    BlockHeader* next = b->next;
    std::free(b);
    b = next;
  }
  h->kind = Kind{};
  delete h;
  return true;
}

void* heap_alloc(Handle heap, size_t size) {
  auto* h = static_cast<Heap*>(heap);
  auto* b = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (!b) return nullptr;
  std::lock_guard<std::mutex> lock(h->m);
  b->next = &h->head;
  b->prev = h->head.prev;
  h->head.prev->next = b;
  h->head.prev = b;
  return b + 1;
}

bool heap_free(Handle heap, void* block) {
  auto* h = static_cast<Heap*>(heap);
  if (!block) return true;
  BlockHeader* b = static_cast<BlockHeader*>(block) - 1;
  {
    std::lock_guard<std::mutex> lock(h->m);
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  std::free(b);
  return true;
}

void* heap_realloc(Handle heap, void* block, size_t size) {
  if (!block) return nullptr;
  auto* h = static_cast<Heap*>(heap);
  BlockHeader* b = static_cast<BlockHeader*>(block) - 1;
  std::lock_guard<std::mutex> lock(h->m);
  size_t old_size = malloc_usable_size(b) - sizeof(BlockHeader);
  auto* nb = static_cast<BlockHeader*>(std::realloc(b, sizeof(BlockHeader) + size));
  if (!nb) return nullptr;
  if (size > old_size) std::memset(reinterpret_cast<char*>(nb + 1) + old_size, 0, size - old_size);
  nb->prev->next = nb;
  nb->next->prev = nb;
  return nb + 1;
}

// ---------------------------------------------------------------- threads

Handle thread_create(ThreadEntry entry, void* parameter) {
  install_park_handler();
  auto* t = new (std::nothrow) ThreadRecord;
  if (!t) return nullptr;
  t->kind = Kind::THREAD;
  t->entry = entry;
  t->parameter = parameter;
  if (pthread_create(&t->tid, nullptr, thread_start, t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

bool thread_exit_code(Handle thread, uint32_t* code) {
  auto* t = static_cast<ThreadRecord*>(thread);
  if (!t || t->kind != Kind::THREAD) return false;
  *code = t->exit_code.load(std::memory_order_acquire);
  return true;
}

bool thread_terminate(Handle thread, uint32_t code) {
  auto* t = static_cast<ThreadRecord*>(thread);
  if (!t || t->kind != Kind::THREAD) return false;
  uint32_t expected = STILL_ACTIVE_CODE;
  if (!t->exit_code.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) return true;  // ended
  t->terminated.store(true, std::memory_order_release);
  if (pthread_kill(t->tid, park_signal()) != 0) return false;
  // Return once it has stopped, so that nothing it was using is freed under it.
  for (int i = 0; i < 2000 && !t->parked.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint32_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t tick_count() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

void pause_ms(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void copy_memory(void* to, const void* from, size_t length) { std::memmove(to, from, length); }

}  // namespace cport
