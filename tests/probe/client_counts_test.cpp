// Requests per client address: every request lands on its own address's
// row, at most CLIENTS_KEPT addresses are kept and the rest share one row,
// and many threads counting at once lose nothing.
#include "probe/client_counts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>

namespace {

using probe::ClientCount;
using probe::ClientCounts;
using probe::CLIENTS_KEPT;

uint32_t net(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  uint32_t out = 0;
  std::memcpy(&out, bytes, 4);
  return out;
}

uint32_t net_of_index(uint32_t i) { return net(10, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff); }

TEST(ClientCounts, EachAddressHasItsOwnRowInNumericOrder) {
  ClientCounts counts;
  counts.add(net(192, 168, 1, 20), true);
  counts.add(net(192, 168, 1, 3), false);
  counts.add(net(192, 168, 1, 20), true);
  counts.add(net(192, 168, 1, 20), false);
  counts.add(net(10, 0, 0, 1), true);
  const std::vector<ClientCount> rows = counts.rows();
  ASSERT_EQ(rows.size(), 3u);
  // Numeric, not by text: 192.168.1.3 before 192.168.1.20.
  EXPECT_EQ(rows[0].address, "10.0.0.1");
  EXPECT_EQ(rows[1].address, "192.168.1.3");
  EXPECT_EQ(rows[1].redirected, 0u);
  EXPECT_EQ(rows[1].passed, 1u);
  EXPECT_EQ(rows[2].address, "192.168.1.20");
  EXPECT_EQ(rows[2].redirected, 2u);
  EXPECT_EQ(rows[2].passed, 1u);
}

TEST(ClientCounts, NothingCountedShowsNoRow) { EXPECT_TRUE(ClientCounts().rows().empty()); }

TEST(ClientCounts, AddressesPastTheKeptOnesShareTheOtherRow) {
  ClientCounts counts;
  for (uint32_t i = 0; i < CLIENTS_KEPT + 10; ++i) counts.add(net_of_index(i), i % 2 == 0);
  // A kept address still finds its own row once the table is full.
  counts.add(net_of_index(0), false);
  const std::vector<ClientCount> rows = counts.rows();
  ASSERT_EQ(rows.size(), CLIENTS_KEPT + 1);
  EXPECT_EQ(rows.back().address, "(other)");
  EXPECT_EQ(rows.back().redirected + rows.back().passed, 10u);
  EXPECT_EQ(rows.front().address, "10.0.0.0");
  EXPECT_EQ(rows.front().redirected, 1u);
  EXPECT_EQ(rows.front().passed, 1u);
}

TEST(ClientCounts, AddressZeroIsARowLikeAnyOther) {
  // The table's empty slot is not an address: 0.0.0.0 gets its row too.
  ClientCounts counts;
  counts.add(0, true);
  counts.add(0, true);
  const std::vector<ClientCount> rows = counts.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].address, "0.0.0.0");
  EXPECT_EQ(rows[0].redirected, 2u);
}

TEST(ClientCounts, ManyThreadsAgreeWithAPlainModel) {
  // Threads count random addresses from a pool larger than the table, all
  // at once; the sums must be what a map under a lock gives, whichever
  // addresses won the kept rows.
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 20000;
  constexpr uint32_t POOL = CLIENTS_KEPT + 300;
  ClientCounts counts;
  std::vector<std::map<uint32_t, std::pair<uint64_t, uint64_t>>> models(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < PER_THREAD; ++i) {
        const uint32_t a = net_of_index(rng() % POOL);
        const bool redirected = rng() % 3 != 0;
        counts.add(a, redirected);
        auto& m = models[static_cast<size_t>(t)][a];
        (redirected ? m.first : m.second) += 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, std::pair<uint64_t, uint64_t>> model;
  for (const auto& m : models) {
    for (const auto& [a, c] : m) {
      auto& row = model[probe::ipv4_text(a)];
      row.first += c.first;
      row.second += c.second;
    }
  }
  const std::vector<ClientCount> rows = counts.rows();
  ASSERT_EQ(rows.size(), CLIENTS_KEPT + 1);
  ASSERT_EQ(rows.back().address, "(other)");
  uint64_t other_redirected = 0, other_passed = 0;
  std::map<std::string, bool> kept;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto it = model.find(rows[i].address);
    ASSERT_NE(it, model.end()) << rows[i].address;
    EXPECT_EQ(rows[i].redirected, it->second.first) << rows[i].address;
    EXPECT_EQ(rows[i].passed, it->second.second) << rows[i].address;
    EXPECT_TRUE(kept.emplace(rows[i].address, true).second) << "twice: " << rows[i].address;
  }
  for (const auto& [address, c] : model) {
    if (kept.count(address)) continue;
    other_redirected += c.first;
    other_passed += c.second;
  }
  EXPECT_EQ(rows.back().redirected, other_redirected);
  EXPECT_EQ(rows.back().passed, other_passed);
}

}  // namespace
