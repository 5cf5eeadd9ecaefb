// The check and the race as the running program has them: each on a thread
// of its own, at most one of each at a time, their last results kept for
// the page and the front ends. Nobody waits for them: the window thread and
// the server's workers only start them and read what they left.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_head.h"
#include "common/striped_counter.h"
#if defined(__linux__)
#include "common/futex_lock_linux.h"
#endif
#include "common/text.h"
#include "probe/chunk_race.h"
#include "probe/probe_view.h"
#include "probe/provider_check.h"

namespace probe {

struct ProbeConfig {
  std::vector<ProbeTarget> targets;          // in the window's order
  std::function<Text()> hosts_text;   // the hosts file as it is now (read-only)
  CheckSettings check;
  RaceSettings race;
  std::function<void()> on_change;           // after a check or a race ends (any thread)
  std::vector<Text> own_addresses;           // beside 127.0.0.249: never a provider's
  // Off (--no-measure, measure=off): no check, no race, no look-up; the
  // program makes no connection of its own.
  bool measure = true;
};

enum class RaceStart { started, running, no_chunk, off };

// The start of the Steam client's User-Agent: only its chunk requests are
// the client's own, and only they start the race.
inline constexpr std::string_view CLIENT_AGENT_PREFIX = "Valve/Steam";

class ProbeService {
 public:
  void configure(ProbeConfig config);

  // A worker saw a redirected request (`head` read from it once): a chunk
  // request of the Steam client's is kept (its path and User-Agent), and
  // the first starts the race. Any other request (curl's, a browser's)
  // changes nothing.
  void note_redirected_request(std::string_view request, const RequestHead& head);
  void note_redirected_request(std::string_view request) {
    note_redirected_request(request, read_request_head(request));
  }

  // Before Start writes its lines: the targets' addresses as DNS gives them
  // now, for when a resolver that reads the hosts file answers with ours.
  // Back within timeout_ms; nothing when measuring is off, and no look-up
  // for a target the user has a hosts line for.
  void remember_targets(int timeout_ms);
  bool measuring() const;

  // A check on its own thread; false when one runs. `done` gets the results
  // on that thread; `row_done` each provider's as soon as it is known.
  bool start_check(std::function<void(const std::vector<CheckResult>&)> done = {}, CheckRowDone row_done = {});
  RaceStart start_race();

  // What the last check and race found.
  using View = ProbeView;
  View view() const;
  // The last chunk path the client asked for, or empty.
  Text last_chunk_path() const;
  // That path and the User-Agent it came with (empty when it had none, or
  // one with control bytes).
  std::pair<Text, Text> last_client() const;

  // Tests: until no check and no race runs, at most timeout_ms; false on time-out.
  bool wait_idle(int timeout_ms) const;

 private:
  void run_race_thread();
  AddressRules address_rules() const;  // under mutex_
  std::map<Text, Text> remembered_;    // under mutex_

  ProbeConfig config_;
  mutable std::mutex mutex_;
  View view_;
  std::atomic<bool> race_started_{false};  // the automatic race, once per run
  mutable std::condition_variable idle_;
  int running_ = 0;  // threads of ours still at work; under mutex_
  void thread_done();

  // Taken on every chunk request: natively the futex lock, which costs a
  // fraction of the library's mutex; on Windows the library's.
#if defined(__linux__)
  using RecordLock = FutexLock;
#else
  using RecordLock = std::mutex;
#endif
  // The client's last chunk request, per stripe so that the workers do not
  // share a line; the newest stripe wins when it is read.
  struct alignas(64) LastRequest {
    mutable RecordLock m;
    int64_t at = -1;
    Text request;  // the newest chunk's request
  };
  std::array<LastRequest, COUNTER_STRIPES> last_{};
};

// The program's one service (never destroyed: its threads may outlive main).
ProbeService& probe_service();

// The request line's target of a GET, or empty. Both point into `request`.
std::string_view get_request_path(const RequestHead& head);
// A GET whose target is a client's chunk, safe to ask again: asked of
// every redirected request.
bool is_safe_chunk_request(const RequestHead& head);
// The User-Agent header's value, or empty (also when it holds control
// bytes). Points into the request.
std::string_view request_user_agent(const RequestHead& head);
inline std::string_view request_user_agent(std::string_view request) {
  return request_user_agent(read_request_head(request));
}
// True when that User-Agent is the Steam client's (CLIENT_AGENT_PREFIX).
bool is_client_request(const RequestHead& head);

}  // namespace probe
