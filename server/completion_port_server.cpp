// The server object and the global state; the connection's life is in
// server_connection.cpp, the stop in server_stop.cpp.
#include "server/completion_port_server.h"

#include <algorithm>

#include "server/server_slots.h"

using namespace server_internal;

// Implements a server object that is a thin front over one entry of a global slot table. The
// object holds only a 1-based slot number, 0 while it is not running, and the methods that take a
// connection check that number before they touch it. Starting, stopping, sending and closing are
// handed on to open_server, stop_slot, queue_send and close_once, while address and received-data
// queries read the connection's own buffers. global_init has to run before a start, since it
// allocates the table.
CompletionPortServer* g_server = nullptr;
bool g_network_ready = false;
ServerSlot* g_slots = nullptr;

// Slot numbers start at 1, so slot 1 is g_slots[0]. There is no range check: n must lie in 1 to
// SLOT_COUNT, and a caller holding 0 must not come here.
ServerSlot& server_internal::slot_at(int32_t n) { return g_slots[n - 1]; }

// ---------------------------------------------------------------- the object

CompletionPortServer::~CompletionPortServer() { stop(); }

CompletionPortServer* CompletionPortServer::duplicate() const { return new CompletionPortServer(*this); }

bool CompletionPortServer::start(const Text& address_text, bool bind_to_address, int32_t port,
                                 ServerEventCallback callback, int32_t accept_count, int32_t /*reserved*/) {
  Text address = bind_to_address ? address_text : Text("0");
  if (accept_count == 0) accept_count = DEFAULT_ACCEPT_COUNT;
  // Must come before open_server, which writes a new number into slot: the old number would be
  // lost and its server could no longer be stopped through this object.
  stop();
  // open_server publishes the slot before the workers start: a request
  // accepted while the accepts are still being posted must find the object
  // running, or its answer would be refused. Once they run, the slot is not
  // written again here (they read it), and a failed start leaves it 0.
  return open_server(address, port, callback, accept_count, &slot, &start_error_) != 0;
}

void CompletionPortServer::stop() {
  if (slot != 0) {
    stop_slot(slot_at(slot));
    // Cleared only after stop_slot returns, so calls made on this object meanwhile still pass the
    // slot check. A second stop finds 0 and does nothing.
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
  // The port arrives in network byte order: 52000 is 0xCB20, which a little-endian machine reads
  // as 0x20CB (8395) until net_to_host16 swaps it.
  info.text = Text(cport::inet_text(address)) + ":" + int_to_text(cport::net_to_host16(port_net));
  return info;
}

uint32_t CompletionPortServer::client_address(ConnectionHandle connection) const {
  if (slot == 0 || !connection) return 0;
  uint32_t address = 0;
  uint16_t port_net = 0;
  cport::accept_ex_remote(connection->addr_buf, ADDR_BUFFER_SIZE, &address, &port_net);
  return address;
}

Bytes CompletionPortServer::read_received(ConnectionHandle connection, int32_t length) {
  // The sign is tested before the cast to size_t below, where -1 would turn into a huge length.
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
  // The lambda captures nothing, so it converts to a plain function pointer; the data reaches it
  // through the context pointer instead.
  return queue_send(slot_at(slot), connection, data.size(),
                    [](char* out, const void* from) {
                      const Bytes& d = *static_cast<const Bytes*>(from);
                      cport::copy_memory(out, d.data(), d.size());
                    },
                    &data);
}

bool CompletionPortServer::send_written(ConnectionHandle connection, size_t length, SendWriter write,
                                        const void* context) {
  if (slot == 0) return false;
  if (length == 0 || length > MAX_SEND_SIZE) return false;
  return queue_send(slot_at(slot), connection, length, write, context);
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
    slot_at(n).number = n;
    slot_at(n).heap = new SlotHeap;
    // One null handle at index 0; global_cleanup skips null entries.
    slot_at(n).threads.assign(1, nullptr);
  }
}

void global_cleanup() {
  // The server goes first: its destructor calls stop, which may still look up its slot in g_slots.
  delete g_server;
  g_server = nullptr;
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
