#include "redirect/redirect_response.h"

#include <vector>

namespace {

constexpr std::string_view kGet = "GET ";
constexpr std::string_view kHead = "HEAD ";
constexpr std::string_view kVersion = " HTTP/1.1";
constexpr std::string_view kScheme = "http://";
constexpr std::string_view kLocationMarker = "地址";
constexpr std::string_view kLengthMarker = "长度";
constexpr std::string_view kLengthPrefix = "Content-Length: ";
// Body bytes besides the URL: "<a href=" (8) and "\">Moved Permanently</a>." (24).
constexpr int kBodyOverhead = 32;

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

Text text_between(std::string_view source, std::string_view start_marker, std::string_view end_marker) {
  int a = text_find(source, start_marker);
  if (a == -1) return Text();
  int b = text_find(source, end_marker);
  if (b == -1) return Text();
  int start = a + static_cast<int>(start_marker.size());
  return text_mid(source, start, b - start);
}

Text request_path(std::string_view request) {
  Text path;
  if (text_contains(request, kGet)) {
    path = text_between(request, kGet, kVersion);
  } else if (text_contains(request, kHead)) {
    path = text_between(request, kHead, kVersion);
  }
  if (path.find_first_of("\r\n") != Text::npos) return Text();
  return path;
}

namespace {

// The template cut at its markers once: the pieces between them, and which
// marker follows each piece. Markers are taken from the template only, so
// request bytes that happen to spell one are copied as they are.
struct TemplatePieces {
  std::vector<std::string_view> text;
  std::vector<bool> url_follows;  // true: a location marker, false: the length marker
};

TemplatePieces cut_template() {
  TemplatePieces pieces;
  std::string_view rest = REDIRECT_TEMPLATE;
  for (;;) {
    int loc = text_find(rest, kLocationMarker);
    int len = text_find(rest, kLengthMarker);
    if (loc == -1 && len == -1) break;
    bool is_loc = len == -1 || (loc != -1 && loc < len);
    size_t at = static_cast<size_t>((is_loc ? loc : len) - 1);
    pieces.text.push_back(rest.substr(0, at));
    pieces.url_follows.push_back(is_loc);
    rest.remove_prefix(at + (is_loc ? kLocationMarker : kLengthMarker).size());
  }
  pieces.text.push_back(rest);
  return pieces;
}

}  // namespace

Text build_redirect_response(std::string_view request, std::string_view target_host) {
  static const TemplatePieces pieces = cut_template();

  Text url;
  url.append(kScheme).append(target_host).append(request_path(request));
  Text length_line(kLengthPrefix);
  length_line += int_to_text(kBodyOverhead + static_cast<int64_t>(url.size()));

  Text answer;
  answer.reserve(REDIRECT_TEMPLATE.size() + 2 * url.size() + 8);
  for (size_t i = 0; i < pieces.url_follows.size(); ++i) {
    answer.append(pieces.text[i]);
    answer.append(pieces.url_follows[i] ? url : length_line);
  }
  answer.append(pieces.text.back());
  return answer;
}
