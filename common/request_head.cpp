#include "common/request_head.h"

#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view USER_AGENT_TAIL = "ser-Agent:";  // after a 'U' or 'u'

// ascii_iequals(name, "Host") as one compare of the four bytes with the case
// bit set: of all bytes only 'H' and 'h' give 'h' so, and likewise for the
// others. Asked of the head's lines on every request.
bool is_host_name(std::string_view name) {
  if (name.size() != 4) return false;
  uint32_t bytes = 0;
  uint32_t host = 0;
  std::memcpy(&bytes, name.data(), 4);
  std::memcpy(&host, "host", 4);
  return (bytes | 0x20202020u) == host;
}

// Calls `take(line)` for each line of the head after the request line, in
// order, until it returns true or the head ends (its first empty line, or
// the end of the chunk: a last line without its CR LF counts).
template <typename Take>
void each_head_line(std::string_view request, Take take) {
  size_t pos = request.find(CRLF);
  while (pos != std::string_view::npos) {
    pos += CRLF.size();
    const size_t end = request.find(CRLF, pos);
    const std::string_view line =
        request.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.empty() && end != std::string_view::npos) return;  // the end of the head
    if (take(line)) return;
    pos = end;
  }
}

void read_request_line(std::string_view request, RequestHead& head) {
  const std::string_view line = request.substr(0, request.find(CRLF));
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return;
  head.method = line.substr(0, sp1);
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    head.target = line.substr(sp1 + 1);
    return;
  }
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  head.has_version = true;
}

}  // namespace

RequestHead read_request_head(std::string_view request) {
  RequestHead head;
  read_request_line(request, head);
  bool host_read = false, agent_read = false;
  each_head_line(request, [&](std::string_view line) {
    if (!host_read) {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && is_host_name(trim_blanks(line.substr(0, colon)))) {
        head.host = trim_blanks(line.substr(colon + 1));
        host_read = true;
      }
    }
    if (!agent_read && line.size() > 1 + USER_AGENT_TAIL.size() && (line[0] | 0x20) == 'u' &&
        line.substr(1, USER_AGENT_TAIL.size()) == USER_AGENT_TAIL) {
      line.remove_prefix(1 + USER_AGENT_TAIL.size());
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      head.user_agent = line;
      agent_read = true;
    }
    return host_read && agent_read;
  });
  return head;
}

std::string_view request_header(std::string_view request, std::string_view name) {
  std::string_view value;
  each_head_line(request, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(trim_blanks(line.substr(0, colon)), name)) return false;
    value = trim_blanks(line.substr(colon + 1));
    return true;
  });
  return value;
}
