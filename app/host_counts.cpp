#include "app/host_counts.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/provider_profiles.h"
#include "common/striped_counter.h"
#include "probe/minute_counts.h"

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

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<uint64_t> count_totals() {
  const auto sums = g_host_counts.sums();
  return std::vector<uint64_t>(sums.begin(), sums.end());
}

// The counts' totals once a second, so that the page can tell the last
// minute; the requests themselves only ever add to the totals.
probe::MinuteCounts& minute_counts() {
  static probe::MinuteCounts* counts = [] {
    auto* c = new probe::MinuteCounts;  // never destroyed: its thread runs to the end
    c->sample(steady_ms(), count_totals());
    std::thread([c] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        c->sample(steady_ms(), count_totals());
      }
    }).detach();
    return c;
  }();
  return *counts;
}

std::atomic<int64_t> g_started_at{-1};

}  // namespace

void note_serving_started() {
  g_started_at.store(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  minute_counts();
}

int64_t serving_started_at() { return g_started_at.load(); }

void count_answer(std::string_view host, bool redirected, ConnectionHandle connection) {
  g_host_counts.add(row_for_host(host) * 2 + (redirected ? 0 : 1));
  g_client_counts.add(g_server->client_address(connection), redirected);
}

std::vector<probe::HostCount> host_counts() {
  const std::vector<uint64_t> sums = count_totals();
  const std::vector<uint64_t> minute = minute_counts().last_minute(steady_ms(), sums);
  std::vector<probe::HostCount> out;
  for (size_t i = 0; i < COUNT_ROWS; ++i) {
    const uint64_t redirected = sums[i * 2], passed = sums[i * 2 + 1];
    if (i == SUFFIX_ROW && redirected == 0 && passed == 0) continue;
    const Text name = i < HOST_COUNT ? host_table()[i] : i == SUFFIX_ROW ? "*" + domain_suffix() : Text("(other)");
    out.push_back({name, redirected, passed, minute[i * 2], minute[i * 2 + 1]});
  }
  return out;
}

std::vector<probe::ClientCount> client_counts() { return g_client_counts.rows(); }
