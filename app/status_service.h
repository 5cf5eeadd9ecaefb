// What the running program serves about itself: the status page and its
// JSON at its own address, the race the page may start, and the responder's
// two hooks (a request for the page; each answered chunk, counted and shown
// to the race). The page itself is a renderer (probe/status_page.h) over the
// snapshot this gathers.
#pragma once

#include <string_view>

#include "common/request_head.h"
#include "common/text.h"
#include "probe/status_page.h"
#include "server/completion_port_server.h"

// The address the server listens on, the page answers for (its Host) and
// the HTTPS attempts are counted on: 127.0.0.249, or the LAN address a box
// serves a whole home from. Set before the server starts.
void set_page_address(const Text& address);
const Text& page_address();

// The status page's address: http://127.0.0.249/ (page_address), with the
// port when it is not 80. About opens it while serving.
Text status_page_url();

// The run's token that POST /race must carry.
const Text& race_token();

// What the page and /status.json show now: the counts, the HTTPS attempts
// and the probe service's view as it gives it.
probe::StatusSnapshot status_snapshot();

// The responder's hooks (worker threads).
bool answer_own_request(std::string_view request, const RequestHead& head, ConnectionHandle connection);
// The counts and the race; the window's glyph is the program's own hook.
void observe_answer(std::string_view request, const RequestHead& head, bool redirected, ConnectionHandle connection);
