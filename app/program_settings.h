// The settings a run goes by: read once at start from the settings file
// (Windows: tovrendi.ini beside the exe; natively /etc/tovrendi/tovrendi.conf
// or --config FILE), whose table then replaces the built-in one for the
// whole run. A refused file gives the built-in settings and says why.
#pragma once

#include <vector>

#include "app/settings_file.h"
#include "common/text.h"
#include "probe/provider_check.h"

struct SettingsInUse {
  ProgramSettings settings;  // what the run goes by
  Text file;                 // the file looked for
  bool from_file = false;    // the file's settings are in use
  SettingsRead refusal;      // why the file was refused (fault none: it was not)
  bool refused() const { return refusal.fault != SettingsFault::none; }
  // "built-in", or the path of the file in use: the page's and
  // /status.json's `table`.
  Text source() const { return from_file ? file : Text("built-in"); }
};

// Reads the file at `path` and takes its table into use (use_host_table).
// A missing file is no fault unless `must_exist` (a file the user named).
const SettingsInUse& load_settings(const Text& path, bool must_exist);
// What load_settings took; the built-in settings before it ran.
const SettingsInUse& settings_in_use();
bool settings_loaded();
// Tests start each case afresh: the built-in settings, nothing loaded.
void forget_settings();

// measure= of the settings in use: off turns off the program's own
// network use.
bool measuring_on();

// The hint for the targets whose DNS answer is that the name does not exist,
// naming the key to change and the file to change it in; empty when no
// target is such. One line, GBK.
Text stale_target_hint(const std::vector<probe::CheckResult>& results);
Text stale_target_hint(const std::vector<probe::CheckResult>& results, const Text& file);

// --- platform half (program_settings_win32.cpp / _posix.cpp) ---------------

// The file a run reads when nothing else is named: tovrendi.ini beside
// the exe; natively /etc/tovrendi/tovrendi.conf.
Text default_settings_path();
// The settings file as the hint and the box name it: "tovrendi.ini" on
// Windows, the path natively.
Text settings_file_shown_name();
// Start-up: reads the default file unless a front end loaded one already,
// and says so when it was refused (Windows: a box titled "Tips", before
// the window; natively a line on standard error).
void load_settings_at_start();
