// The fixed-form 301 answer that sends a request to the same path on the
// chosen provider's host. Pure text in, text out; safe on any thread.
#pragma once

#include "common/text.h"

// The path is the request target of the first "GET " (or, when the text
// holds no GET marker at all, "HEAD ") request line, up to " HTTP/1.1"; ""
// when there is none. A target holding CR or LF is no request target and
// gives "" too: it would otherwise put the sender's own header lines into
// our answer.
// The complete "HTTP/1.1 301 Moved Permanently" answer whose Location is
// "http://" + target_host + the request's path.
Text build_redirect_response(std::string_view request, std::string_view target_host);

// The same answer in two steps, for a caller that writes it where it goes
// (the send's own block): its length, then its bytes. The plan refers to
// the request and the host, which must outlive it.
struct RedirectPlan {
  std::string_view target_host;
  std::string_view path;
  char length_digits[24];
  size_t digit_count = 0;
  size_t length = 0;  // of the whole answer
};
RedirectPlan plan_redirect_response(std::string_view request, std::string_view target_host);
// Writes exactly plan.length bytes at `out`.
void write_redirect_response(const RedirectPlan& plan, char* out);

// The answer template with its markers, exactly as it goes out but for the
// two URLs and the Content-Length line.
extern const std::string_view REDIRECT_TEMPLATE;
