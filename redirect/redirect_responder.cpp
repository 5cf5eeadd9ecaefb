#include "redirect/redirect_responder.h"

#include <atomic>

#include "redirect/redirect_response.h"

namespace {

// Set before the server starts, read by every worker after: plain reads.
ResponderHooks g_hooks;

// Relaxed: they are only ever shown, never used to order anything.
std::atomic<unsigned long long> g_redirected{0};
std::atomic<unsigned long long> g_passed_through{0};

}  // namespace

void set_responder_hooks(const ResponderHooks& hooks) { g_hooks = hooks; }

bool request_is_redirected(std::string_view request, const RedirectRule* rule) {
  if (!rule) return false;
  for (const Text& entry : rule->match_list) {
    if (text_contains(request, entry)) return true;
  }
  return false;
}

Text answer_for_request(std::string_view request, const RedirectRule* rule) {
  if (request_is_redirected(request, rule)) return build_redirect_response(request, rule->target_host);
  return Text(request);
}

ResponderCounts responder_counts() {
  return {g_redirected.load(std::memory_order_relaxed), g_passed_through.load(std::memory_order_relaxed)};
}

void on_server_event(int32_t event, ConnectionHandle connection, int32_t bytes) {
  if (event != EVENT_DATA) return;
  // The request is read where it lies in the receive buffer; only the
  // answer is made, in one allocation.
  std::string_view request = g_server->received_view(connection, bytes);
  request = request.substr(0, request.find('\0'));
  if (g_hooks.own_request && g_hooks.own_request(request, connection)) return;
  const RedirectRule* rule = g_hooks.current_rule ? g_hooks.current_rule() : nullptr;
  const bool redirected = request_is_redirected(request, rule);
  const Text answer = redirected ? build_redirect_response(request, rule->target_host) : Text(request);
  (redirected ? g_redirected : g_passed_through).fetch_add(1, std::memory_order_relaxed);
  if (g_hooks.observe_answer) g_hooks.observe_answer(request, redirected);
  if (g_hooks.after_answer) g_hooks.after_answer();
  g_server->send(connection, answer);
}
