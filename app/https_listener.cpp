#include "app/https_listener.h"

#include <atomic>
#include <map>
#include <mutex>

#include "app/start_settings.h"
#include "probe/tls_client_hello.h"

namespace {

constexpr size_t MAX_HELLO = 16 * 1024 + 5;  // one TLS record
constexpr size_t MAX_SNI_NAMES = 64;         // distinct names kept; the rest count as "other"

enum class ListenerState { off, listening, port_taken };

// One listener per process; its callback is a plain function, so it finds
// the listener here.
struct Listener {
  CompletionPortServer* server = nullptr;
  std::atomic<ListenerState> state{ListenerState::off};
  std::mutex mutex;
  std::map<ConnectionHandle, Text> pending;  // hello bytes so far, per connection; under mutex
  std::map<Text, uint64_t> attempts;         // under mutex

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
  if (!server) return;
  if (event == EVENT_CLOSED) {
    std::lock_guard<std::mutex> lock(g_https.mutex);
    g_https.pending.erase(connection);
    return;
  }
  if (event != EVENT_DATA) return;
  const std::string_view got = server->received_view(connection, bytes);
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(g_https.mutex);
    Text& pending = g_https.pending[connection];
    pending.append(got.data(), got.size());
    Text name;
    const probe::HelloRead r = probe::read_client_hello_sni(pending, name);
    if (r != probe::HelloRead::need_more || pending.size() >= MAX_HELLO) {
      // Counted once, whatever it said: someone tried HTTPS here.
      g_https.count(r == probe::HelloRead::done ? name : Text());
      g_https.pending.erase(connection);
      close = true;
    }
  }
  // Never an answer: the client sees the connection end and goes elsewhere.
  if (close) server->close_client(connection);
}

void start_https_listener(const Text& address) {
  const int32_t port = start_settings().https_port;
  if (port <= 0) return;
  if (!g_https.server) g_https.server = new CompletionPortServer;
  const bool ok = g_https.server->start(address, true, port, on_tls_event, 64, 2);
  g_https.state.store(ok ? ListenerState::listening : ListenerState::port_taken);
}

void stop_https_listener() {
  if (!g_https.server) return;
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
