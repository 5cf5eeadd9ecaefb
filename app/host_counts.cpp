#include "app/host_counts.h"

#include "app/provider_profiles.h"
#include "common/striped_counter.h"

namespace {

// Per handled host (H1..H10), then the names under S1, then any other
// name: redirected and passed-through counts side by side.
constexpr size_t SUFFIX_ROW = HOST_COUNT;
constexpr size_t OTHER_ROW = HOST_COUNT + 1;
constexpr size_t COUNT_ROWS = HOST_COUNT + 2;
StripedCounters<COUNT_ROWS * 2> g_host_counts;
probe::ClientCounts g_client_counts;

size_t row_for_host(std::string_view host) {
  const auto& table = host_table();
  const auto handled_row = [&table](std::string_view name) {
    size_t i = 0;
    while (i < HOST_COUNT && name != table[i]) ++i;
    return i;
  };
  // A handled name holds no ':': a Host that is one is found before its
  // port is looked for, which reads the name byte by byte from its end.
  if (const size_t row = handled_row(host); row < HOST_COUNT) return row;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    host = host.substr(0, colon);
    if (const size_t row = handled_row(host); row < HOST_COUNT) return row;
  }
  const Text& s1 = domain_suffix();
  if (host.size() > s1.size() && host.substr(host.size() - s1.size()) == s1) return SUFFIX_ROW;
  return OTHER_ROW;
}

}  // namespace

void count_answer(std::string_view host, bool redirected, ConnectionHandle connection) {
  g_host_counts.add(row_for_host(host) * 2 + (redirected ? 0 : 1));
  g_client_counts.add(g_server->client_address(connection), redirected);
}

std::vector<probe::HostCount> host_counts() {
  const auto sums = g_host_counts.sums();
  std::vector<probe::HostCount> out;
  for (size_t i = 0; i < COUNT_ROWS; ++i) {
    const uint64_t redirected = sums[i * 2], passed = sums[i * 2 + 1];
    // The ten always show; the two catch-alls once something landed there.
    if (i >= HOST_COUNT && redirected == 0 && passed == 0) continue;
    const Text name = i < HOST_COUNT ? host_table()[i] : i == SUFFIX_ROW ? "*" + domain_suffix() : Text("(other)");
    out.push_back({name, redirected, passed});
  }
  return out;
}

std::vector<probe::ClientCount> client_counts() { return g_client_counts.rows(); }
