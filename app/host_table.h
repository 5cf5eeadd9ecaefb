// The ten content host names (H1..H10) and the domain suffix (S1) that
// every profile is built over. The built-in values are what a run uses
// unless the settings file names others.
#pragma once

#include <array>
#include <cstddef>

#include "common/text.h"

inline constexpr size_t HOST_COUNT = 10;

struct HostTable {
  std::array<Text, HOST_COUNT> hosts;  // H1..H10 in numbering order (index 0 is H1)
  Text suffix;                         // S1: begins with a dot
  bool operator==(const HostTable&) const = default;
};

const HostTable& built_in_host_table();
