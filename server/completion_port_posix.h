// Inside the native completion port: what its four parts share. The seam
// (completion_port.h) is the only header the server sees; this one is for
// the parts alone.
//
//  - queue (completion_port_posix_queue.cpp): the port, a queue of finished
//             operations; a thread that finds it empty runs a round of the
//             reactor (several threads may)
//  - sockets (completion_port_linux_sockets.cpp): socket records, their
//             operations and the reactor over epoll
//  - threads (completion_port_posix_threads.cpp): threads, their
//             termination, and the time calls
//  - heap (completion_port_posix_heap.cpp): the private heaps
#pragma once

#include <atomic>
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

struct Port;  // queue part
// `concurrency`: how many threads may run at once; 0: the processors.
Port* create_port(uint32_t concurrency);
void destroy_port(Port* p);

// Queues finished operations on `p` and wakes whoever should take them.
void deliver(Port* p, const Packet* packets, size_t count);

// ---------------------------------------------------------------- the reactor (sockets part)

// Readiness for the sockets of one port. The queue knows it only as "run
// one round" and "wake a thread that runs one".
//
// Its sockets are spread over `shards` epoll instances, one per place of
// the port's concurrency limit: while every place is held, each placed
// thread watches only its own place's instance, so a connection's
// readiness is mostly handled by one thread.
struct Reactor;
Reactor* create_reactor(uint32_t shards);
void destroy_reactor(Reactor* r);
// How many instances it has (at most the shards asked for).
uint32_t reactor_shards(Reactor* r);
// The reactor of a port (queue part), where its sockets register.
Reactor* port_reactor(Port* p);
// One round: waits up to `timeout_ms` (-1: no limit) for readiness, makes
// the calls it allows and appends the finished operations to `done`. It
// may also return with nothing, when woken. `number` is the caller's
// place's number (-1: none); `alone`: every number is held, and the caller
// watches its number's instance alone. Else one thread at a time watches
// them all and the others their home.
void run_reactor_round(Reactor* r, int timeout_ms, std::vector<Packet>& done, int number, bool alone);
// Makes one thread waiting in a round return.
void wake_reactor(Reactor* r);

}  // namespace cport::posix
