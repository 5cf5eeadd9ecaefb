// One plain-HTTP GET to a provider, measured and capped: what the provider
// check and the race both send. Blocking, bounded by the request's deadline.
#pragma once

#include <cstdint>
#include <string>

#include "common/text.h"
#include "probe/probe_net.h"

namespace probe {

struct HttpProbeRequest {
  Text address;      // dotted IPv4
  uint16_t port = 80;
  Text host;         // the Host header
  Text path = "/";   // printable ASCII, no blanks (see safe_request_path)
  Text range;        // e.g. "bytes=0-0"; empty: no Range header
  Text user_agent;   // empty: ours
  uint64_t max_body = 0;    // body bytes to read at most; 0: the status line is enough
  int64_t deadline_ms = 0;  // a probe_net::now_ms() value
};

enum class HttpOutcome { response, no_address, refused, timeout, failed };

struct HttpProbeResult {
  HttpOutcome outcome = HttpOutcome::failed;
  int status = -1;             // the status line's code, -1 without one
  Text location;        // the Location header of a redirect
  int64_t connect_ms = -1;     // how long the connect took
  int64_t first_byte_ms = -1;  // from the request sent to the first byte of the answer
  int64_t body_ms = 0;         // from the request sent to the last body byte read
  uint64_t body_bytes = 0;     // body bytes read (chunk framing not counted)
  uint64_t wire_bytes = 0;     // every byte read, head included
  bool body_cut = false;       // stopped at max_body or at the deadline, not at the body's end
};

// The request's bytes.
Text build_probe_request(const HttpProbeRequest& request);

// Connects, sends and reads the answer before request.deadline_ms.
HttpProbeResult http_probe(const HttpProbeRequest& request);
// The same over a connection already made (the check picks the fastest of
// three connects).
HttpProbeResult http_probe_on(probe_net::Connection& c, const HttpProbeRequest& request);

// A request target fit to put into our own request line: printable ASCII
// with no blank, starting with '/'. What the client sent is outside input.
bool safe_request_path(std::string_view path);
// A header value fit to copy: no control bytes.
bool safe_header_value(std::string_view value);

// Where a redirect's Location points, for plain http only.
struct HttpUrl {
  Text host;
  uint16_t port = 80;
  Text path = "/";
};
// "http://host[:port]/path" or "/path" (same host); false for anything
// else (https among them).
bool parse_http_location(std::string_view location, HttpUrl& out);

}  // namespace probe
