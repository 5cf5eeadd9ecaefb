// Dotted IPv4 addresses, read one way wherever the program meets one (a
// hosts line, a Location, --listen, its own address): four decimal numbers
// of at most 255, nothing before, between or after them. A number with a
// leading zero is refused: "010" is octal to some readers and decimal to
// others, so no reader of ours guesses which address it means.
#pragma once

#include <cstdint>
#include <string_view>

// The address in host byte order; false (and `address` untouched) for any
// other text.
constexpr bool parse_ipv4(std::string_view text, uint32_t& address) {
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t begin = at;
    uint32_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 3) {
      n = n * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    if (at == begin || n > 255 || (text[begin] == '0' && at - begin > 1)) return false;
    value = (value << 8) | n;
  }
  if (at != text.size()) return false;
  address = value;
  return true;
}

constexpr bool is_ipv4(std::string_view text) {
  uint32_t ignored = 0;
  return parse_ipv4(text, ignored);
}
