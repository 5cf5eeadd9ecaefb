// Starting a slot: the listening socket, the port, the heap, the workers and
// the accepts posted in advance.
#include <algorithm>
#include <cstdint>

#include "common/unique_handle.h"
#include "server/server_slots.h"

using namespace server_internal;

namespace {

// What the start owns until the slot takes it: a failed step closes it.
struct SocketPolicy {
  using Value = cport::Socket;
  static cport::Socket empty() { return cport::INVALID_SOCKET_VALUE; }
  static bool close(cport::Socket s) { return cport::close_socket(s) == 0; }
};
struct PortHandlePolicy {
  using Value = cport::Handle;
  static cport::Handle empty() { return nullptr; }
  static bool close(cport::Handle h) { return cport::close_handle(h); }
};
using OwnedSocket = UniqueHandle<SocketPolicy>;
using OwnedPortHandle = UniqueHandle<PortHandlePolicy>;

}  // namespace

int32_t server_internal::find_free_slot() {
  for (int32_t n = 1; n <= SLOT_COUNT; ++n) {
    if (!slot_at(n).in_use) return n;
  }
  return 0;
}

int32_t server_internal::open_server(const Text& address_text, int32_t port, ServerEventCallback callback,
                                     int32_t accept_count, int32_t* running_slot, uint32_t* error_code) {
  uint32_t ignored = 0;
  uint32_t& error = error_code ? *error_code : ignored;
  error = 0;
  if (!g_network_ready) return 0;
  int32_t n = find_free_slot();
  if (n == 0) return 0;
  ServerSlot& s = slot_at(n);

  OwnedSocket listener(cport::socket_overlapped());
  if (!listener) {
    error = cport::last_error();
    return 0;
  }
  uint16_t port_net = cport::host_to_net16(static_cast<uint16_t>(port & 0xFFFF));
  uint32_t address = cport::inet_address(address_text.c_str());
  // A text inet_addr rejects gives 255.255.255.255, which Windows refuses to
  // bind; Wine and Linux would bind it, so the refusal is made here.
  // The error is taken before the close, which may set its own.
  if (address == 0xFFFFFFFFu) {
    error = cport::WSAEADDRNOTAVAIL_CODE;  // as Windows says for that address
    return 0;
  }
  if (cport::bind_ipv4(listener.get(), address, port_net) != 0 || cport::listen_on(listener.get(), 0x7fffffff) != 0) {
    error = cport::last_error();
    return 0;
  }
  // Twice as many workers as processors, but no more running at once than
  // processors: a worker that blocks lets another run.
  OwnedPortHandle port_handle(
      cport::create_io_completion_port(listener.get(), nullptr, KEY_IO, cport::processor_count()));
  if (!port_handle) return 0;
  if (!s.heap->create()) return 0;

  s.in_use = true;
  s.listen_socket = listener.release();
  s.completion_port = port_handle.release();
  s.callback = callback;
  s.live = nullptr;
  s.outstanding.rebase();
  s.parked_accepts.clear();
  s.accept_retry_due.store(0);
  s.accept_backoff_ms = ACCEPT_RETRY_FIRST_MS;
  s.blocks_left_at_stop = 0;
  s.heap_abandoned = false;
  s.gate = new ServerSlot::ParkGate;
  if (running_slot) *running_slot = n;

  s.thread_count = static_cast<int32_t>(cport::processor_count() * WORKERS_PER_PROCESSOR);
  // The last start's handles are of ended (or terminated) threads.
  for (cport::Handle t : s.threads) {
    if (t) cport::close_handle(t);
  }
  s.threads.assign(static_cast<size_t>(s.thread_count), nullptr);
  for (int32_t i = 0; i < s.thread_count; ++i) {
    s.threads[static_cast<size_t>(i)] =
        cport::thread_create(worker_entry, &s);
  }
  for (int32_t i = 0; i < accept_count; ++i) post_accept(s);
  return n;
}

IoContext* server_internal::alloc_accept_context(ServerSlot& s) {
  // Header, record and address buffer in one block; the receive buffer
  // comes only when there is something to receive.
  void* block = s.heap->alloc(sizeof(ContextHeader) + sizeof(IoContext) + ADDR_BUFFER_SIZE);
  if (!block) return nullptr;
  IoContext* ctx = context_of(static_cast<ContextHeader*>(block));
  ctx->addr_buf = reinterpret_cast<uint8_t*>(ctx + 1);
  ctx->recv_len = 0;
  ctx->recv_buf = nullptr;
  ctx->socket = cport::INVALID_SOCKET_VALUE;
  ContextHeader* h = header_of(ctx);
  h->refs.store(1);
  h->closed.store(1);  // no socket yet
  {
    std::lock_guard<std::mutex> lock(s.live_lock);
    h->prev = nullptr;
    h->next = s.live;
    if (s.live) s.live->prev = h;
    s.live = h;
  }
  return ctx;
}

bool server_internal::issue_accept(ServerSlot& s, IoContext* ctx) {
  cport::Socket sock = cport::socket_overlapped();
  if (sock == cport::INVALID_SOCKET_VALUE) return false;
  ctx->op = OP_ACCEPT;
  ctx->socket = sock;
  header_of(ctx)->closed.store(0);
  const bool issued = issue_counted(s, [&] {
    return cport::accept_ex(s.listen_socket, sock, ctx->addr_buf, ADDR_BUFFER_SIZE, &ctx->overlapped) ||
           cport::last_error() == cport::ERROR_IO_PENDING_CODE;
  });
  if (!issued) close_once(ctx);
  return issued;
}

bool server_internal::post_accept(ServerSlot& s) {
  IoContext* ctx = alloc_accept_context(s);
  if (!ctx) return false;
  if (!issue_accept(s, ctx)) park_accept(s, ctx, false);
  return true;
}

namespace {

// Signed, so that the tick counter's wrap does no harm.
int32_t ticks_until(uint32_t due) { return static_cast<int32_t>(due - cport::tick_count()); }

}  // namespace

void server_internal::park_accept(ServerSlot& s, IoContext* ctx, bool retry_failed) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(s.accept_lock);
    if (retry_failed) s.accept_backoff_ms = std::min(s.accept_backoff_ms * 2, ACCEPT_RETRY_LAST_MS);
    first = s.parked_accepts.empty();
    s.parked_accepts.push_back(ctx);
    if (first) s.accept_retry_due.store((cport::tick_count() + s.accept_backoff_ms) | 1);
  }
  // Workers blocked without a time-out learn of the retry time from this.
  if (first) cport::post_completion(s.completion_port, 0, KEY_REARM_ACCEPT, nullptr);
}

uint32_t server_internal::accept_retry_wait(ServerSlot& s) {
  uint32_t due = s.accept_retry_due.load(std::memory_order_relaxed);
  if (due == 0) return cport::WAIT_FOREVER;
  int32_t left = ticks_until(due);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void server_internal::retry_parked_accepts(ServerSlot& s) {
  std::vector<IoContext*> due;
  {
    std::lock_guard<std::mutex> lock(s.accept_lock);
    uint32_t at = s.accept_retry_due.load();
    if (at == 0 || ticks_until(at) > 0) return;  // another worker took them
    due.swap(s.parked_accepts);
    s.accept_retry_due.store(0);
  }
  bool failed = false;
  for (IoContext* ctx : due) {
    // Once one fails, the rest would too: they wait for the next round.
    if (failed || !issue_accept(s, ctx)) {
      park_accept(s, ctx, !failed);
      failed = true;
    }
  }
  if (!failed) {
    std::lock_guard<std::mutex> lock(s.accept_lock);
    if (s.parked_accepts.empty()) s.accept_backoff_ms = ACCEPT_RETRY_FIRST_MS;
  }
}
