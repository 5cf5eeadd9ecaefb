// The worker threads: each completion becomes a step of a connection's life.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "server/server_slots.h"

using namespace server_internal;

namespace {

// A few receive buffers per worker, reused, so that a request costs no trip
// to the slot heap for its buffer. Only worker threads have one. As many as
// a reactor round hands one worker: it takes a buffer for each of them
// before it gives the first one back.
struct RecvBufferCache {
  static constexpr int CAPACITY = 16;
  static_assert(CAPACITY >= cport::MOST_PACKETS_PER_ROUND, "a round's receives would miss the cache");
  ServerSlot* slot = nullptr;
  // Written by its worker only; read by cached_recv_buffers.
  std::atomic<int> count{0};
  uint8_t* buffers[CAPACITY] = {};
};

thread_local RecvBufferCache* t_cache = nullptr;

// Every worker's cache, for the count of what they hold.
std::mutex g_caches_lock;
std::vector<RecvBufferCache*> g_caches;

void list_cache(RecvBufferCache* c) {
  std::lock_guard<std::mutex> lock(g_caches_lock);
  g_caches.push_back(c);
}

void unlist_cache(RecvBufferCache* c) {
  std::lock_guard<std::mutex> lock(g_caches_lock);
  g_caches.erase(std::remove(g_caches.begin(), g_caches.end(), c), g_caches.end());
}

void handle_accepted(ServerSlot& s, IoContext* ctx) {
  ctx->op = OP_RECV;
  cport::create_io_completion_port(ctx->socket, s.completion_port, KEY_IO);
  invoke_callback(s.callback, EVENT_CONNECTED, ctx, 0);
  post_receive(s, ctx);
  post_accept(s);
}

// A failed accept keeps its place in the pool: under descriptor exhaustion
// every pending accept fails at once, and none may be lost.
void handle_failed_accept(ServerSlot& s, IoContext* ctx) {
  close_once(ctx);
  park_accept(s, ctx, false);
}

void handle_received(ServerSlot& s, IoContext* ctx, uint32_t bytes) {
  if (ctx->recv_len == 0) {
    // The zero-byte receive: something (data or the peer's FIN) is there.
    if (!take_recv_buffer(s, ctx)) {
      close_connection(s, ctx);
      return;
    }
    post_receive(s, ctx);
    return;
  }
  if (bytes == 0) {
    close_connection(s, ctx);
    return;
  }
  invoke_callback(s.callback, EVENT_DATA, ctx, static_cast<int32_t>(bytes));
  give_back_recv_buffer(s, ctx);
  continue_receiving(s, ctx);
}

}  // namespace

uint32_t server_internal::worker_entry(void* parameter) {
  return worker_loop(*static_cast<ServerSlot*>(parameter));
}

uint32_t server_internal::worker_loop(ServerSlot& s) {
  RecvBufferCache cache;
  cache.slot = &s;
  t_cache = &cache;
  list_cache(&cache);
  for (;;) {
    uint32_t wait = accept_retry_wait(s);
    if (wait == 0) {
      retry_parked_accepts(s);
      continue;
    }
    uint32_t bytes = 0;
    uintptr_t key = 0;
    cport::Overlapped* ov = nullptr;
    bool ok = cport::get_completion(s.completion_port, &bytes, &key, &ov, wait);
    if (!ov) {
      if (ok && key == KEY_QUIT) {
        drop_recv_buffer_cache();
        park_after_quit(s);
        return 1;
      }
      continue;  // a time-out or a wake-up: the loop looks at the retries
    }
    s.outstanding.lower();
    auto* ctx = reinterpret_cast<IoContext*>(ov);
    if (!ok) {
      if (ctx->op == OP_SEND) {
        end_failed_send(s, ctx);
      } else if (ctx->op == OP_ACCEPT) {
        handle_failed_accept(s, ctx);
      } else {
        close_connection(s, ctx);
      }
    } else if (ctx->op == OP_ACCEPT) {
      handle_accepted(s, ctx);
    } else if (ctx->op == OP_RECV) {
      handle_received(s, ctx, bytes);
    } else if (ctx->op == OP_SEND) {
      if (bytes == 0) {
        end_failed_send(s, ctx);
      } else if (bytes < ctx->send_len) {
        ctx->send_len -= bytes;
        ctx->send_pos += bytes;
        post_send(s, ctx);
      } else {
        free_send_context(s, ctx);
      }
    }
  }
}

bool server_internal::take_recv_buffer(ServerSlot& s, IoContext* ctx) {
  RecvBufferCache* c = t_cache;
  uint8_t* b = nullptr;
  if (c && c->slot == &s && c->count.load(std::memory_order_relaxed) > 0) {
    const int n = c->count.load(std::memory_order_relaxed) - 1;
    b = c->buffers[n];
    c->count.store(n, std::memory_order_relaxed);
  } else {
    b = static_cast<uint8_t*>(s.heap->alloc(RECV_BUFFER_SIZE));
  }
  if (!b) return false;
  ctx->recv_buf = b;
  ctx->recv_len = RECV_BUFFER_SIZE;
  return true;
}

void server_internal::give_back_recv_buffer(ServerSlot& s, IoContext* ctx) {
  uint8_t* b = ctx->recv_buf;
  ctx->recv_buf = nullptr;
  ctx->recv_len = 0;
  if (!b) return;
  RecvBufferCache* c = t_cache;
  const int n = c ? c->count.load(std::memory_order_relaxed) : 0;
  if (c && c->slot == &s && n < RecvBufferCache::CAPACITY) {
    c->buffers[n] = b;
    c->count.store(n + 1, std::memory_order_relaxed);
  } else {
    s.heap->free(b);
  }
}

void server_internal::drop_recv_buffer_cache() {
  RecvBufferCache* c = t_cache;
  if (!c) return;
  unlist_cache(c);
  for (int n = c->count.load(std::memory_order_relaxed); n > 0; --n) c->slot->heap->free(c->buffers[n - 1]);
  c->count.store(0, std::memory_order_relaxed);
  t_cache = nullptr;
}

void server_internal::invoke_callback(ServerEventCallback callback, int32_t event, IoContext* ctx, int32_t bytes) {
  if (callback) callback(event, ctx, bytes);
}

int32_t server_internal::cached_recv_buffers(const ServerSlot& s) {
  std::lock_guard<std::mutex> lock(g_caches_lock);
  int32_t total = 0;
  for (const RecvBufferCache* c : g_caches) {
    if (c->slot == &s) total += c->count.load(std::memory_order_relaxed);
  }
  return total;
}

void server_internal::forget_recv_buffer_caches(const ServerSlot& s) {
  std::lock_guard<std::mutex> lock(g_caches_lock);
  g_caches.erase(std::remove_if(g_caches.begin(), g_caches.end(), [&](RecvBufferCache* c) { return c->slot == &s; }),
                 g_caches.end());
}
