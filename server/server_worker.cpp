// The worker threads: each completion becomes a step of a connection's life.
#include <cstdint>

#include "server/server_slots.h"

namespace {

// A send that failed or sent nothing ends its connection: closing the
// socket makes the pending receive fail, and that reports EVENT_CLOSED.
void end_failed_send(int32_t n, IoContext* ctx) {
  close_once(header_of(ctx)->connection);
  free_send_context(n, ctx);
}

void rearm_accept(int32_t n) {
  if (!post_accept(n)) cport::post_completion(slot_at(n).completion_port, 0, KEY_REARM_ACCEPT, nullptr);
}

}  // namespace

uint32_t worker_entry(void* parameter) {
  return worker_loop(static_cast<int32_t>(reinterpret_cast<intptr_t>(parameter)));
}

uint32_t worker_loop(int32_t n) {
  ServerSlot& s = slot_at(n);
  for (;;) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    cport::Overlapped* ov = nullptr;
    bool ok = cport::get_completion(s.completion_port, &bytes, &key, &ov, cport::WAIT_FOREVER);
    if (ok) {
      if (key == KEY_QUIT) {
        park_after_quit(n);
        return 1;
      }
      if (key == KEY_REARM_ACCEPT) {
        rearm_accept(n);
        continue;
      }
      if (!ov) continue;
      s.outstanding.fetch_sub(1);
      auto* ctx = reinterpret_cast<IoContext*>(ov);
      if (ctx->op == OP_ACCEPT) {
        ctx->op = OP_RECV;
        cport::create_io_completion_port(ctx->socket, s.completion_port, KEY_IO);
        invoke_callback(s.callback, EVENT_CONNECTED, ctx, 0);
        post_receive(n, ctx);
        rearm_accept(n);
      } else if (bytes == 0) {
        if (ctx->op == OP_SEND) {
          end_failed_send(n, ctx);
        } else {
          close_connection(n, ctx);
        }
      } else if (ctx->op == OP_RECV) {
        invoke_callback(s.callback, EVENT_DATA, ctx, static_cast<int32_t>(bytes));
        post_receive(n, ctx);
      } else if (ctx->op == OP_SEND) {
        if (bytes < ctx->send_len) {
          ctx->send_len -= bytes;
          ctx->send_pos += bytes;
          post_send(n, ctx);
        } else {
          free_send_context(n, ctx);
        }
      }
    } else {
      if (!ov) continue;
      s.outstanding.fetch_sub(1);
      auto* ctx = reinterpret_cast<IoContext*>(ov);
      if (ctx->op == OP_SEND) {
        end_failed_send(n, ctx);
      } else {
        close_connection(n, ctx);
      }
    }
  }
}

void invoke_callback(ServerEventCallback callback, int32_t event, IoContext* ctx, int32_t bytes) {
  if (callback) callback(event, ctx, bytes);
}

void close_connection(int32_t n, IoContext* ctx) {
  invoke_callback(slot_at(n).callback, EVENT_CLOSED, ctx, 0);
  close_once(ctx);
  release_connection(n, ctx);
}

void post_receive(int32_t n, IoContext* ctx) {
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

bool post_send(int32_t n, IoContext* ctx) {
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

void free_send_context(int32_t n, IoContext* ctx) {
  ServerSlot& s = slot_at(n);
  IoContext* connection = header_of(ctx)->connection;
  s.heap->free(ctx->send_base);
  free_context(s, ctx);
  release_connection(n, connection);
}
