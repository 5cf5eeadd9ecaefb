// How the program's start is set up: written once by the front end before
// the window exists, read by Start, the exit sequence and the page.
#pragma once

#include <cstdint>

#include "common/text.h"

// Where Start listens. The Windows program always uses port 80; the native
// front end may move it (its --port) so that a try-out needs no root.
struct StartSettings {
  int32_t port = 80;
  // Native: a hosts write or removal that failed makes the exit code
  // EXIT_HOSTS_FAILED, so scripts see it. Windows keeps 0 after Exit.
  bool hosts_failure_in_exit_code = false;
  // Where HTTPS attempts are counted after Start; 0: not at all.
  int32_t https_port = 443;
  // Off (the front end's --no-measure): no check, no race, no look-up, no
  // HTTPS count; the program makes no connection of its own. The hint says
  // how to turn it on again. The settings file's measure=off does the same.
  bool measure = true;
  Text measure_off_hint;
};
StartSettings& start_settings();

// Measuring is on: neither the front end (--no-measure) nor the settings
// file (measure=off) turned it off.
bool measure_now();
