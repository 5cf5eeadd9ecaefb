// The one address the program is reached at: its hosts lines point the CDN
// names here, the server and the HTTPS counter listen here, and the status
// page answers requests that name it. The macro lets texts join it as a
// literal; everything else uses the constants.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/ipv4.h"

#define TOVRENDI_OWN_ADDRESS "127.0.0.249"

inline constexpr std::string_view OWN_ADDRESS = TOVRENDI_OWN_ADDRESS;


// The same address as a number (host byte order), for what a resolver gives.
inline constexpr uint32_t OWN_ADDRESS_IPV4 = [] {
  uint32_t a = 0;
  return parse_ipv4(OWN_ADDRESS, a) ? a : 0;
}();
static_assert(OWN_ADDRESS_IPV4 == 0x7F0000F9u);
