// The settings file a user may edit to mend a host name that stopped
// resolving: lines KEY=VALUE (LF or CR LF), '#' or ';' comment lines, ASCII
// only. Keys H1..H10 and S1 (each optional: a missing key keeps the built-in
// value) and measure=on|off. Pure text in, settings out: a file with any
// bad line gives nothing of itself, only the first bad line and why.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/host_table.h"
#include "common/text.h"

struct ProgramSettings {
  HostTable table = built_in_host_table();
  bool measure = true;  // the program's own network use (check, race, HTTPS count)
  bool operator==(const ProgramSettings&) const = default;
};

enum class SettingsFault {
  none,
  unreadable,    // the file could not be read (`detail`: the system's reason)
  too_large,     // more than SETTINGS_FILE_LIMIT bytes
  not_ascii,     // a byte of 0x80 or above
  control_byte,  // a control byte other than a tab, or a CR not before LF
  no_equals,     // a line that is neither blank, a comment nor KEY=VALUE
  unknown_key,
  repeated_key,
  bad_host,      // not a DNS name: letters, digits, '-', '.'; labels 1-63, at most 253
  bad_suffix,    // S1 must be a dot and then such a name
  same_host,     // two of H1..H10 the same (`detail`: the other key)
  bad_measure,   // measure is on or off
};

inline constexpr size_t SETTINGS_FILE_LIMIT = 64 * 1024;

struct SettingsRead {
  SettingsFault fault = SettingsFault::none;
  size_t line = 0;  // 1-based; 0 for the whole file
  Text key;         // as written in the line
  Text value;
  Text detail;
  ProgramSettings settings;  // the file's when fault is none, else the built-in ones
};

SettingsRead parse_settings(std::string_view text);

// What a refused file is told as, naming it `file`: Chinese (GBK) for the
// box and a Chinese terminal, English for the rest. One line each, saying
// that the built-in table is used instead.
Text settings_fault_text(const Text& file, const SettingsRead& read);
Text settings_fault_text_en(const Text& file, const SettingsRead& read);
