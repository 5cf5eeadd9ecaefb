#include "app/https_listener.h"

#include <atomic>
#include <map>
#include <mutex>

#include "app/start_settings.h"
#include "probe/hello_gate.h"

namespace {

constexpr size_t MAX_SNI_NAMES = 64;         // distinct names kept; the rest count as "other"

enum class ListenerState { off, listening, port_taken };

// One listener per process; its callback is a plain function, so it finds
// the listener here.
struct Listener {
  CompletionPortServer* server = nullptr;
  std::atomic<ListenerState> state{ListenerState::off};
  // What each connection to the counter may cost, made at its start and
  // stopped (never destroyed: a late event may still ask it) at its stop.
  probe::HelloGate* gate = nullptr;
  std::mutex mutex;
  std::map<Text, uint64_t> attempts;  // under mutex

  void count(const Text& name) {
    const Text key = name.empty() ? "(no name)" : name;
    auto it = attempts.find(key);
    if (it != attempts.end()) {
      ++it->second;
    } else if (attempts.size() < MAX_SNI_NAMES) {
      attempts[key] = 1;
    } else {
      ++attempts["(other)"];
    }
  }
};
Listener g_https;

}  // namespace

void on_tls_event(int32_t event, ConnectionHandle connection, int32_t bytes) {
  CompletionPortServer* server = g_https.server;
  probe::HelloGate* gate = g_https.gate;
  if (!server || !gate) return;
  switch (event) {
    case EVENT_CONNECTED: gate->admit(connection); return;
    case EVENT_CLOSED: gate->forget(connection); return;
    case EVENT_DATA: break;
    default: return;
  }
  const probe::HelloSeen seen = gate->feed(connection, server->received_view(connection, bytes));
  if (!seen.counted) return;
  {
    std::lock_guard<std::mutex> lock(g_https.mutex);
    g_https.count(seen.name);
  }
  // Never an answer: the client sees the connection end and goes elsewhere.
  server->close_client(connection);
}

void start_https_listener(const Text& address) {
  const int32_t port = start_settings().https_port;
  if (port <= 0 || !measure_now()) return;
  if (!g_https.server) g_https.server = new CompletionPortServer;
  // A fresh gate for each start: the last one's thread ended with its stop.
  g_https.gate = new probe::HelloGate(probe::HelloLimits{}, [](probe::HelloGate::Key connection) {
    g_https.server->close_client(const_cast<ConnectionHandle>(static_cast<const IoContext*>(connection)));
  });
  const bool ok = g_https.server->start(address, true, port, on_tls_event, 64, 2);
  g_https.state.store(ok ? ListenerState::listening : ListenerState::port_taken);
}

void stop_https_listener() {
  if (!g_https.server) return;
  // No close is asked for once the server has let its connections go.
  if (g_https.gate) g_https.gate->stop();
  g_https.server->stop();
  g_https.state.store(ListenerState::off);
}

HttpsAttempts https_attempts(const Text& address) {
  HttpsAttempts out;
  const ListenerState state = g_https.state.load();
  out.listener = state == ListenerState::listening ? "listening" : state == ListenerState::port_taken ? "port taken" : "off";
  out.address = address + ":" + int_to_text(start_settings().https_port);
  std::lock_guard<std::mutex> lock(g_https.mutex);
  out.by_name.assign(g_https.attempts.begin(), g_https.attempts.end());
  return out;
}
