// The HTTPS attempt counter: a listener on the page's address (given) at
// StartSettings::https_port that reads each client's TLS hello for its
// server name, counts it and closes the connection, never answering. It
// shows on the page whether a client tried HTTPS for a redirected host.
// Started after a successful Start, stopped by the exit sequence.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/text.h"
#include "server/completion_port_server.h"

void start_https_listener(const Text& address);
void stop_https_listener();

// What the page shows of it; `address` is the page's.
struct HttpsAttempts {
  Text listener = "off";  // "listening", "port taken" or "off"
  Text address;           // where it listens (or would): address:port
  std::vector<std::pair<Text, uint64_t>> by_name;  // attempts per server name
};
HttpsAttempts https_attempts(const Text& address);

// The listener's event callback (its worker threads).
void on_tls_event(int32_t event, ConnectionHandle connection, int32_t bytes);
