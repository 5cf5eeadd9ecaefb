// Inside the native completion port: what its parts share. The seam
// (completion_port.h) is the only header the server sees; this one is for
// the parts alone. One mechanism per file:
//
//  - queue (completion_port_posix_queue.cpp): the port, a queue of finished
//             operations; a thread that finds it empty runs a round of the
//             reactor (several threads may)
//  - gate (completion_port_linux_gate.cpp): the port's concurrency limit,
//             and the watcher that lets a thread in for one that blocks
//  - reactor (completion_port_linux_reactor.cpp): readiness over epoll, its
//             instances, the lookout over them, the idle poll, and which
//             instance each thread calls home
//  - sockets (completion_port_linux_sockets.cpp): socket records, their
//             operations and attempts, and the socket calls
//  - errors (socket_errors_posix.cpp): errno to the Windows codes
//  - knobs (completion_port_posix_knobs.cpp): what only tests set or count
//  - threads (completion_port_linux_threads.cpp): threads, their
//             termination, and the time calls
//  - heap (completion_port_linux_heap.cpp): the private heaps
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "server/completion_port.h"

namespace cport::posix {

// ---------------------------------------------------------------- errors

// The code a failing call reports at once (WSAGetLastError).
uint32_t call_error(int errno_value);
// The code the failed operation's packet carries (GetLastError after the
// dequeue), which for a reset is not the call's code.
uint32_t completion_error(int errno_value);

extern thread_local uint32_t t_last_error;
inline int fail(uint32_t code) {
  t_last_error = code;
  return SOCKET_FAILED;
}

// ---------------------------------------------------------------- test knobs

// What completion_port_testing.h sets and reads. The calls every request
// makes look at `any` alone, and at the knob itself only when one is set.
struct Knobs {
  std::atomic<bool> any{false};  // one of the three below is set
  std::atomic<uint32_t> send_completion_limit{0};
  std::atomic<bool> socket_failing{false};
  std::atomic<bool> counting{false};
  std::atomic<uint32_t> refused_sockets{0};
  std::atomic<uint32_t> receive_calls{0};
  std::atomic<uint32_t> socket_calls{0};
  std::atomic<uint32_t> reactor_rounds{0};
  // Counted whether or not a knob is set: it is seldom, and only the gate's
  // slow path moves it.
  std::atomic<uint32_t> places_lent{0};
};
extern Knobs g_knobs;
inline bool knobs_set() { return g_knobs.any.load(std::memory_order_relaxed); }
// A call to count, where counting is on (a knob is set).
inline void count_call(std::atomic<uint32_t>& counter) {
  if (g_knobs.counting.load(std::memory_order_relaxed)) counter.fetch_add(1);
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

inline void finish(Overlapped* ov, uint32_t bytes, uint32_t error) {
  ov->internal = error;
  ov->internal_high = bytes;
}

// ---------------------------------------------------------------- the queue

struct Port;
// `concurrency`: how many threads may run at once; 0: the processors.
Port* create_port(uint32_t concurrency);
void destroy_port(Port* p);

// Queues finished operations on `p` and wakes whoever should take them.
void deliver(Port* p, const Packet* packets, size_t count);

// ---------------------------------------------------------------- the reactor

// Readiness for the sockets of one port. The queue knows it only as "run
// one round" and "wake a thread that runs one".
//
// Its sockets are spread over several epoll instances, as many as the
// port lets threads run at once. A thread may hold one of them as its own
// (the gate gives it one with a place): while every instance is held,
// each holder watches its own alone, so a connection's readiness is mostly
// handled by one thread.
struct Reactor;
Reactor* create_reactor(uint32_t instances);
void destroy_reactor(Reactor* r);
// The reactor of a port, where its sockets register.
Reactor* port_reactor(Port* p);
// Watches the socket `s` (descriptor `fd`) for readiness, edge-triggered;
// false with errno set when epoll refuses it.
bool reactor_watch(Reactor* r, int fd, Socket s, bool listening);

// The calling thread takes an instance of its own, if one is free; gives
// it back (and wakes a thread to watch it meanwhile); holds one.
void take_own_instance(Reactor* r);
void give_own_instance_back(Reactor* r);
bool holds_own_instance(Reactor* r);
// Every instance is held by a thread of its own.
bool every_instance_held(Reactor* r);
// The round the calling thread would run now: on its own instance alone
// (it holds one and so does every other), else one that any ready socket
// may end.
bool round_alone(Reactor* r);

// One round: waits up to `timeout_ms` (-1: no limit) for readiness, makes
// the calls it allows and appends the finished operations to `done`. It
// may also return with nothing, when woken. `alone` is round_alone()'s
// answer, taken by the caller just before.
void run_reactor_round(Reactor* r, bool alone, int timeout_ms, std::vector<Packet>& done);
// Makes one thread waiting in a round return.
void wake_reactor(Reactor* r);

// The socket part's side of a round: readiness `events` (epoll's bits) for
// the socket `s`, whose attempts are made again; what finished goes to
// `done`. A socket closed or reused since is passed over.
void socket_ready(Socket s, uint32_t events, std::vector<Packet>& done);

// ---------------------------------------------------------------- the gate

// How many threads of a port may run at once. A thread holds a place from
// the dequeue that gives it one until it times out, ends, takes a quit
// packet or gives it up; with its place it holds an instance of the
// reactor's (when one is free).
struct Gate {
  Reactor* reactor = nullptr;
  int32_t concurrency = 1;
  std::atomic<int32_t> running{0};
  std::atomic<int32_t> waiting{0};
  std::mutex m;
  std::condition_variable cv;
  bool watched = false;  // a waiter watches for stuck threads; under m
};

// A dequeue begins on `g`'s port: true when the calling thread holds a
// place there (and keeps it: one seen stuck and replaced gives it up now).
bool gate_begin_dequeue(Gate* g);
// The calling thread's place of another port goes back.
void gate_leave_others(Gate* g);
// A place, waiting for one until `deadline` unless `forever`; false when
// the time is up.
bool gate_enter(Gate* g, bool forever, std::chrono::steady_clock::time_point deadline);
void gate_leave(Gate* g);
// Around a round of the reactor, for the watcher: which round it is.
void gate_round_begins(bool alone);
void gate_round_ends();
// The port goes: nobody holds its places any more.
void gate_forget(Gate* g);

}  // namespace cport::posix
