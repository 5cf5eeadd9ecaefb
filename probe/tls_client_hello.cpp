#include "probe/tls_client_hello.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace probe {

namespace {

// A bounds-checked reader over the hello's bytes.
struct Reader {
  std::string_view b;
  size_t pos = 0;
  // Once false it stays false and later reads give zero or nothing, so several reads can go by
  // before one test.
  bool ok = true;
  // Reads n bytes, highest first: 01 02 gives 258. pos never passes the end, so the subtraction
  // cannot wrap.
  size_t u(size_t n) {
    if (!ok || b.size() - pos < n) {
      ok = false;
      return 0;
    }
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
    pos += n;
    return v;
  }
  std::string_view take(size_t n) {
    if (!ok || b.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string_view v = b.substr(pos, n);
    pos += n;
    return v;
  }
};

bool plain_host_name(std::string_view s) {
  return !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

}  // namespace

HelloRead read_client_hello_sni(std::string_view bytes, Text& name) {
  name.clear();
  if (bytes.empty()) return HelloRead::need_more;
  // A handshake record of TLS 1.x; the hello may span several records, but
  // clients send it in one, and one is all we read.
  if (static_cast<uint8_t>(bytes[0]) != 0x16) return HelloRead::not_tls;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[1]) != 0x03) return HelloRead::not_tls;
  if (bytes.size() < 5) return HelloRead::need_more;
  const size_t record_len = (static_cast<uint8_t>(bytes[3]) << 8) | static_cast<uint8_t>(bytes[4]);
  if (record_len < 4) return HelloRead::not_tls;
  if (bytes.size() < 5 + record_len) return HelloRead::need_more;
  Reader r{bytes.substr(5, record_len)};
  if (r.u(1) != 0x01) return HelloRead::not_tls;  // ClientHello
  const size_t hello_len = r.u(3);
  Reader h{r.take(std::min(hello_len, r.b.size() - r.pos))};
  h.u(2);            // client version
  h.take(32);        // random
  h.take(h.u(1));    // session id
  h.take(h.u(2));    // cipher suites
  h.take(h.u(1));    // compression methods
  if (!h.ok) return HelloRead::not_tls;
  if (h.pos == h.b.size()) return HelloRead::done;  // no extensions
  Reader ext{h.take(h.u(2))};
  while (ext.ok && ext.pos < ext.b.size()) {
    const size_t type = ext.u(2);
    Reader body{ext.take(ext.u(2))};
    if (!ext.ok) break;
    if (type != 0) continue;  // server_name
    Reader list{body.take(body.u(2))};
    while (list.ok && list.pos < list.b.size()) {
      const size_t kind = list.u(1);
      const std::string_view host = list.take(list.u(2));
      if (list.ok && kind == 0) {
        if (plain_host_name(host)) {
          name.assign(host);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return HelloRead::done;
      }
    }
    return HelloRead::done;
  }
  return ext.ok ? HelloRead::done : HelloRead::not_tls;
}

}  // namespace probe
