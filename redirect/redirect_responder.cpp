#include "redirect/redirect_responder.h"

#include "app/main_window.h"
#include "app/provider_profiles.h"
#include "redirect/redirect_response.h"

Text answer_for_request(std::string_view request, const ProviderProfile* profile) {
  if (profile) {
    for (const Text& entry : profile->match_list) {
      if (text_contains(request, entry)) return build_redirect_response(request, profile->target_host);
    }
  }
  return Text(request);
}

void on_server_event(int32_t event, ConnectionHandle connection, int32_t bytes) {
  if (event != EVENT_DATA) return;
  // The request is read where it lies in the receive buffer; only the
  // answer is made, in one allocation.
  std::string_view request = g_server->received_view(connection, bytes);
  request = request.substr(0, request.find('\0'));
  const Text answer = answer_for_request(request, published_profile());
  flip_glyph();
  g_server->send(connection, answer);
}
