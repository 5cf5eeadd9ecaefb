// The server's event callback: answers every chunk of request text that
// names a host of the selected provider with the 301 to its target host,
// echoes every other chunk, and flips the window's traffic glyph per chunk.
#pragma once

#include <cstdint>

#include "app/provider_profiles.h"
#include "server/completion_port_server.h"

// Runs on the server's worker threads. It never waits on the window thread:
// the selection and the glyph come from what the window publishes.
void on_server_event(int32_t event, ConnectionHandle connection, int32_t bytes);

// The answer to one chunk of request text for `profile` (null: none
// selected): the 301 on a match, else the text itself.
Text answer_for_request(std::string_view request, const ProviderProfile* profile);
// True when that answer is the 301.
bool request_is_redirected(std::string_view request, const ProviderProfile* profile);

// Chunks answered so far (any thread; counted, never reset).
struct ResponderCounts {
  unsigned long long redirected = 0;
  unsigned long long passed_through = 0;  // echoed back as they came
};
ResponderCounts responder_counts();
