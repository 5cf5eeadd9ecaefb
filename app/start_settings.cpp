#include "app/start_settings.h"

StartSettings& start_settings() {
  static StartSettings settings;
  return settings;
}
