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

struct Head {
  int status = -1;
  bool chunked = false;
  int64_t content_length = -1;
  bool bad_length = false;  // a Content-Length that is no number, or two that differ
  Text location;
};

// "HTTP/x.y NNN": the code, or -1.
int status_of(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return -1;
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return -1;
  const std::string_view code = line.substr(sp + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// The status line and the headers we act on.
Head parse_head(std::string_view head) {
  Head h;
  const size_t eol = head.find("\r\n");
  h.status = status_of(head.substr(0, eol));
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_blanks(field.substr(0, colon));
    const Text value(trim_blanks(field.substr(colon + 1)));
    if (ascii_iequals(name, "content-length")) {
      // Digits only, and no more than a 64-bit count holds: anything else
      // leaves the body's end unknown, which is no whole answer.
      const bool digits = !value.empty() && value.size() <= 18 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const int64_t n = digits ? std::strtoll(value.c_str(), nullptr, 10) : -1;
      if (!digits || (h.content_length >= 0 && h.content_length != n)) h.bad_length = true;
      h.content_length = n;
    } else if (ascii_iequals(name, "transfer-encoding")) {
      // Chunked when it is the last coding named.
      const std::string_view codings = value;
      const size_t last = codings.rfind(',');
      h.chunked = ascii_iequals(trim_blanks(last == Text::npos ? codings : codings.substr(last + 1)), "chunked");
    } else if (ascii_iequals(name, "location")) {
      h.location = value;
    }
  }
  return h;
}

bool hex_digit(char c, uint64_t& value) {
  if (c >= '0' && c <= '9') value = static_cast<uint64_t>(c - '0');
  else if (c >= 'a' && c <= 'f') value = static_cast<uint64_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') value = static_cast<uint64_t>(c - 'A' + 10);
  else return false;
  return true;
}

// Reads a chunked body as its bytes arrive, strictly: a size line of hex
// digits (then blanks or an extension) ending in CR LF within
// MAX_CHUNK_LINE, the data, CR LF, and after the last chunk a trailer
// within MAX_TRAILER that ends with an empty line. A bare LF is taken for
// CR LF; anything else is bad framing, at once.
class ChunkedBody {
 public:
  // Takes wire bytes; returns the payload bytes among them.
  uint64_t feed(const char* p, size_t n) {
    uint64_t payload = 0;
    for (size_t i = 0; i < n && !done && !bad;) {
      if (state_ == State::data) {
        const uint64_t take = std::min<uint64_t>(size_, n - i);
        payload += take;
        size_ -= take;
        i += static_cast<size_t>(take);
        if (size_ == 0) state_ = State::data_cr;
        continue;
      }
      step(p[i++]);
    }
    return payload;
  }
  bool done = false;
  bool bad = false;

 private:
  enum class State { size, size_end, ext, size_lf, data, data_cr, data_lf, trailer };

  void step(char c) {
    switch (state_) {
      case State::size:
      case State::size_end:
      case State::ext:
      case State::size_lf:
        if (++line_ > MAX_CHUNK_LINE) {
          bad = true;  // zeros, blanks or an extension with no end
          return;
        }
        size_line(c);
        return;
      case State::data_cr:
        if (c == '\r') state_ = State::data_lf;
        else if (c == '\n') start_size_line();
        else bad = true;
        return;
      case State::data_lf:
        if (c == '\n') start_size_line();
        else bad = true;
        return;
      case State::trailer:
        if (++trailer_ > MAX_TRAILER) {
          bad = true;
          return;
        }
        if (c == '\n') {
          if (trailer_line_ == 0) done = true;  // the empty line that ends it all
          trailer_line_ = 0;
        } else if (c != '\r') {
          ++trailer_line_;
        }
        return;
      case State::data: return;
    }
  }

  void size_line(char c) {
    uint64_t digit = 0;
    if (state_ == State::size && hex_digit(c, digit)) {
      // Leading zeros say nothing; past 15 digits the size is no chunk's.
      if (size_ != 0 || digit != 0) ++digits_;
      seen_digit_ = true;
      if (digits_ > 15) bad = true;
      size_ = size_ * 16 + digit;
      return;
    }
    if (state_ == State::size_lf) {
      if (c == '\n') end_size_line();
      else bad = true;
      return;
    }
    if (state_ == State::ext) {
      if (c == '\r') state_ = State::size_lf;
      else if (c == '\n') end_size_line();
      return;
    }
    // After the digits: blanks, an extension or the line's end.
    if (!seen_digit_) {
      bad = true;
    } else if (c == ' ' || c == '\t') {
      state_ = State::size_end;
    } else if (c == ';') {
      state_ = State::ext;
    } else if (c == '\r') {
      state_ = State::size_lf;
    } else if (c == '\n') {
      end_size_line();
    } else {
      bad = true;
    }
  }

  void start_size_line() {
    state_ = State::size;
    size_ = 0;
    digits_ = 0;
    line_ = 0;
    seen_digit_ = false;
  }

  void end_size_line() { state_ = size_ == 0 ? State::trailer : State::data; }

  State state_ = State::size;
  uint64_t size_ = 0;
  int digits_ = 0;
  bool seen_digit_ = false;
  uint64_t line_ = 0;          // bytes of the current size line
  uint64_t trailer_ = 0;       // bytes of the trailer so far
  uint64_t trailer_line_ = 0;  // bytes of the trailer's current line, CR aside
};

// Reads from the connection with every byte counted against the fetch's
// allowance and the deadline looked at before each read, whatever is
// waiting in the socket.
class WireReader {
 public:
  WireReader(Connection& c, const HttpProbeRequest& r, HttpProbeResult& res)
      : c_(c), r_(r), res_(res), limit_(r.max_wire ? r.max_wire : r.max_body + HEAD_ALLOWANCE) {}

  // Up to `want` bytes into buf_: false when nothing came, with why in the
  // result (the deadline, the peer's close or reset, the allowance spent).
  bool read(size_t want, std::string_view& got) {
    if (res_.wire_bytes >= limit_) {
      res_.fault = HttpFault::over_share;
      return false;
    }
    if (now_ms() >= r_.deadline_ms) {
      res_.error = NetError::timed_out;
      return false;
    }
    want = static_cast<size_t>(std::min<uint64_t>({uint64_t{want}, uint64_t{sizeof buf_}, limit_ - res_.wire_bytes}));
    const probe_net::Received n = probe_net::recv_some(c_, buf_, want, r_.deadline_ms);
    if (n.error != NetError::none) {
      res_.error = n.error;
      return false;
    }
    res_.wire_bytes += n.bytes;
    got = std::string_view(buf_, n.bytes);
    return true;
  }

 private:
  Connection& c_;
  const HttpProbeRequest& r_;
  HttpProbeResult& res_;
  const uint64_t limit_;
  char buf_[16384];
};

// Reads the head; the bytes after it (the body's start) are left in
// `head` past `head_end`. False when no head came; the result says why.
bool read_head(WireReader& wire, const HttpProbeRequest& r, int64_t sent_at, HttpProbeResult& res,
               Text& head, size_t& head_end) {
  head_end = Text::npos;
  for (;;) {
    std::string_view got;
    // Never more than the head may hold: an endless line is cut at its limit.
    const size_t room = static_cast<size_t>(MAX_HEAD + 4 - std::min<uint64_t>(head.size(), MAX_HEAD));
    if (!wire.read(room, got)) return false;
    if (res.first_byte_ms < 0) res.first_byte_ms = now_ms() - sent_at;
    const size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(got);
    constexpr std::string_view http = "HTTP/";
    const size_t known = std::min(head.size(), http.size());
    if (std::string_view(head).substr(0, known) != http.substr(0, known)) {
      res.fault = HttpFault::not_http;  // said at once, not after 16 KiB of it
      return false;
    }
    head_end = head.find("\r\n\r\n", from);
    if (head_end != Text::npos) {
      if (head_end > MAX_HEAD) break;
      return true;
    }
    // The status line alone is enough when no body is wanted.
    const size_t eol = head.find("\r\n");
    if (r.max_body == 0 && eol != Text::npos && eol <= MAX_HEAD) return true;
    if (head.size() > MAX_HEAD) break;
  }
  res.fault = HttpFault::head_too_long;
  return false;
}

// Reads the body after the head, counted against max_body; `start` is what
// came with the head.
void read_body(WireReader& wire, const HttpProbeRequest& r, const Head& h, int64_t sent_at, std::string_view start,
               HttpProbeResult& res) {
  ChunkedBody chunked;
  const int64_t length = h.chunked ? -1 : h.content_length;
  // True once the body is known to be at its end (or at all we asked for).
  auto take = [&](std::string_view bytes) {
    uint64_t payload = h.chunked ? chunked.feed(bytes.data(), bytes.size()) : bytes.size();
    if (length >= 0) payload = std::min<uint64_t>(payload, static_cast<uint64_t>(length) - res.body_bytes);
    payload = std::min<uint64_t>(payload, r.max_body - res.body_bytes);
    res.body_bytes += payload;
    if (payload > 0) res.body_ms = now_ms() - sent_at;
    if (h.chunked && chunked.bad) {
      res.fault = HttpFault::bad_framing;
      return true;
    }
    if (res.body_bytes >= r.max_body) {
      res.whole = true;  // all that was asked for came
      // Only a length says the body ended right here.
      res.body_cut = length < 0 || static_cast<uint64_t>(length) > r.max_body;
      return true;
    }
    const bool ended = h.chunked ? chunked.done : length >= 0 && res.body_bytes >= static_cast<uint64_t>(length);
    if (ended) res.whole = true;
    return ended;
  };
  if (take(start)) return;
  for (;;) {
    // A body of known length is not read past its end.
    size_t want = SIZE_MAX;
    if (length >= 0) want = static_cast<size_t>(static_cast<uint64_t>(length) - res.body_bytes);
    if (!h.chunked) want = static_cast<size_t>(std::min<uint64_t>(want, r.max_body - res.body_bytes));
    std::string_view got;
    if (!wire.read(want, got)) break;
    if (take(got)) return;
  }
  // The reads ended before the body did. Without framing, an orderly close
  // is its end; anything else leaves it short.
  if (!h.chunked && length < 0 && res.error == NetError::closed) {
    res.error = NetError::none;
    res.whole = true;
  } else if (res.fault == HttpFault::none && res.error != NetError::timed_out) {
    res.fault = HttpFault::cut_short;
  }
}

}  // namespace

bool safe_request_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // A blank or line break inside the path would break up the request line. Bytes from 0x80 up fail
  // too, whether char is signed or not.
  return std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool safe_header_value(std::string_view value) {
  // The cast lets bytes from 0x80 up pass. Control bytes fail, tab, CR and LF among them, so a
  // value cannot open a header line of its own. An empty value passes, which is why the caller
  // tests for that itself.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

Text build_probe_request(const HttpProbeRequest& r) {
  Text out = "GET " + (safe_request_path(r.path) ? r.path : Text("/")) + " HTTP/1.1\r\n";
  out += "Host: ";
  out += r.host;
  if (r.port != 80) {
    out += ':';
    out += std::to_string(r.port);
  }
  out += "\r\n";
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
  if (const NetError e = probe_net::send_all(c, build_probe_request(r), r.deadline_ms); e != NetError::none) {
    res.error = e;
    return res;
  }
  WireReader wire(c, r, res);
  Text head;
  size_t head_end = Text::npos;
  const bool got_head = read_head(wire, r, sent_at, res, head, head_end);
  if (!got_head && res.fault != HttpFault::head_too_long) return res;
  const Head h = parse_head(std::string_view(head).substr(0, head_end == Text::npos ? head.size() : head_end));
  res.status = h.status;
  if (!got_head) return res;
  if (h.status < 0) {
    res.fault = HttpFault::not_http;
    return res;
  }
  res.location = h.location;
  res.body_ms = now_ms() - sent_at;
  if (r.max_body == 0 || head_end == Text::npos || (h.status != 200 && h.status != 206)) return res;
  if (h.bad_length && !h.chunked) {
    res.fault = HttpFault::bad_framing;
    return res;
  }
  read_body(wire, r, h, sent_at, std::string_view(head).substr(head_end + 4), res);
  return res;
}

HttpProbeResult http_probe(const HttpProbeRequest& r) {
  Connection c;
  const int64_t start = now_ms();
  const int64_t left = r.deadline_ms - start;
  HttpProbeResult res;
  if (left <= 0) {
    res.error = NetError::timed_out;
    return res;
  }
  if (const NetError e = probe_net::connect_tcp(r.address, r.port, static_cast<int>(left), c); e != NetError::none) {
    res.error = e;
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
    out.same_host = true;
    return true;  // host and port stay as they were
  }
  constexpr std::string_view scheme = "http://";
  if (loc.size() <= scheme.size() || !ascii_iequals(loc.substr(0, scheme.size()), scheme)) return false;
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
  out.same_host = false;
  out.port = port;
  out.path = path;
  return true;
}

}  // namespace probe
