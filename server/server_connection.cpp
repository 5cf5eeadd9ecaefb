// A connection's life: its receives, its sends and the end of its context.
//
// Who raises and who lowers each counter:
//  - `refs` (ContextHeader, a connection): starts at 1 for the connection
//    itself (alloc_accept_context). queue_send raises it once per send and
//    free_send_context lowers it again; continue_receiving holds one more
//    while it pauses the receive. close_connection drops the connection's
//    own. Whoever takes it to 0 (release_connection) frees the context.
//  - `outstanding` (ServerSlot): raised just before each call that may leave
//    an operation with the system (issue_accept, post_receive, post_send),
//    and lowered again when the call fails at once, both by issue_counted. Every
//    other operation gives its one back when its completion is dequeued:
//    by the worker loop, or during a stop by settle_outstanding.
//  - `unsent` (ContextHeader, a connection): queue_send raises it by the
//    send's length, free_send_context lowers it by the same.
#include <cstdint>

#include "server/server_slots.h"

namespace server_internal {

namespace {

void unlink_live(ServerSlot& s, ContextHeader* h) {
  if (h->prev) h->prev->next = h->next; else s.live = h->next;
  if (h->next) h->next->prev = h->prev;
  h->prev = h->next = nullptr;
}

bool may_resume(ContextHeader* h) {
  return h->unsent.load() < UNSENT_RESUME_BYTES || h->closed.load() != 0;
}

}  // namespace

void free_context(ServerSlot& s, IoContext* ctx) { s.heap->free(header_of(ctx)); }

void free_live_context(ServerSlot& s, ContextHeader* h) {
  unlink_live(s, h);
  IoContext* ctx = context_of(h);
  if (ctx->op != OP_SEND && ctx->recv_buf) s.heap->free(ctx->recv_buf);
  free_context(s, ctx);
}

void close_once(IoContext* connection) {
  if (header_of(connection)->closed.exchange(1) == 0) cport::close_socket(connection->socket);
}

void release_connection(ServerSlot& s, IoContext* connection) {
  if (header_of(connection)->refs.fetch_sub(1) != 1) return;
  std::lock_guard<std::mutex> lock(s.live_lock);
  free_live_context(s, header_of(connection));
}

void close_connection(ServerSlot& s, IoContext* ctx) {
  invoke_callback(s.callback, EVENT_CLOSED, ctx, 0);
  close_once(ctx);
  release_connection(s, ctx);
}

void post_receive(ServerSlot& s, IoContext* ctx) {
  // Closed by close_client or a failed send: the value may already name
  // another connection's socket.
  if (header_of(ctx)->closed.load()) {
    close_connection(s, ctx);
    return;
  }
  const bool issued = issue_counted(s, [&] {
    return cport::recv_overlapped(ctx->socket, ctx->recv_buf, ctx->recv_len, &ctx->overlapped) !=
               cport::SOCKET_FAILED ||
           cport::last_error() == cport::ERROR_IO_PENDING_CODE;
  });
  if (!issued) close_connection(s, ctx);
}

void continue_receiving(ServerSlot& s, IoContext* ctx) {
  ContextHeader* h = header_of(ctx);
  if (h->unsent.load() <= UNSENT_PAUSE_BYTES) {
    post_receive(s, ctx);
    return;
  }
  // Paused: the send that brings `unsent` below the mark posts the receive.
  // It may have done so just before the flag was up, hence the second look;
  // the exchange lets exactly one of us post it. Once the flag is up that
  // send may also end the connection, so we hold it meanwhile.
  h->refs.fetch_add(1);
  h->recv_paused.store(1);
  if (may_resume(h) && h->recv_paused.exchange(0) == 1) post_receive(s, ctx);
  release_connection(s, ctx);
}

bool queue_send(ServerSlot& s, IoContext* connection, size_t length, CompletionPortServer::SendWriter write,
                const void* context) {
  // The context and its data in one block: one allocation per send.
  void* mem = s.heap->alloc(sizeof(ContextHeader) + sizeof(IoContext) + length);
  if (!mem) return false;
  IoContext* ctx = context_of(static_cast<ContextHeader*>(mem));
  auto* block = reinterpret_cast<uint8_t*>(ctx + 1);
  write(reinterpret_cast<char*>(block), context);
  ctx->op = OP_SEND;
  ctx->send_len = static_cast<uint32_t>(length);
  ctx->send_pos = block;
  ctx->send_base = block;
  ctx->socket = connection->socket;
  ContextHeader* h = header_of(ctx);
  h->connection = connection;
  h->send_total = static_cast<uint32_t>(length);
  header_of(connection)->unsent.fetch_add(h->send_total);
  header_of(connection)->refs.fetch_add(1);
  return post_send(s, ctx);
}

bool post_send(ServerSlot& s, IoContext* ctx) {
  if (header_of(header_of(ctx)->connection)->closed.load()) {
    free_send_context(s, ctx);
    return false;
  }
  const bool issued = issue_counted(s, [&] {
    return cport::send_overlapped(ctx->socket, ctx->send_pos, ctx->send_len, &ctx->overlapped) !=
               cport::SOCKET_FAILED ||
           cport::last_error() == cport::ERROR_IO_PENDING_CODE;
  });
  if (!issued) free_send_context(s, ctx);
  return issued;
}

// Closing the socket makes the pending receive fail, and that reports
// EVENT_CLOSED.
void end_failed_send(ServerSlot& s, IoContext* ctx) {
  close_once(header_of(ctx)->connection);
  free_send_context(s, ctx);
}

void free_send_context(ServerSlot& s, IoContext* ctx, bool resume) {
  IoContext* connection = header_of(ctx)->connection;
  ContextHeader* h = header_of(connection);
  h->unsent.fetch_sub(header_of(ctx)->send_total);
  free_context(s, ctx);  // the data lies in the same block
  // The send's reference keeps the connection alive through this.
  if (resume && h->recv_paused.load() && may_resume(h) && h->recv_paused.exchange(0) == 1) {
    post_receive(s, connection);
  }
  release_connection(s, connection);
}

}  // namespace server_internal
