// The head of an HTTP request as a worker received it, read once: the
// request line's method, target and version, and the two headers the
// program acts on (Host, User-Agent), as views into the request. Below both
// the responder and the probe, which read every request through it.
//
// The target here is the request line's. The 301's path is not read from
// it: the redirect builder keeps its own cut (after the first "GET "
// anywhere in the chunk, else the first "HEAD ", up to the first
// " HTTP/1.1"). The two differ on odd chunks, and both answers stay as
// they are: "GET /a HTTP/1.0" has the target "/a" and a 301 without a
// path; a chunk that starts with another line before its "GET " has the
// other line's target and the GET's path in the 301.
#pragma once

#include <string_view>

struct RequestHead {
  // Up to the request line's first space; empty when it has none.
  std::string_view method;
  // After that space, up to the next one or the end of the line (a CR LF,
  // or the end of the chunk).
  std::string_view target;
  // After the space that ends the target; `has_version` false when no
  // space ends it.
  std::string_view version;
  bool has_version = false;
  // The first Host header's value, blanks (space, tab) trimmed on both
  // sides; its name is matched whatever its case and blanks. Empty: none.
  std::string_view host;
  // The first "User-Agent:" line's value ('U' in either case, the rest as
  // written, longer than the name alone), leading spaces off. Raw: a
  // reader that uses it checks its bytes (the probe's safe_header_value).
  std::string_view user_agent;
};

// One pass: the request line, then the head's lines (CR LF apart) up to
// the first empty one, or to the end of the chunk when there is none.
RequestHead read_request_head(std::string_view request);

// The first header named `name` (any case, blanks around it allowed) in the
// head, blanks trimmed; empty when there is none. For the rare reader of
// another header (the page's POST).
std::string_view request_header(std::string_view request, std::string_view name);

// The value of the request's Host header, as read_request_head reads it.
inline std::string_view request_host(std::string_view request) { return read_request_head(request).host; }
