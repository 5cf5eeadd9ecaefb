// The per-request cost of counting requests per client address, as every
// worker pays it: ours (a lookup in a table that only grows, then a striped
// add) against the obvious form, a map under a lock. A home's eight PCs,
// their requests spread over 1, 4 and 8 workers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "probe/client_counts.h"

namespace {

constexpr uint32_t CLIENTS = 8;

uint32_t client(uint64_t i) {
  const unsigned char b[4] = {192, 168, 1, static_cast<unsigned char>(10 + i % CLIENTS)};
  uint32_t a = 0;
  std::memcpy(&a, b, 4);
  return a;
}

probe::ClientCounts g_ours;

struct Peer {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::pair<uint64_t, uint64_t>> counts;
  void add(uint32_t address, bool redirected) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& c = counts[address];
    (redirected ? c.first : c.second) += 1;
  }
};
Peer g_peer;

void BM_ClientCounts_Ours(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 3;
  for (auto _ : state) {
    g_ours.add(client(i), (i & 7) != 0);
    ++i;
  }
}
BENCHMARK(BM_ClientCounts_Ours)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_ClientCounts_PeerLockedMap(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 3;
  for (auto _ : state) {
    g_peer.add(client(i), (i & 7) != 0);
    ++i;
  }
}
BENCHMARK(BM_ClientCounts_PeerLockedMap)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
