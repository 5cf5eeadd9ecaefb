// The little JSON the probe writes: strings escaped, unknowns as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace probe {

// A JSON string literal of `s`; control bytes and bytes of 0x80 and above
// are escaped one by one (our own names are ASCII).
std::string json_string(std::string_view s);
// The string, or null when empty.
std::string json_string_or_null(std::string_view s);
// The number, or null when negative.
std::string json_count_or_null(int64_t n);

}  // namespace probe
