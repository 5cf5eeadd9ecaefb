#include "redirect/redirect_responder.h"

#include "app/main_window.h"
#include "app/provider_profiles.h"
#include "redirect/redirect_response.h"

Text answer_for_request(const Text& request, const ProviderProfile* profile) {
  if (profile) {
    for (const Text& entry : profile->match_list) {
      if (text_contains(request, entry)) return build_redirect_response(request, profile->target_host);
    }
  }
  return request;
}

void on_server_event(int32_t event, ConnectionHandle connection, int32_t bytes) {
  if (event != EVENT_DATA) return;
  const Text request = bytes_to_text(g_server->read_received(connection, bytes));
  const Text answer = answer_for_request(request, published_profile());
  flip_glyph();
  g_server->send(connection, text_to_bytes(answer));
}
