#include "probe/probe_service.h"

#include <chrono>
#include <thread>

#include "probe/http_probe.h"
#include "probe/probe_net.h"

namespace probe {

using probe_net::now_ms;

ProbeService& probe_service() {
  // Allocated and never deleted: detached threads use the object through this and may still be
  // running while the process exits.
  static ProbeService* service = new ProbeService;
  return *service;
}

std::string_view get_request_path(const RequestHead& head) { return head.method == "GET" ? head.target : std::string_view(); }

bool is_safe_chunk_request(const RequestHead& head) {
  return head.method == "GET" && is_safe_chunk_path(head.target);
}

std::string_view request_user_agent(const RequestHead& head) {
  // The first User-Agent line decides; its value is checked before use.
  return safe_header_value(head.user_agent) ? head.user_agent : std::string_view();
}

void ProbeService::configure(ProbeConfig config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
}

bool is_client_request(const RequestHead& head) {
  return request_user_agent(head).substr(0, CLIENT_AGENT_PREFIX.size()) == CLIENT_AGENT_PREFIX;
}

void ProbeService::note_redirected_request(std::string_view request, const RequestHead& head) {
  if (!is_safe_chunk_request(head) || !is_client_request(head)) return;
  LastRequest& slot = last_[counter_stripe()];
  {
    std::lock_guard<RecordLock> lock(slot.m);
    // assign() keeps the strings' room: after the first chunk no allocation.
    // The request is kept whole (one receive, at most a few KiB): its path
    // and User-Agent are read again only when a check or a race asks.
    slot.at = now_ms();
    slot.request.assign(request);
  }
  // Read first: after the first chunk this is a shared read, never a write.
  if (!race_started_.load(std::memory_order_relaxed) && !race_started_.exchange(true)) start_race();
}

bool ProbeService::measuring() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.measure;
}

AddressRules ProbeService::address_rules() const {
  AddressRules rules;
  rules.own = config_.own_addresses;
  rules.remembered = remembered_;
  return rules;
}

void ProbeService::remember_targets(int timeout_ms) {
  std::vector<ProbeTarget> targets;
  AddressRules rules;
  std::function<Text()> hosts_text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_.measure) return;
    targets = config_.targets;
    rules = address_rules();
    hosts_text = config_.hosts_text;
  }
  const Text hosts = hosts_text ? hosts_text() : Text();
  std::vector<Text> found(targets.size());
  // One after the other, within one deadline: an answer takes a round trip,
  // and six of them cost Start less than six threads would. A target with a
  // line of the user's goes there whatever DNS says: not asked.
  const int64_t deadline = now_ms() + timeout_ms;
  for (size_t i = 0; i < targets.size(); ++i) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    if (!user_hosts_address(hosts, targets[i].target).empty()) continue;
    found[i] = dns_address_not_own(targets[i].target, rules, static_cast<int>(left));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!found[i].empty()) remembered_[targets[i].target] = found[i];
  }
}

std::pair<std::string, std::string> ProbeService::last_client() const {
  int64_t newest = -1;
  std::pair<Text, Text> out;
  for (const auto& slot : last_) {
    std::lock_guard<RecordLock> lock(slot.m);
    if (slot.at > newest) {
      newest = slot.at;
      const RequestHead head = read_request_head(slot.request);
      out = {Text(get_request_path(head)), Text(request_user_agent(head))};
    }
  }
  return out;
}

Text ProbeService::last_chunk_path() const { return last_client().first; }

bool ProbeService::start_check(std::function<void(const std::vector<CheckResult>&)> done, CheckRowDone row_done) {
  ProbeConfig config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (view_.check_running || !config_.measure) return false;
    view_.check_running = true;
    ++running_;
    config = config_;
    config.check.addresses = address_rules();
  }
  const auto [path, ua] = last_client();
  if (!path.empty()) config.check.path = path;
  config.check.user_agent = ua;
  std::thread([this, config, done = std::move(done), row_done = std::move(row_done)] {
    const Text hosts = config.hosts_text ? config.hosts_text() : Text();
    auto results = run_check(config.targets, hosts, config.check, row_done);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      view_.check = results;
      view_.check_running = false;
    }
    if (done) done(results);
    if (config.on_change) config.on_change();
    thread_done();
  }).detach();
  return true;
}

RaceStart ProbeService::start_race() {
  const auto client = last_client();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!config_.measure) return RaceStart::off;
  if (view_.race_state == RaceState::running) return RaceStart::running;
  if (client.first.empty()) return RaceStart::no_chunk;
  view_.race_state = RaceState::running;
  view_.race_path = client.first;
  view_.check_running = true;
  ++running_;
  std::thread([this] { run_race_thread(); }).detach();
  return RaceStart::started;
}

void ProbeService::run_race_thread() {
  ProbeConfig config;
  Text path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = config_;
    path = view_.race_path;
    config.check.addresses = address_rules();
    config.race.remembered = remembered_;
  }
  const Text ua = last_client().second;
  const Text hosts = config.hosts_text ? config.hosts_text() : Text();
  // A fresh check first: the race goes to the addresses it finds.
  config.check.path = path;
  config.check.user_agent = ua;
  auto checked = run_check(config.targets, hosts, config.check);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view_.check = checked;
    view_.check_running = false;
  }
  auto results = run_race(checked, path, ua, hosts, config.race);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view_.fastest = fastest_result(results);
    view_.race = std::move(results);
    view_.race_state = RaceState::done;
  }
  if (config.on_change) config.on_change();
  thread_done();
}

void ProbeService::thread_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

ProbeService::View ProbeService::view() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

bool ProbeService::wait_idle(int timeout_ms) const {
  // Tests only; the program never waits for a check or a race.
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when nothing runs, and false if something still runs at the time-out.
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return running_ == 0; });
}

}  // namespace probe
