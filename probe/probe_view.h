// What the probe service's last check and race found: the service's own
// view, kept by it and copied out whole. The status page renders it and the
// front ends read it; neither keeps a race state of its own.
#pragma once

#include <vector>

#include "common/text.h"
#include "probe/chunk_race.h"
#include "probe/provider_check.h"

namespace probe {

enum class RaceState { waiting, running, done };

inline const char* race_state_name(RaceState s) {  // "waiting", "running", "done"
  switch (s) {
    case RaceState::waiting: return "waiting";
    case RaceState::running: return "running";
    case RaceState::done: break;
  }
  return "done";
}

struct ProbeView {
  std::vector<CheckResult> check;
  bool check_running = false;
  RaceState race_state = RaceState::waiting;
  Text race_path;
  std::vector<RaceResult> race;
  int fastest = -1;  // index into race
};

}  // namespace probe
