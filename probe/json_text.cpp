#include "probe/json_text.h"

#include <cstdio>

namespace probe {

Text json_string(std::string_view s) {
  Text out = "\"";
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f || u >= 0x80) {
      // Escaped, so that no byte of outside input can end the string or
      // break the encoding of the whole document.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Text json_string_or_null(std::string_view s) { return s.empty() ? "null" : json_string(s); }

Text json_count_or_null(int64_t n) { return n < 0 ? "null" : std::to_string(n); }

}  // namespace probe
