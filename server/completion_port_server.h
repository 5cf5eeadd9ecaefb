// A general TCP server over an I/O completion port: accepts posted in
// advance, worker threads, a private heap per server and one event callback;
// up to SLOT_COUNT servers in as many slots. On Windows the port is the real
// IOCP; on Linux a completion port of our own over epoll stands in for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/text.h"

struct IoContext;
// The connection handle given to the callback: its context's address.
using ConnectionHandle = IoContext*;

inline constexpr int32_t EVENT_CONNECTED = 1;
inline constexpr int32_t EVENT_DATA = 2;
inline constexpr int32_t EVENT_CLOSED = 3;

// Called on worker threads (and on the thread running start when an accept
// fails at once): event code, connection, byte count.
using ServerEventCallback = void (*)(int32_t event, ConnectionHandle connection, int32_t bytes);

struct ClientInfo {
  int32_t socket = 0;
  uint32_t address = 0;  // network byte order
  Text text;             // "127.0.0.1:52000"
};

class CompletionPortServer {
 public:
  CompletionPortServer() = default;
  // Stops a running server first.
  virtual ~CompletionPortServer();
  // Shallow copy: both objects then refer to the same slot.
  virtual CompletionPortServer* duplicate() const;
  virtual bool start(const Text& address_text, bool bind_to_address, int32_t port,
                     ServerEventCallback callback, int32_t accept_count, int32_t reserved);
  virtual void stop();
  virtual ClientInfo get_client_info(ConnectionHandle connection);
  // The client's address alone (network byte order), as its accept gave
  // it: no system call and no text, so it may be asked per request.
  virtual uint32_t client_address(ConnectionHandle connection) const;
  virtual Bytes read_received(ConnectionHandle connection, int32_t length);
  // The same bytes where they lie, without a copy: valid only during the
  // EVENT_DATA callback that reports them.
  virtual std::string_view received_view(ConnectionHandle connection, int32_t length);
  virtual bool send(ConnectionHandle connection, const Bytes& data);
  // The same as send for `length` bytes that `write` puts straight into the
  // send's own block (one copy fewer, no buffer of the caller's); `write`
  // runs before this returns. Refused as send refuses: 0 or more than 4096.
  using SendWriter = void (*)(char* out, const void* context);
  virtual bool send_written(ConnectionHandle connection, size_t length, SendWriter write, const void* context);
  virtual void close_client(ConnectionHandle connection);

  int32_t slot = 0;  // 0: not running

  // Why the last start failed: the system's error of its socket, bind or
  // listen (cport::last_error numbering), 0 when it succeeded or failed for
  // another reason.
  uint32_t start_error() const { return start_error_; }

 protected:
  CompletionPortServer(const CompletionPortServer&) = default;
  CompletionPortServer& operator=(const CompletionPortServer&) = default;

  uint32_t start_error_ = 0;  // set by start (and by stand-ins in tests)
};

extern CompletionPortServer* g_server;

// Start-up, in this order: global_init, then (at the end) global_cleanup is
// registered, then network_startup.
void global_init();
void global_cleanup();
void network_startup();
