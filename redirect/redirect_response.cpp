#include "redirect/redirect_response.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view GET_PREFIX = "GET ";
constexpr std::string_view HEAD_PREFIX = "HEAD ";
constexpr std::string_view HTTP_VERSION = " HTTP/1.1";
constexpr std::string_view SCHEME = "http://";
constexpr std::string_view LOCATION_MARKER = "地址";
constexpr std::string_view LENGTH_MARKER = "长度";
constexpr std::string_view LENGTH_PREFIX = "Content-Length: ";
// Body bytes besides the URL: "<a href=" (8) and "\">Moved Permanently</a>." (24).
constexpr int BODY_OVERHEAD = 32;

}  // namespace

const std::string_view REDIRECT_TEMPLATE =
    "HTTP/1.1 301 Moved Permanently\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Location: 地址\r\n"
    "Server: Caddy\r\n"
    "Date: Sat, 15 Dec 2018 18:01:06 GMT\r\n"
    "长度\r\n"
    "\r\n"
    "<a href=地址\">Moved Permanently</a>.";

namespace {

// What stands between `start_marker`, found at 1-based `a`, and the first
// `end_marker` of `source` (searched from the first byte), as a view into
// it; "" when the end marker is absent or begins before the start marker
// ends.
std::string_view text_between(std::string_view source, int a, std::string_view start_marker,
                              std::string_view end_marker) {
  int b = text_find(source, end_marker);
  if (b == -1) return {};
  int start = a + static_cast<int>(start_marker.size());  // 1-based
  int count = b - start;
  if (count <= 0 || start < 1 || static_cast<size_t>(start) > source.size()) return {};
  return source.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
}

// text_between for a text that starts with "GET ": the first " HTTP/1.1"
// can begin no earlier than the prefix's own space, so it is searched
// from there, space by space (memchr), rather than from the first byte
// with the boundary checks a general marker needs (a space always starts
// a character).
std::string_view get_line_target(std::string_view request) {
  const size_t start = GET_PREFIX.size();
  for (size_t at = start - 1;; ++at) {
    at = request.find(' ', at);
    if (at == std::string_view::npos) return {};
    if (request.substr(at, HTTP_VERSION.size()) == HTTP_VERSION) {
      return at <= start ? std::string_view() : request.substr(start, at - start);
    }
  }
}

// The request's path, as a view into it: after the first "GET " (or, with
// none, the first "HEAD "), up to the first " HTTP/1.1". Each marker is
// searched once, on every request.
std::string_view request_path(std::string_view request) {
  // A client's request starts with its request line: that cut is found
  // without a search for either marker from the first byte.
  std::string_view path;
  if (request.substr(0, GET_PREFIX.size()) == GET_PREFIX) {
    path = get_line_target(request);
  } else if (int a = text_find(request, GET_PREFIX); a != -1) {
    path = text_between(request, a, GET_PREFIX, HTTP_VERSION);
  } else if (int h = text_find(request, HEAD_PREFIX); h != -1) {
    path = text_between(request, h, HEAD_PREFIX, HTTP_VERSION);
  }
  // Two memchr: find_first_of asks memchr once per byte of the path, and a
  // loop over it costs a few instructions a byte.
  if (path.find('\r') != std::string_view::npos || path.find('\n') != std::string_view::npos) return {};
  return path;
}

}  // namespace

namespace {

// The template cut at its markers once: the pieces between them, and which
// marker follows each piece. Markers are taken from the template only, so
// request bytes that happen to spell one are copied as they are.
struct TemplatePieces {
  std::vector<std::string_view> text;
  std::vector<char> url_follows;  // true: a location marker, false: the length marker
  // The answer's length is fixed + urls * the URL's + lengths * the
  // Content-Length line's.
  size_t fixed = 0;
  size_t urls = 0;
  size_t lengths = 0;
};

TemplatePieces cut_template() {
  TemplatePieces pieces;
  std::string_view rest = REDIRECT_TEMPLATE;
  for (;;) {
    int loc = text_find(rest, LOCATION_MARKER);
    int len = text_find(rest, LENGTH_MARKER);
    if (loc == -1 && len == -1) break;
    bool is_loc = len == -1 || (loc != -1 && loc < len);
    size_t at = static_cast<size_t>((is_loc ? loc : len) - 1);
    pieces.text.push_back(rest.substr(0, at));
    pieces.url_follows.push_back(is_loc);
    rest.remove_prefix(at + (is_loc ? LOCATION_MARKER : LENGTH_MARKER).size());
  }
  pieces.text.push_back(rest);
  for (std::string_view t : pieces.text) pieces.fixed += t.size();
  for (char url : pieces.url_follows) ++(url ? pieces.urls : pieces.lengths);
  return pieces;
}

const TemplatePieces& template_pieces() {
  static const TemplatePieces pieces = cut_template();
  return pieces;
}

}  // namespace

RedirectPlan plan_redirect_response(std::string_view request, std::string_view target_host) {
  const TemplatePieces& pieces = template_pieces();
  RedirectPlan plan;
  plan.target_host = target_host;
  plan.path = request_path(request);
  const size_t url_size = SCHEME.size() + target_host.size() + plan.path.size();
  // to_chars: no format string to read, no locale, on every request.
  const auto digits = std::to_chars(plan.length_digits, plan.length_digits + sizeof plan.length_digits,
                                    static_cast<unsigned long long>(BODY_OVERHEAD + url_size));
  plan.digit_count = static_cast<size_t>(digits.ptr - plan.length_digits);
  plan.length = pieces.fixed + pieces.urls * url_size + pieces.lengths * (LENGTH_PREFIX.size() + plan.digit_count);
  return plan;
}

void write_redirect_response(const RedirectPlan& plan, char* out) {
  const TemplatePieces& pieces = template_pieces();
  auto put = [&](std::string_view v) {
    if (v.empty()) return;  // an empty view may hold no pointer
    std::memcpy(out, v.data(), v.size());
    out += v.size();
  };
  // The URL's parts are copied from where they lie.
  for (size_t i = 0; i < pieces.url_follows.size(); ++i) {
    put(pieces.text[i]);
    if (pieces.url_follows[i]) {
      put(SCHEME);
      put(plan.target_host);
      put(plan.path);
    } else {
      put(LENGTH_PREFIX);
      put(std::string_view(plan.length_digits, plan.digit_count));
    }
  }
  put(pieces.text.back());
}

Text build_redirect_response(std::string_view request, std::string_view target_host) {
  const RedirectPlan plan = plan_redirect_response(request, target_host);
  Text answer(plan.length, '\0');
  write_redirect_response(plan, answer.data());
  return answer;
}
