#include "probe/http_probe.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tovrendi_version.h"

namespace probe {

using probe_net::Connection;
using probe_net::NetError;
using probe_net::now_ms;

namespace {

constexpr size_t MAX_HEAD = 16 * 1024;

Text lower(std::string_view s) {
  Text out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Text trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return Text(s.substr(b, e - b));
}

struct Head {
  int status = -1;
  bool chunked = false;
  int64_t content_length = -1;
  Text location;
};

// The status line and the headers we act on.
Head parse_head(std::string_view head) {
  Head h;
  const size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (line.size() >= 12 && line.substr(0, 5) == "HTTP/" && line.find(' ') != std::string_view::npos) {
    const size_t sp = line.find(' ');
    std::string_view code = line.substr(sp + 1, 3);
    if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
  }
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const Text name = lower(trim(field.substr(0, colon)));
    const Text value = trim(field.substr(colon + 1));
    if (name == "content-length") {
      char* endp = nullptr;
      const long long n = std::strtoll(value.c_str(), &endp, 10);
      if (endp != value.c_str() && *endp == '\0' && n >= 0) h.content_length = n;
    } else if (name == "transfer-encoding") {
      h.chunked = lower(value).find("chunked") != Text::npos;
    } else if (name == "location") {
      h.location = value;
    }
  }
  return h;
}

// Counts the payload of a chunked body as its bytes arrive.
class ChunkedCounter {
 public:
  // Takes wire bytes; returns the payload bytes among them. `done` once the
  // last chunk has come; `bad` when the framing makes no sense.
  uint64_t feed(const char* p, size_t n) {
    uint64_t payload = 0;
    for (size_t i = 0; i < n && !done && !bad;) {
      switch (state_) {
        case State::size: {
          const char c = p[i++];
          if (std::isxdigit(static_cast<unsigned char>(c))) {
            if (size_ > (uint64_t{1} << 40)) bad = true;
            size_ = size_ * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
          } else if (c == '\n') {
            state_ = size_ == 0 ? State::trailer : State::data;
          } else if (c == ';') {
            state_ = State::ext;
          } else if (c != '\r' && c != ' ') {
            bad = true;
          }
          break;
        }
        case State::ext:
          if (p[i++] == '\n') state_ = size_ == 0 ? State::trailer : State::data;
          break;
        case State::data: {
          const uint64_t take = std::min<uint64_t>(size_, n - i);
          payload += take;
          size_ -= take;
          i += static_cast<size_t>(take);
          if (size_ == 0) state_ = State::data_end;
          break;
        }
        case State::data_end:
          if (p[i++] == '\n') state_ = State::size;
          break;
        case State::trailer:
          // An empty line ends the trailer; we take the first line end.
          if (p[i++] == '\n') done = true;
          break;
      }
    }
    return payload;
  }
  bool done = false;
  bool bad = false;

 private:
  enum class State { size, ext, data, data_end, trailer };
  State state_ = State::size;
  uint64_t size_ = 0;
};

HttpOutcome outcome_of(NetError e) {
  switch (e) {
    case NetError::none: return HttpOutcome::response;
    case NetError::no_address: return HttpOutcome::no_address;
    case NetError::refused: return HttpOutcome::refused;
    case NetError::timeout: return HttpOutcome::timeout;
    case NetError::failed: break;
  }
  return HttpOutcome::failed;
}

}  // namespace

bool safe_request_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool safe_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

Text build_probe_request(const HttpProbeRequest& r) {
  Text out = "GET " + (safe_request_path(r.path) ? r.path : Text("/")) + " HTTP/1.1\r\n";
  out += "Host: " + r.host + "\r\n";
  const Text ua = !r.user_agent.empty() && safe_header_value(r.user_agent)
                             ? r.user_agent
                             : Text("Tovrendi/") + TOVRENDI_VERSION_TEXT;
  out += "User-Agent: " + ua + "\r\n";
  out += "Accept: */*\r\n";
  if (!r.range.empty()) out += "Range: " + r.range + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

HttpProbeResult http_probe_on(Connection& c, const HttpProbeRequest& r) {
  HttpProbeResult res;
  const int64_t sent_at = now_ms();
  if (!probe_net::send_all(c, build_probe_request(r), r.deadline_ms)) {
    res.outcome = now_ms() >= r.deadline_ms ? HttpOutcome::timeout : HttpOutcome::failed;
    return res;
  }
  Text head;
  char buf[16384];
  // The head first: everything up to the empty line.
  size_t head_end = Text::npos;
  while (head_end == Text::npos) {
    const long n = probe_net::recv_some(c, buf, sizeof buf, r.deadline_ms);
    if (n == -1) {
      res.outcome = HttpOutcome::timeout;
      break;
    }
    if (n <= 0) {
      res.outcome = HttpOutcome::failed;
      break;
    }
    if (res.first_byte_ms < 0) res.first_byte_ms = now_ms() - sent_at;
    res.wire_bytes += static_cast<uint64_t>(n);
    head.append(buf, static_cast<size_t>(n));
    head_end = head.find("\r\n\r\n");
    // The status line alone is enough when no body is wanted.
    if (head_end == Text::npos && r.max_body == 0 && head.find("\r\n") != Text::npos) break;
    if (head_end == Text::npos && head.size() > MAX_HEAD) {
      res.outcome = HttpOutcome::failed;
      break;
    }
  }
  const Head h = parse_head(head.substr(0, head_end == Text::npos ? head.size() : head_end));
  res.status = h.status;
  res.location = h.location;
  if (h.status < 0) {
    // No status line in time, or something that is not HTTP.
    if (res.outcome != HttpOutcome::timeout) res.outcome = HttpOutcome::failed;
    return res;
  }
  res.outcome = HttpOutcome::response;
  res.body_ms = now_ms() - sent_at;
  if (r.max_body == 0 || head_end == Text::npos) return res;

  // Then the body, counted up to the cap.
  ChunkedCounter chunked;
  const int64_t length = h.content_length;
  auto take = [&](const char* p, size_t n) {
    uint64_t payload = h.chunked ? chunked.feed(p, n) : n;
    // Bytes past the declared length are not the body's.
    if (!h.chunked && length >= 0) payload = std::min<uint64_t>(payload, static_cast<uint64_t>(length) - res.body_bytes);
    const uint64_t room = r.max_body - res.body_bytes;
    if (payload > room) {
      payload = room;
      res.body_cut = true;
    }
    res.body_bytes += payload;
    if (payload > 0) res.body_ms = now_ms() - sent_at;
  };
  auto finished = [&] {
    if (res.body_bytes >= r.max_body) {
      res.body_cut = res.body_cut || length < 0 || static_cast<uint64_t>(length) > r.max_body;
      return true;
    }
    if (h.chunked) return chunked.done || chunked.bad;
    return length >= 0 && res.body_bytes >= static_cast<uint64_t>(length);
  };
  const size_t rest = head.size() - (head_end + 4);
  if (rest > 0) take(head.data() + head_end + 4, rest);
  while (!finished()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, r.max_body - res.body_bytes + 64));
    const long n = probe_net::recv_some(c, buf, want, r.deadline_ms);
    if (n == -1) {
      res.body_cut = true;  // the deadline came first: what arrived still counts
      break;
    }
    if (n <= 0) break;  // the body ends with the connection
    res.wire_bytes += static_cast<uint64_t>(n);
    take(buf, static_cast<size_t>(n));
  }
  return res;
}

HttpProbeResult http_probe(const HttpProbeRequest& r) {
  Connection c;
  const int64_t start = now_ms();
  const int64_t left = r.deadline_ms - start;
  HttpProbeResult res;
  if (left <= 0) {
    res.outcome = HttpOutcome::timeout;
    return res;
  }
  const NetError e = probe_net::connect_tcp(r.address, r.port, static_cast<int>(left), c);
  if (e != NetError::none) {
    res.outcome = outcome_of(e);
    return res;
  }
  const int64_t connect_ms = now_ms() - start;
  res = http_probe_on(c, r);
  res.connect_ms = connect_ms;
  return res;
}

bool parse_http_location(std::string_view loc, HttpUrl& out) {
  // "//host/path" names another host without a scheme: not followed.
  if (!loc.empty() && loc[0] == '/' && loc.substr(0, 2) != "//") {
    if (!safe_request_path(loc)) return false;
    out.path = Text(loc);
    return true;  // host and port stay as they were
  }
  constexpr std::string_view scheme = "http://";
  if (loc.size() <= scheme.size() || lower(loc.substr(0, scheme.size())) != scheme) return false;
  loc.remove_prefix(scheme.size());
  const size_t slash = loc.find('/');
  std::string_view authority = loc.substr(0, slash);
  const Text path = slash == std::string_view::npos ? "/" : Text(loc.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos || !safe_request_path(path)) return false;
  uint16_t port = 80;
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    const Text digits(authority.substr(colon + 1));
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
    const long p = std::strtol(digits.c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
    authority = authority.substr(0, colon);
  }
  if (authority.empty() || !std::all_of(authority.begin(), authority.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
      })) {
    return false;
  }
  out.host = Text(authority);
  out.port = port;
  out.path = path;
  return true;
}

}  // namespace probe
