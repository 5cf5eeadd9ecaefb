// The server object, the global state, and what a stop and the connection
// operations do.
#include "server/completion_port_server.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "server/server_slots.h"

using namespace server_internal;

CompletionPortServer* g_server = nullptr;
bool g_network_ready = false;
ServerSlot* g_slots = nullptr;

ServerSlot& server_internal::slot_at(int32_t n) { return g_slots[n - 1]; }

// ---------------------------------------------------------------- contexts

void server_internal::free_context(ServerSlot& s, IoContext* ctx) { s.heap->free(header_of(ctx)); }

namespace {

void unlink_live(ServerSlot& s, ContextHeader* h) {
  if (h->prev) h->prev->next = h->next; else s.live = h->next;
  if (h->next) h->next->prev = h->prev;
  h->prev = h->next = nullptr;
}

void free_connection_blocks(ServerSlot& s, IoContext* ctx) {
  if (ctx->op != OP_SEND && ctx->recv_buf) s.heap->free(ctx->recv_buf);
  free_context(s, ctx);
}

}  // namespace

void server_internal::close_once(IoContext* connection) {
  if (header_of(connection)->closed.exchange(1) == 0) cport::close_socket(connection->socket);
}

void server_internal::release_connection(int32_t n, IoContext* connection) {
  ServerSlot& s = slot_at(n);
  if (header_of(connection)->refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::mutex> lock(s.live_lock);
    unlink_live(s, header_of(connection));
  }
  free_connection_blocks(s, connection);
}

// ---------------------------------------------------------------- stop

namespace {

// Once no worker handles completions any more: closes every socket still
// open, so that each pending operation completes, and collects those
// completions without events; only then is nothing in the heap still in the
// system's hands. False when that cannot be shown (an operation that never
// completes): the caller then leaves heap and port alone.
bool settle_outstanding(int32_t n) {
  ServerSlot& s = slot_at(n);
  {
    std::lock_guard<std::mutex> lock(s.live_lock);
    for (ContextHeader* h = s.live; h; h = h->next) close_once(context_of(h));
  }
  while (s.outstanding.load() > 0) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    cport::Overlapped* ov = nullptr;
    bool ok = cport::get_completion(s.completion_port, &bytes, &key, &ov, 2000);
    if (!ov) {
      if (!ok) return false;  // nothing came in time
      continue;  // a posted packet: quit or rearm, nobody's to act on now
    }
    s.outstanding.fetch_sub(1);
    auto* ctx = reinterpret_cast<IoContext*>(ov);
    if (ctx->op == OP_SEND) free_send_context(n, ctx, false);
    // An accept or receive context is freed below with the rest.
  }
  std::lock_guard<std::mutex> lock(s.live_lock);
  while (ContextHeader* h = s.live) {
    unlink_live(s, h);
    free_connection_blocks(s, context_of(h));
  }
  return true;
}

}  // namespace

namespace {
std::mutex g_dead_gates_lock;
std::vector<ServerSlot::ParkGate*> g_dead_gates;
}  // namespace

void server_internal::park_after_quit(int32_t n) {
  ServerSlot::ParkGate* gate = slot_at(n).gate;
  std::unique_lock<std::mutex> lock(gate->lock);
  ++gate->parked;
  gate->cv.wait(lock, [&] { return gate->released; });
}

namespace {

// Workers of the slot that have not ended yet.
int32_t running_threads(const ServerSlot& s) {
  int32_t running = 0;
  for (cport::Handle t : s.threads) {
    uint32_t code = 0;
    if (t && cport::thread_exit_code(t, &code) && code == cport::STILL_ACTIVE_CODE) ++running;
  }
  return running;
}

}  // namespace

void server_internal::stop_slot(int32_t n) {
  ServerSlot& s = slot_at(n);
  if (!s.in_use) return;
  for (int32_t i = 0; i < s.thread_count; ++i) {
    cport::post_completion(s.completion_port, 0, KEY_QUIT, nullptr);
  }
  uint32_t started = cport::tick_count();
  bool terminated = false;
  for (;;) {
    if (cport::tick_count() - started >= STOP_TIMEOUT_MS) {
      for (cport::Handle t : s.threads) {
        if (t) cport::thread_terminate(t, 1);
      }
      terminated = true;
      break;
    }
    const int32_t running = running_threads(s);
    int32_t parked = 0;
    {
      std::lock_guard<std::mutex> lock(s.gate->lock);
      parked = s.gate->parked;
    }
    cport::pause_ms(STOP_POLL_MS);
    if (running <= parked) break;  // every worker has taken its quit
  }
  cport::close_socket(s.listen_socket);
  // The workers that took their quit wait until the outstanding operations
  // are settled: under Wine an operation whose issuing thread has ended
  // never completes.
  bool settled = settle_outstanding(n);
  if (terminated) {
    // Threads may have died inside the gate; it stays as they left it.
    std::lock_guard<std::mutex> lock(g_dead_gates_lock);
    g_dead_gates.push_back(s.gate);
  } else {
    {
      std::lock_guard<std::mutex> lock(s.gate->lock);
      s.gate->released = true;
    }
    s.gate->cv.notify_all();
    for (int i = 0; i < 2000 && running_threads(s) > 0; ++i) cport::pause_ms(1);
    delete s.gate;
  }
  s.gate = nullptr;
  s.blocks_left_at_stop = s.heap->live_blocks();
  if (settled) {
    cport::close_handle(s.completion_port);
    s.heap->destroy();
  } else {
    // The system may still write into the heap: leaving it is the safe loss.
    s.heap_abandoned = true;
    s.heap->abandon();
  }
  s.in_use = false;
}

// ---------------------------------------------------------------- sends

bool server_internal::queue_send(int32_t n, IoContext* connection, const Bytes& data) {
  ServerSlot& s = slot_at(n);
  // The context and its data in one block: one allocation per send.
  void* mem = s.heap->alloc(sizeof(ContextHeader) + sizeof(IoContext) + data.size());
  if (!mem) return false;
  IoContext* ctx = context_of(static_cast<ContextHeader*>(mem));
  auto* block = reinterpret_cast<uint8_t*>(ctx + 1);
  cport::copy_memory(block, data.data(), data.size());
  ctx->op = OP_SEND;
  ctx->send_len = static_cast<uint32_t>(data.size());
  ctx->send_pos = block;
  ctx->send_base = block;
  ctx->socket = connection->socket;
  ContextHeader* h = header_of(ctx);
  h->connection = connection;
  h->send_total = static_cast<uint32_t>(data.size());
  header_of(connection)->unsent.fetch_add(h->send_total);
  header_of(connection)->refs.fetch_add(1);
  return post_send(n, ctx);
}

// ---------------------------------------------------------------- the object

CompletionPortServer::~CompletionPortServer() { stop(); }

CompletionPortServer* CompletionPortServer::duplicate() const { return new CompletionPortServer(*this); }

bool CompletionPortServer::start(const Text& address_text, bool bind_to_address, int32_t port,
                                 ServerEventCallback callback, int32_t accept_count, int32_t /*reserved*/) {
  Text address = bind_to_address ? address_text : Text("0");
  if (accept_count == 0) accept_count = DEFAULT_ACCEPT_COUNT;
  stop();
  // The slot is published before the workers start: a request accepted
  // while the accepts are still being posted must find the object running,
  // or its answer would be refused.
  slot = open_server(address, port, callback, accept_count, &slot, &start_error_);
  return slot != 0;
}

void CompletionPortServer::stop() {
  if (slot != 0) {
    stop_slot(slot);
    slot = 0;
  }
}

ClientInfo CompletionPortServer::get_client_info(ConnectionHandle connection) {
  ClientInfo info;
  if (slot == 0) return info;
  uint32_t address = 0;
  uint16_t port_net = 0;
  cport::accept_ex_remote(connection->addr_buf, ADDR_BUFFER_SIZE, &address, &port_net);
  info.socket = cport::socket_number(connection->socket);
  info.address = address;
  info.text = Text(cport::inet_text(address)) + ":" + int_to_text(cport::net_to_host16(port_net));
  return info;
}

Bytes CompletionPortServer::read_received(ConnectionHandle connection, int32_t length) {
  if (slot == 0 || length <= 0 || !connection->recv_buf) return Bytes();
  // The buffer holds no more; a longer request would read past it.
  length = std::min<int32_t>(length, static_cast<int32_t>(RECV_BUFFER_SIZE));
  return Bytes(reinterpret_cast<const char*>(connection->recv_buf), static_cast<size_t>(length));
}

std::string_view CompletionPortServer::received_view(ConnectionHandle connection, int32_t length) {
  if (slot == 0 || length <= 0 || !connection->recv_buf) return {};
  length = std::min<int32_t>(length, static_cast<int32_t>(RECV_BUFFER_SIZE));
  return std::string_view(reinterpret_cast<const char*>(connection->recv_buf), static_cast<size_t>(length));
}

bool CompletionPortServer::send(ConnectionHandle connection, const Bytes& data) {
  if (slot == 0) return false;
  if (data.empty() || data.size() > MAX_SEND_SIZE) return false;
  return queue_send(slot, connection, data);
}

void CompletionPortServer::close_client(ConnectionHandle connection) {
  if (slot == 0) return;
  close_once(connection);
}

// ---------------------------------------------------------------- start-up and end

void network_startup() { g_network_ready = cport::network_startup(); }

void global_init() {
  g_server = new CompletionPortServer;
  g_slots = new ServerSlot[SLOT_COUNT];
  for (int32_t n = 1; n <= SLOT_COUNT; ++n) {
    slot_at(n).heap = new SlotHeap;
    slot_at(n).threads.assign(1, nullptr);
  }
}

void global_cleanup() {
  delete g_server;
  g_server = nullptr;
  // The hosts text belongs to the application, which releases it itself.
  if (!g_slots) return;
  for (int32_t n = 1; n <= SLOT_COUNT; ++n) {
    ServerSlot& s = slot_at(n);
    delete s.heap;
    s.heap = nullptr;
    for (cport::Handle t : s.threads) {
      if (t) cport::close_handle(t);
    }
    s.threads.clear();
  }
  delete[] g_slots;
  g_slots = nullptr;
}
