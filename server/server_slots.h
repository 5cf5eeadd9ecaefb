// The server's internals: its constants, the ten slots and the routines that
// start, run and stop a slot. Slots are numbered 1 to SLOT_COUNT.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/striped_counter.h"
#include "server/completion_port.h"
#include "server/completion_port_server.h"
#include "server/io_context.h"
#include "server/slot_heap.h"

inline constexpr int32_t SLOT_COUNT = 10;
inline constexpr int32_t DEFAULT_ACCEPT_COUNT = 100;
inline constexpr uint32_t ADDR_BUFFER_SIZE = 32;
inline constexpr uint32_t RECV_BUFFER_SIZE = 4096;
inline constexpr uint32_t MAX_SEND_SIZE = 4096;
inline constexpr uint32_t WORKERS_PER_PROCESSOR = 2;
inline constexpr uint32_t STOP_TIMEOUT_MS = 5000;
inline constexpr uint32_t STOP_POLL_MS = 100;
inline constexpr uintptr_t KEY_IO = 0;
inline constexpr uintptr_t KEY_QUIT = 1;
// Wakes a worker to look at the parked accepts (and so at their retry time).
inline constexpr uintptr_t KEY_REARM_ACCEPT = 2;
// An accept that failed for want of descriptors (or any other reason) is
// parked, and retried after a back-off that doubles from the first to the
// last value while retries keep failing.
inline constexpr uint32_t ACCEPT_RETRY_FIRST_MS = 100;
inline constexpr uint32_t ACCEPT_RETRY_LAST_MS = 1000;
inline constexpr uint32_t UNSENT_PAUSE_BYTES = 256 * 1024;
inline constexpr uint32_t UNSENT_RESUME_BYTES = UNSENT_PAUSE_BYTES / 2;

struct ServerSlot {
  cport::Socket listen_socket = 0;
  cport::Handle completion_port = nullptr;
  SlotHeap* heap = nullptr;
  std::vector<cport::Handle> threads;  // creation order; null for a thread not created
  int32_t thread_count = 0;
  ServerEventCallback callback = nullptr;
  bool in_use = false;
  int32_t number = 0;  // 1 to SLOT_COUNT

  // For a stop that frees nothing still in use:
  std::mutex live_lock;
  ContextHeader* live = nullptr;           // accept / connection contexts not yet freed
  // Operations issued whose completion is not dequeued: every worker
  // changes it on every request (one shared count cost a bouncing cache
  // line four times a request), and only a stop reads it, once the workers
  // have parked (then it is exact).
  StripedBalance outstanding;
  // Blocks the heap still held when the last stop destroyed it (0 when all
  // was freed), and whether that stop had to leave the heap behind.
  int32_t blocks_left_at_stop = 0;
  bool heap_abandoned = false;
  int32_t stop_polls = 0;  // polls of the workers the last stop made
  // Accept contexts waiting for their retry, and when it is due (a
  // tick_count; 0: nothing parked).
  std::mutex accept_lock;
  std::vector<IoContext*> parked_accepts;
  std::atomic<uint32_t> accept_retry_due{0};
  uint32_t accept_backoff_ms = ACCEPT_RETRY_FIRST_MS;

  // Workers that took their quit wait here until the stop has settled.
  // One per start: a terminated thread may die inside it, and then it is
  // never touched again.
  struct ParkGate {
    std::mutex lock;
    std::condition_variable cv;
    int32_t parked = 0;
    bool released = false;
  };
  ParkGate* gate = nullptr;
};

extern bool g_network_ready;
extern ServerSlot* g_slots;  // SLOT_COUNT records

// The routines of a slot, named for what they do inside the server only.
// Each takes the slot itself; the number is only for the object and the
// workers' start.
namespace server_internal {

ServerSlot& slot_at(int32_t n);

// server_accept.cpp: the start and the pool of accepts.
// `running_slot`, when given, receives the slot number before the workers
// start, so that a connection accepted while accepts are still being posted
// finds its server object running. `error_code`, when given, receives the
// system's error of a failed socket, bind or listen (0 otherwise).
int32_t open_server(const Text& address_text, int32_t port, ServerEventCallback callback, int32_t accept_count,
                    int32_t* running_slot = nullptr, uint32_t* error_code = nullptr);
int32_t find_free_slot();
// Adds one accept to the slot's pool; false only when the heap is out. An
// accept that cannot be issued now stays in the pool, parked for a retry.
bool post_accept(ServerSlot& s);
IoContext* alloc_accept_context(ServerSlot& s);
// Issues the accept of a context of the pool: a fresh socket and AcceptEx.
bool issue_accept(ServerSlot& s, IoContext* ctx);
// Keeps a failed accept's context for a retry after the back-off.
void park_accept(ServerSlot& s, IoContext* ctx, bool retry_failed);
// What a worker may wait before the parked accepts are due: WAIT_FOREVER
// when none is parked, 0 when they are due.
uint32_t accept_retry_wait(ServerSlot& s);
void retry_parked_accepts(ServerSlot& s);

// server_worker.cpp: the loop, and the receive buffers it lends.
uint32_t worker_entry(void* parameter);
uint32_t worker_loop(ServerSlot& s);
void invoke_callback(ServerEventCallback callback, int32_t event, IoContext* ctx, int32_t bytes);
// A connection's receive buffer is taken only while a receive is about to
// fill it: an idle connection waits in a zero-byte receive.
bool take_recv_buffer(ServerSlot& s, IoContext* ctx);
void give_back_recv_buffer(ServerSlot& s, IoContext* ctx);
// The buffers a worker keeps for reuse go back to the heap when it ends.
void drop_recv_buffer_cache();
// The receive buffers the slot's workers keep for reuse now.
int32_t cached_recv_buffers(const ServerSlot& s);
// A stop's end: the caches of workers that never dropped theirs (they were
// terminated) are no longer counted; their buffers went with the heap.
void forget_recv_buffer_caches(const ServerSlot& s);

// Leaves an operation with the system through `issue` (true: it was taken,
// and its completion will give its `outstanding` back), counted before the
// call, since the completion may be dequeued before the call returns; a
// call that fails at once gives its one back here.
template <typename Issue>
bool issue_counted(ServerSlot& s, Issue issue) {
  s.outstanding.raise();
  if (issue()) return true;
  s.outstanding.lower();
  return false;
}

// server_connection.cpp: a connection's life, from its first receive to
// the free of its context.
void close_connection(ServerSlot& s, IoContext* ctx);
void post_receive(ServerSlot& s, IoContext* ctx);
// After a data event: the next receive, or a pause while too much is unsent.
void continue_receiving(ServerSlot& s, IoContext* ctx);
// A send context whose `length` bytes `write` fills, then its WSASend.
bool queue_send(ServerSlot& s, IoContext* connection, size_t length, CompletionPortServer::SendWriter write,
                const void* context);
bool post_send(ServerSlot& s, IoContext* ctx);
// A send that failed or sent nothing ends its connection.
void end_failed_send(ServerSlot& s, IoContext* ctx);
// `resume`: a connection held back by its unsent answers may receive again
// (not during a stop, which reports nothing more).
void free_send_context(ServerSlot& s, IoContext* ctx, bool resume = true);
// Closes a connection's socket unless someone already did.
void close_once(IoContext* connection);
void free_context(ServerSlot& s, IoContext* ctx);
// Drops one reference to a connection context; the last frees it.
void release_connection(ServerSlot& s, IoContext* connection);
// Takes an accept or connection context off the live list and frees it
// with its receive buffer; the caller holds the live lock.
void free_live_context(ServerSlot& s, ContextHeader* h);

// server_stop.cpp
void stop_slot(ServerSlot& s);
// A worker's end: it waits for the stop to settle the slot's operations.
void park_after_quit(ServerSlot& s);

}  // namespace server_internal
