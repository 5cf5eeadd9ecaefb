// The worker threads: each completion becomes a step of a connection's life.
#include <cstdint>

#include "server/server_slots.h"

using namespace server_internal;

namespace {

// A send that failed or sent nothing ends its connection: closing the
// socket makes the pending receive fail, and that reports EVENT_CLOSED.
void end_failed_send(int32_t n, IoContext* ctx) {
  close_once(header_of(ctx)->connection);
  free_send_context(n, ctx);
}

// A few receive buffers per worker, reused, so that a request costs no trip
// to the slot heap for its buffer. Only worker threads have one.
struct RecvBufferCache {
  static constexpr int CAPACITY = 2;
  int32_t slot = 0;
  int count = 0;
  uint8_t* buffers[CAPACITY] = {};
};

thread_local RecvBufferCache* t_cache = nullptr;

void handle_accepted(int32_t n, IoContext* ctx) {
  ServerSlot& s = slot_at(n);
  ctx->op = OP_RECV;
  cport::create_io_completion_port(ctx->socket, s.completion_port, KEY_IO);
  invoke_callback(s.callback, EVENT_CONNECTED, ctx, 0);
  post_receive(n, ctx);
  post_accept(n);
}

// A failed accept keeps its place in the pool: under descriptor exhaustion
// every pending accept fails at once, and none may be lost.
void handle_failed_accept(int32_t n, IoContext* ctx) {
  close_once(ctx);
  park_accept(n, ctx, false);
}

void handle_received(int32_t n, IoContext* ctx, uint32_t bytes) {
  if (ctx->recv_len == 0) {
    // The zero-byte receive: something (data or the peer's FIN) is there.
    if (!take_recv_buffer(n, ctx)) {
      close_connection(n, ctx);
      return;
    }
    post_receive(n, ctx);
    return;
  }
  if (bytes == 0) {
    close_connection(n, ctx);
    return;
  }
  invoke_callback(slot_at(n).callback, EVENT_DATA, ctx, static_cast<int32_t>(bytes));
  give_back_recv_buffer(n, ctx);
  continue_receiving(n, ctx);
}

}  // namespace

uint32_t server_internal::worker_entry(void* parameter) {
  return worker_loop(static_cast<int32_t>(reinterpret_cast<intptr_t>(parameter)));
}

uint32_t server_internal::worker_loop(int32_t n) {
  ServerSlot& s = slot_at(n);
  RecvBufferCache cache;
  cache.slot = n;
  t_cache = &cache;
  for (;;) {
    uint32_t wait = accept_retry_wait(n);
    if (wait == 0) {
      retry_parked_accepts(n);
      continue;
    }
    uint32_t bytes = 0;
    uintptr_t key = 0;
    cport::Overlapped* ov = nullptr;
    bool ok = cport::get_completion(s.completion_port, &bytes, &key, &ov, wait);
    if (!ov) {
      if (ok && key == KEY_QUIT) {
        drop_recv_buffer_cache();
        park_after_quit(n);
        return 1;
      }
      continue;  // a time-out or a wake-up: the loop looks at the retries
    }
    s.outstanding.fetch_sub(1);
    auto* ctx = reinterpret_cast<IoContext*>(ov);
    if (!ok) {
      if (ctx->op == OP_SEND) {
        end_failed_send(n, ctx);
      } else if (ctx->op == OP_ACCEPT) {
        handle_failed_accept(n, ctx);
      } else {
        close_connection(n, ctx);
      }
    } else if (ctx->op == OP_ACCEPT) {
      handle_accepted(n, ctx);
    } else if (ctx->op == OP_RECV) {
      handle_received(n, ctx, bytes);
    } else if (ctx->op == OP_SEND) {
      if (bytes == 0) {
        end_failed_send(n, ctx);
      } else if (bytes < ctx->send_len) {
        ctx->send_len -= bytes;
        ctx->send_pos += bytes;
        post_send(n, ctx);
      } else {
        free_send_context(n, ctx);
      }
    }
  }
}

bool server_internal::take_recv_buffer(int32_t n, IoContext* ctx) {
  RecvBufferCache* c = t_cache;
  uint8_t* b = nullptr;
  if (c && c->slot == n && c->count > 0) {
    b = c->buffers[--c->count];
  } else {
    b = static_cast<uint8_t*>(slot_at(n).heap->alloc(RECV_BUFFER_SIZE));
  }
  if (!b) return false;
  ctx->recv_buf = b;
  ctx->recv_len = RECV_BUFFER_SIZE;
  return true;
}

void server_internal::give_back_recv_buffer(int32_t n, IoContext* ctx) {
  uint8_t* b = ctx->recv_buf;
  ctx->recv_buf = nullptr;
  ctx->recv_len = 0;
  if (!b) return;
  RecvBufferCache* c = t_cache;
  if (c && c->slot == n && c->count < RecvBufferCache::CAPACITY) {
    c->buffers[c->count++] = b;
  } else {
    slot_at(n).heap->free(b);
  }
}

void server_internal::drop_recv_buffer_cache() {
  RecvBufferCache* c = t_cache;
  if (!c) return;
  while (c->count > 0) slot_at(c->slot).heap->free(c->buffers[--c->count]);
  t_cache = nullptr;
}

void server_internal::invoke_callback(ServerEventCallback callback, int32_t event, IoContext* ctx, int32_t bytes) {
  if (callback) callback(event, ctx, bytes);
}

void server_internal::close_connection(int32_t n, IoContext* ctx) {
  invoke_callback(slot_at(n).callback, EVENT_CLOSED, ctx, 0);
  close_once(ctx);
  release_connection(n, ctx);
}

void server_internal::post_receive(int32_t n, IoContext* ctx) {
  ServerSlot& s = slot_at(n);
  // Closed by close_client or a failed send: the value may already name
  // another connection's socket.
  if (header_of(ctx)->closed.load()) {
    close_connection(n, ctx);
    return;
  }
  s.outstanding.fetch_add(1);
  if (cport::recv_overlapped(ctx->socket, ctx->recv_buf, ctx->recv_len, &ctx->overlapped) == cport::SOCKET_FAILED &&
      cport::last_error() != cport::ERROR_IO_PENDING_CODE) {
    s.outstanding.fetch_sub(1);
    close_connection(n, ctx);
  }
}

namespace {

bool may_resume(ContextHeader* h) {
  return h->unsent.load() < UNSENT_RESUME_BYTES || h->closed.load() != 0;
}

}  // namespace

void server_internal::continue_receiving(int32_t n, IoContext* ctx) {
  ContextHeader* h = header_of(ctx);
  if (h->unsent.load() <= UNSENT_PAUSE_BYTES) {
    post_receive(n, ctx);
    return;
  }
  // Paused: the send that brings `unsent` below the mark posts the receive.
  // It may have done so just before the flag was up, hence the second look;
  // the exchange lets exactly one of us post it. Once the flag is up that
  // send may also end the connection, so we hold it meanwhile.
  h->refs.fetch_add(1);
  h->recv_paused.store(1);
  if (may_resume(h) && h->recv_paused.exchange(0) == 1) post_receive(n, ctx);
  release_connection(n, ctx);
}

bool server_internal::post_send(int32_t n, IoContext* ctx) {
  ServerSlot& s = slot_at(n);
  if (header_of(header_of(ctx)->connection)->closed.load()) {
    free_send_context(n, ctx);
    return false;
  }
  s.outstanding.fetch_add(1);
  if (cport::send_overlapped(ctx->socket, ctx->send_pos, ctx->send_len, &ctx->overlapped) == cport::SOCKET_FAILED &&
      cport::last_error() != cport::ERROR_IO_PENDING_CODE) {
    s.outstanding.fetch_sub(1);
    free_send_context(n, ctx);
    return false;
  }
  return true;
}

void server_internal::free_send_context(int32_t n, IoContext* ctx, bool resume) {
  ServerSlot& s = slot_at(n);
  IoContext* connection = header_of(ctx)->connection;
  ContextHeader* h = header_of(connection);
  h->unsent.fetch_sub(header_of(ctx)->send_total);
  free_context(s, ctx);  // the data lies in the same block
  // The send's reference keeps the connection alive through this.
  if (resume && h->recv_paused.load() && may_resume(h) && h->recv_paused.exchange(0) == 1) {
    post_receive(n, connection);
  }
  release_connection(n, connection);
}
