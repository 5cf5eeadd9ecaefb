// One plain-HTTP GET to a provider, measured and capped: what the provider
// check and the race both send. Blocking, bounded by the request's deadline
// (looked at before every read) and by the bytes it may read in all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "probe/probe_net.h"

namespace probe {

// A head (status line and headers) longer than this is no answer of a CDN.
inline constexpr uint64_t MAX_HEAD = 16 * 1024;
// A chunk-size line (size, extensions, line end) longer than this is bad
// framing, as is a trailer longer than MAX_TRAILER.
inline constexpr uint64_t MAX_CHUNK_LINE = 1024;
inline constexpr uint64_t MAX_TRAILER = 4 * 1024;
// What a fetch may read beyond its body: the heads of its answers (a
// redirect's among them) and the chunks' framing.
inline constexpr uint64_t HEAD_ALLOWANCE = 64 * 1024;

struct HttpProbeRequest {
  Text address;      // dotted IPv4
  uint16_t port = 80;
  Text host;         // the Host header's name; its port is added when not 80
  Text path = "/";   // printable ASCII, no blanks (see safe_request_path)
  Text range;        // e.g. "bytes=0-0"; empty: no Range header
  Text user_agent;   // empty: ours
  uint64_t max_body = 0;    // body bytes to read at most; 0: the status line is enough
  uint64_t max_wire = 0;    // every byte read (head, framing, body) at most; 0: max_body + HEAD_ALLOWANCE
  int64_t deadline_ms = 0;  // a probe_net::now_ms() value
};

// What was wrong with what the provider sent; none when nothing was.
enum class HttpFault {
  none,
  not_http,       // the answer does not start as HTTP does
  head_too_long,  // no end of the status line or the head within MAX_HEAD
  bad_framing,    // a Content-Length or a chunk that makes no sense, or a line with no end
  cut_short,      // the body ended (close, reset) before its framing said
  over_share,     // the bytes the fetch may read ran out before the body's end
};

struct HttpProbeResult {
  // How the connection went: none while it did what was asked, else what
  // ended it (timed_out at the deadline, closed, reset, refused, ...).
  probe_net::NetError error = probe_net::NetError::none;
  HttpFault fault = HttpFault::none;
  int status = -1;             // the status line's code, -1 without one
  Text location;        // the Location header of a redirect
  int64_t connect_ms = -1;     // how long the connect took
  int64_t first_byte_ms = -1;  // from the request sent to the first byte of the answer
  int64_t body_ms = 0;         // from the request sent to the last body byte read
  uint64_t body_bytes = 0;     // body bytes read (chunk framing not counted)
  uint64_t wire_bytes = 0;     // every byte read, head included
  // The body arrived whole: to the end its framing gives (or to the close,
  // without framing), or up to max_body, which is all that was asked for.
  bool whole = false;
  bool body_cut = false;       // stopped at max_body, before the body was known to end
};

// The request's bytes.
Text build_probe_request(const HttpProbeRequest& request);

// Connects, sends and reads the answer before request.deadline_ms. The body
// is read only for 200 and 206: of anything else the head is all we use.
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
  bool same_host = false;  // "/path": host and port stay as they were
};
// "http://host[:port]/path" or "/path" (same host); false for anything
// else (https among them).
bool parse_http_location(std::string_view location, HttpUrl& out);

}  // namespace probe
