// Requests per client address, for a box that serves a whole LAN: how many
// of each client's requests were redirected and how many passed through.
// At most CLIENTS_KEPT addresses are kept; the rest share one row, so a
// flood of addresses cannot grow us. Raised by every worker on every
// request, read rarely (the page): finding an address is a few loads of a
// table that only grows (a lock only the first time an address is seen),
// and the counts are striped per thread as the other per-request counts are.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/striped_counter.h"

namespace probe {

inline constexpr size_t CLIENTS_KEPT = 1024;

struct ClientCount {
  std::string address;  // "192.168.1.20", or "(other)" for the row of the rest
  uint64_t redirected = 0;
  uint64_t passed = 0;
};

// "192.168.1.20" for an address in network byte order.
std::string ipv4_text(uint32_t address_net);

class ClientCounts {
 public:
  ClientCounts() = default;
  ~ClientCounts();
  ClientCounts(const ClientCounts&) = delete;
  ClientCounts& operator=(const ClientCounts&) = delete;

  // Any thread: one request of the client at `address_net`.
  void add(uint32_t address_net, bool redirected);
  // The kept addresses in numeric order, then "(other)" once anything was
  // counted there.
  std::vector<ClientCount> rows() const;

 private:
  // Twice the addresses kept, so a probe for an address always meets an
  // empty slot soon. A slot is 0 (empty) or (index + 1) << 32 | address, and
  // once set never changes: readers need no lock.
  static constexpr size_t SLOTS = CLIENTS_KEPT * 2;
  static constexpr size_t OTHER = CLIENTS_KEPT;  // the index of the rest's row
  struct Stripe {
    std::array<std::atomic<uint64_t>, (CLIENTS_KEPT + 1) * 2> counts{};  // redirected, passed per index
  };

  size_t index_of(uint32_t address_net);
  Stripe& my_stripe();

  std::array<std::atomic<uint64_t>, SLOTS> slots_{};
  std::array<uint32_t, CLIENTS_KEPT> addresses_{};  // by index; written before its slot is published
  std::atomic<size_t> kept_{0};                     // raised under insert_mutex_ only
  std::mutex insert_mutex_;
  // Made the first time a thread counts here: a server's few workers, not
  // all COUNTER_STRIPES, pay for one.
  std::array<std::atomic<Stripe*>, COUNTER_STRIPES> stripes_{};
};

}  // namespace probe
