#include <cstdio>

#include "app/program_settings.h"

Text default_settings_path() { return "/etc/tovrendi/tovrendi.conf"; }

Text settings_file_shown_name() { return settings_in_use().file.empty() ? default_settings_path() : settings_in_use().file; }

void load_settings_at_start() {
  if (settings_loaded()) return;
  const SettingsInUse& s = load_settings(default_settings_path(), false);
  if (s.refused()) std::fprintf(stderr, "tovrendi: %s\n", settings_fault_text_en(s.file, s.refusal).c_str());
}
