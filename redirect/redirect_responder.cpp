#include "redirect/redirect_responder.h"

#include <cstring>

#include "common/striped_counter.h"
#include "redirect/redirect_response.h"

namespace {

// Set before the server starts, read by every worker after: plain reads.
ResponderHooks g_hooks;

// Raised by every worker on every request, read only for the status line:
// striped, so that requests on different workers share no cache line.
StripedCounter g_redirected;
StripedCounter g_passed_through;

}  // namespace

void set_responder_hooks(const ResponderHooks& hooks) { g_hooks = hooks; }

bool request_is_redirected(std::string_view request, const RedirectRule* rule) {
  return rule && rule->match_finder.contains_any(request);
}

ResponderCounts responder_counts() {
  return {g_redirected.sum(), g_passed_through.sum()};
}

void on_server_event(int32_t event, ConnectionHandle connection, int32_t bytes) {
  if (event != EVENT_DATA) return;
  // The request is read where it lies in the receive buffer.
  std::string_view request = g_server->received_view(connection, bytes);
  request = request.substr(0, request.find('\0'));
  const RequestHead head = read_request_head(request);
  if (g_hooks.own_request && g_hooks.own_request(request, head, connection)) return;
  const RedirectRule* rule = g_hooks.current_rule ? g_hooks.current_rule() : nullptr;
  const bool redirected = request_is_redirected(request, rule);
  (redirected ? g_redirected : g_passed_through).add();
  if (g_hooks.after_answer) g_hooks.after_answer(request, head, redirected, connection);
  // The answer is written straight into the send's own block: no text of
  // ours in between.
  if (redirected) {
    const RedirectPlan plan = plan_redirect_response(request, rule->target_host);
    g_server->send_written(
        connection, plan.length,
        [](char* out, const void* p) { write_redirect_response(*static_cast<const RedirectPlan*>(p), out); }, &plan);
  } else {
    g_server->send_written(connection, request.size(),
                           [](char* out, const void* r) {
                             const auto* text = static_cast<const std::string_view*>(r);
                             std::memcpy(out, text->data(), text->size());
                           },
                           &request);
  }
}
