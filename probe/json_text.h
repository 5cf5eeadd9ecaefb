// The little JSON the probe writes: strings escaped, unknowns as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace probe {

// A JSON string literal of `s`; control bytes and bytes of 0x80 and above
// are escaped one by one (our own names are ASCII).
Text json_string(std::string_view s);
// The string, or null when empty.
Text json_string_or_null(std::string_view s);
// The number, or null when negative.
Text json_count_or_null(int64_t n);

}  // namespace probe
