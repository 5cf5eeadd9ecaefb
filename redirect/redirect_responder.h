// The server's event callback: answers every chunk of request text that
// names a host of the selected provider with the 301 to its target host,
// echoes every other chunk, and tells the program after each answer (the
// window flips its traffic glyph).
#pragma once

#include <cstdint>

#include "common/request_head.h"
#include "common/text.h"
#include "redirect/redirect_rule.h"
#include "server/completion_port_server.h"

// What the responder needs of the program, set once at start-up. Each
// chunk's head is read once (read_request_head) and handed to the hooks.
// All run on the server's worker threads and must never wait on the window
// thread.
struct ResponderHooks {
  const RedirectRule* (*current_rule)() = nullptr;  // null: no provider selected
  // A request for the program itself (its own address in Host): the hook
  // answers it and returns true; nothing else then happens to that chunk.
  bool (*own_request)(std::string_view request, const RequestHead& head, ConnectionHandle connection) = nullptr;
  // Once per chunk answered as before, with whether it was redirected and
  // the connection it came on. It runs once the answer is decided and
  // before it is sent, so a client that has its answer finds it counted.
  void (*after_answer)(std::string_view request, const RequestHead& head, bool redirected,
                       ConnectionHandle connection) = nullptr;
};
void set_responder_hooks(const ResponderHooks& hooks);

// Runs on the server's worker threads.
void on_server_event(int32_t event, ConnectionHandle connection, int32_t bytes);

// True when a chunk of request text is answered with the 301 for `rule`
// (null: none selected); otherwise it goes back as it came.
bool request_is_redirected(std::string_view request, const RedirectRule* rule);

// Chunks answered so far (any thread; counted, never reset).
struct ResponderCounts {
  unsigned long long redirected = 0;
  unsigned long long passed_through = 0;  // echoed back as they came
};
ResponderCounts responder_counts();
