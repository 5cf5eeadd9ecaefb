#include "probe/hello_gate.h"

#include <chrono>
#include <vector>

#include "probe/probe_net.h"
#include "probe/tls_client_hello.h"

namespace probe {

using probe_net::now_ms;

HelloGate::HelloGate(HelloLimits limits, std::function<void(Key)> close)
    : limits_(limits), close_(std::move(close)), reaper_([this] { reap(); }) {}

HelloGate::~HelloGate() { stop(); }

void HelloGate::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

bool HelloGate::admit(Key connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.size() >= limits_.max_open || stopping_) {
    close_(connection);
    return false;
  }
  const bool was_empty = pending_.empty();
  pending_.push_back({connection, now_ms() + limits_.hello_ms, Text()});
  by_key_[connection] = std::prev(pending_.end());
  // The reaper sleeps without a deadline while nothing is open.
  if (was_empty) wake_.notify_all();
  return true;
}

HelloSeen HelloGate::feed(Key connection, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = by_key_.find(connection);
  if (it == by_key_.end()) return {};  // closed on arrival, or already counted
  Text& kept = it->second->bytes;
  // Never more than the cap is kept, whatever one receive brought.
  kept.append(bytes.substr(0, limits_.max_bytes - std::min(kept.size(), limits_.max_bytes)));
  HelloSeen seen;
  const HelloRead r = read_client_hello_sni(kept, seen.name);
  if (r == HelloRead::need_more && kept.size() < limits_.max_bytes) return {};
  // Counted once, whatever it said: someone tried HTTPS here.
  seen.counted = true;
  if (r != HelloRead::done) seen.name.clear();
  pending_.erase(it->second);
  by_key_.erase(it);
  return seen;
}

void HelloGate::forget(Key connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = by_key_.find(connection);
  if (it == by_key_.end()) return;
  pending_.erase(it->second);
  by_key_.erase(it);
}

size_t HelloGate::open_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void HelloGate::reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const int64_t left = pending_.front().deadline_ms - now_ms();
    if (left > 0) {
      wake_.wait_for(lock, std::chrono::milliseconds(left));
      continue;
    }
    // Time is up: closed now, and forgotten when its close event comes.
    // Taken off the list first, so it is asked for once.
    const Key late = pending_.front().connection;
    pending_.pop_front();
    by_key_.erase(late);
    close_(late);
  }
}

}  // namespace probe
