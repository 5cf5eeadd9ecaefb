// The one address the program is reached at: its hosts lines point the CDN
// names here, the server and the HTTPS counter listen here, and the status
// page answers requests that name it. The macro lets texts join it as a
// literal; everything else uses the constants.
#pragma once

#include <cstdint>
#include <string_view>

#define TOVRENDI_OWN_ADDRESS "127.0.0.249"

inline constexpr std::string_view OWN_ADDRESS = TOVRENDI_OWN_ADDRESS;

namespace own_address_detail {
// Dotted quad to a number in host order; only ever given the literal above.
constexpr uint32_t ipv4_value(std::string_view dotted) {
  uint32_t value = 0, part = 0;
  for (char c : dotted) {
    if (c == '.') {
      value = (value << 8) | part;
      part = 0;
    } else {
      part = part * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  return (value << 8) | part;
}
}  // namespace own_address_detail

// The same address as a number (host byte order), for what a resolver gives.
inline constexpr uint32_t OWN_ADDRESS_IPV4 = own_address_detail::ipv4_value(OWN_ADDRESS);
static_assert(OWN_ADDRESS_IPV4 == 0x7F0000F9u);
