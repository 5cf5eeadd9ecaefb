#include "app/program_settings.h"

#include "app/provider_profiles.h"
#include "common/companion_file.h"
#include "common/file_io.h"
#include "hosts/hosts_files.h"

namespace {

SettingsInUse& in_use() {
  static SettingsInUse settings;
  return settings;
}
bool g_loaded = false;

// The hint's own words, the same on every front end.
const char* const STALE_HINT_HEAD = "目标主机已无解析，可在 ";
const char* const STALE_HINT_TAIL = " 中更换";

SettingsRead read_file(const Text& path, bool must_exist, bool& absent) {
  absent = false;
  if (!hosts_file_exists(path)) {
    const int error = last_file_error();
    absent = !must_exist;
    SettingsRead r;
    r.fault = SettingsFault::unreadable;
    r.detail = file_error_text(error);
    return r;
  }
  Bytes bytes;
  // One byte past the limit is enough to know it is too large.
  if (!read_whole_file(path, bytes, nullptr, SETTINGS_FILE_LIMIT + 1)) {
    uint64_t size = 0;
    SettingsRead r;
    const int error = last_file_error();
    r.fault = entry_size(path, size) && size > SETTINGS_FILE_LIMIT ? SettingsFault::too_large : SettingsFault::unreadable;
    r.detail = file_error_text(error);
    return r;
  }
  return parse_settings(bytes);
}

}  // namespace

const SettingsInUse& load_settings(const Text& path, bool must_exist) {
  SettingsInUse next;
  next.file = path;
  bool absent = false;
  SettingsRead read = read_file(path, must_exist, absent);
  if (read.fault == SettingsFault::none) {
    next.settings = read.settings;
    next.from_file = true;
  } else if (!absent) {
    next.refusal = std::move(read);
  }
  in_use() = std::move(next);
  use_host_table(in_use().settings.table);
  g_loaded = true;
  return in_use();
}

const SettingsInUse& settings_in_use() { return in_use(); }

bool settings_loaded() { return g_loaded; }

void forget_settings() {
  in_use() = SettingsInUse();
  use_host_table(built_in_host_table());
  g_loaded = false;
}

bool measuring_on() { return in_use().settings.measure; }

Text stale_target_hint(const std::vector<probe::CheckResult>& results, const Text& file) {
  Text named;
  for (const probe::CheckResult& r : results) {
    if (r.verdict != probe::Verdict::no_address) continue;
    const auto& hosts = host_table();
    for (size_t i = 0; i < HOST_COUNT; ++i) {
      if (hosts[i] != r.target) continue;
      named += named.empty() ? ": H" : ", H";
      named += std::to_string(i + 1);
      named += " " + r.target;
    }
  }
  return named.empty() ? Text() : STALE_HINT_HEAD + file + STALE_HINT_TAIL + named;
}

Text stale_target_hint(const std::vector<probe::CheckResult>& results) {
  return stale_target_hint(results, settings_file_shown_name());
}
