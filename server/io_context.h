// The record of one overlapped operation (accept, receive or send), and the
// bookkeeping that sits in front of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "server/completion_port.h"

inline constexpr int32_t OP_ACCEPT = 1;
inline constexpr int32_t OP_RECV = 2;
inline constexpr int32_t OP_SEND = 3;

// The OVERLAPPED comes first, so the pointer a completion returns is the
// context itself. An accept context becomes its connection's receive
// context; a send context has one of its own.
struct IoContext {
  cport::Overlapped overlapped;
  int32_t op;
  union {
    uint8_t* addr_buf;  // accept / receive: AcceptEx output, ADDR_BUFFER_SIZE bytes
    uint32_t send_len;  // send: bytes still to send
  };
  union {
    uint32_t recv_len;  // receive: RECV_BUFFER_SIZE
    uint8_t* send_pos;  // send: first byte not yet sent
  };
  union {
    uint8_t* recv_buf;   // receive: RECV_BUFFER_SIZE bytes
    uint8_t* send_base;  // send: the block holding the data
  };
  cport::Socket socket;
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(IoContext) == 40, "IoContext is the 40-byte record on 32-bit Windows");
static_assert(offsetof(IoContext, op) == 20 && offsetof(IoContext, addr_buf) == 24 &&
              offsetof(IoContext, recv_len) == 28 && offsetof(IoContext, recv_buf) == 32 &&
              offsetof(IoContext, socket) == 36);
#endif

// What a safe stop and a single close need but the 40-byte record has no
// room for. It sits just before the context, in the same heap block, so the
// record keeps its layout and a context still costs one allocation.
struct alignas(8) ContextHeader {
  ContextHeader* prev;     // the slot's list of live connection contexts
  ContextHeader* next;
  IoContext* connection;   // send context: the connection it writes to
  // Connection: one for the connection itself, one per send in flight, so
  // that the context outlives every send still pending on it.
  std::atomic<int32_t> refs;
  // Connection: its socket has been closed. Socket values are reused by the
  // system, so only the first closer may close it.
  std::atomic<int32_t> closed;
  // Connection: bytes handed to send and not yet reported sent. Past
  // UNSENT_PAUSE_BYTES no receive is posted until they fall below
  // UNSENT_RESUME_BYTES, so a peer that never reads cannot grow us.
  std::atomic<uint32_t> unsent;
  // Connection: 1 while it waits for its answers to drain, receive unposted.
  std::atomic<int32_t> recv_paused;
  // Send: its length, given back to the connection's `unsent` at the end.
  uint32_t send_total;
};

inline ContextHeader* header_of(IoContext* ctx) { return reinterpret_cast<ContextHeader*>(ctx) - 1; }
inline IoContext* context_of(ContextHeader* h) { return reinterpret_cast<IoContext*>(h + 1); }
