#include "probe/client_counts.h"

#include <algorithm>
#include <cstring>

namespace probe {

namespace {

uint32_t to_host_order(uint32_t address_net) {
  // Network order is the order of the bytes in memory, on any host.
  unsigned char b[4];
  std::memcpy(b, &address_net, 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

size_t slot_of(uint32_t address_net, size_t slots) {
  // Fibonacci hashing: the addresses of one LAN differ in their last byte,
  // which the multiply spreads over the high bits taken.
  return static_cast<size_t>((uint64_t{address_net} * 0x9E3779B97F4A7C15ull) >> 40) & (slots - 1);
}

}  // namespace

std::string ipv4_text(uint32_t address_net) {
  const uint32_t a = to_host_order(address_net);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

ClientCounts::~ClientCounts() {
  for (auto& s : stripes_) delete s.load();
}

size_t ClientCounts::index_of(uint32_t address_net) {
  const size_t start = slot_of(address_net, SLOTS);
  for (size_t i = start;; i = (i + 1) & (SLOTS - 1)) {
    const uint64_t w = slots_[i].load(std::memory_order_acquire);
    if (w == 0) break;
    if (static_cast<uint32_t>(w) == address_net) return static_cast<size_t>(w >> 32) - 1;
  }
  // A newcomer. Once the table is full, the rest never take the lock.
  if (kept_.load(std::memory_order_relaxed) >= CLIENTS_KEPT) return OTHER;
  std::lock_guard<std::mutex> lock(insert_mutex_);
  size_t i = start;
  for (;; i = (i + 1) & (SLOTS - 1)) {
    const uint64_t w = slots_[i].load(std::memory_order_relaxed);
    if (w == 0) break;
    if (static_cast<uint32_t>(w) == address_net) return static_cast<size_t>(w >> 32) - 1;  // came meanwhile
  }
  const size_t index = kept_.load(std::memory_order_relaxed);
  if (index >= CLIENTS_KEPT) return OTHER;
  addresses_[index] = address_net;
  kept_.store(index + 1, std::memory_order_release);
  slots_[i].store((uint64_t{index + 1} << 32) | address_net, std::memory_order_release);
  return index;
}

ClientCounts::Stripe& ClientCounts::my_stripe() {
  std::atomic<Stripe*>& at = stripes_[counter_stripe()];
  Stripe* s = at.load(std::memory_order_acquire);
  if (s) return *s;
  // Two threads may share a stripe; the second one's block is given back.
  auto* made = new Stripe;
  if (at.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *s;
}

void ClientCounts::add(uint32_t address_net, bool redirected) {
  const size_t index = index_of(address_net);
  my_stripe().counts[index * 2 + (redirected ? 0 : 1)].fetch_add(1, std::memory_order_relaxed);
}

std::vector<ClientCount> ClientCounts::rows() const {
  // An index below kept_ has its address written (released with kept_).
  const size_t kept = kept_.load(std::memory_order_acquire);
  std::vector<uint64_t> sums((CLIENTS_KEPT + 1) * 2, 0);
  for (const auto& at : stripes_) {
    const Stripe* s = at.load(std::memory_order_acquire);
    if (!s) continue;
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += s->counts[i].load(std::memory_order_relaxed);
  }
  std::vector<size_t> order(kept);
  for (size_t i = 0; i < kept; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [this](size_t a, size_t b) { return to_host_order(addresses_[a]) < to_host_order(addresses_[b]); });
  std::vector<ClientCount> out;
  out.reserve(kept + 1);
  for (size_t i : order) out.push_back({ipv4_text(addresses_[i]), sums[i * 2], sums[i * 2 + 1]});
  if (sums[OTHER * 2] != 0 || sums[OTHER * 2 + 1] != 0) out.push_back({"(other)", sums[OTHER * 2], sums[OTHER * 2 + 1]});
  return out;
}

}  // namespace probe
