#include "app/start_settings.h"

#include "app/program_settings.h"

StartSettings& start_settings() {
  static StartSettings settings;
  return settings;
}

bool measure_now() { return start_settings().measure && measuring_on(); }
