#include "app/console/console_settings.h"

#include "app/console/console_charset_posix.h"
#include "app/program_settings.h"
#include "common/text.h"

void load_console_settings(const std::string& config, const ServiceLog& log) {
  const bool named = !config.empty();
  const SettingsInUse& s = load_settings(named ? config : default_settings_path(), named);
  if (!s.refused()) return;
  const Text line = terminal_speaks_chinese() ? text_replace(settings_fault_text(s.file, s.refusal), "\r\n", ", ")
                                              : settings_fault_text_en(s.file, s.refusal);
  log.error("tovrendi: " + line);
}

void print_stale_target_hint(const std::vector<probe::CheckResult>& results, const ServiceLog& log) {
  const Text hint = stale_target_hint(results);
  if (!hint.empty()) log.error("tovrendi: " + hint);
}
