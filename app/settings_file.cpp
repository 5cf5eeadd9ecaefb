#include "app/settings_file.h"

#include <array>

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr size_t SHOWN_VALUE = 64;  // what a message quotes of a value at most

bool name_byte(char c) {
  return ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '-';
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 bytes,
// at most 253 in all: what a resolver takes as a host name.
bool dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (name_byte(c) && ++label <= 63) {
    } else {
      return false;
    }
  }
  return label > 0;
}

// Keys as Windows' own settings files take them: in any case.
enum Key : int { KEY_S1 = HOST_COUNT, KEY_MEASURE, KEY_COUNT, KEY_NONE = -1 };

Text key_name(size_t index) {
  // Appended, not joined to a temporary: GCC 12 takes that for an overlap.
  Text name = "H";
  name += std::to_string(index + 1);
  return name;
}

int key_of(std::string_view key) {
  for (size_t i = 0; i < HOST_COUNT; ++i) {
    if (ascii_iequals(key, key_name(i))) return static_cast<int>(i);
  }
  if (ascii_iequals(key, "S1")) return KEY_S1;
  if (ascii_iequals(key, "measure")) return KEY_MEASURE;
  return KEY_NONE;
}

SettingsRead refused(SettingsFault fault, size_t line, std::string_view key = {}, std::string_view value = {},
                     Text detail = {}) {
  SettingsRead r;
  r.fault = fault;
  r.line = line;
  r.key = Text(key);
  r.value = Text(value);
  r.detail = std::move(detail);
  return r;
}

// The first fault of one line's bytes, before any of it is read as a
// setting: what a message quotes from the line is then plain ASCII.
SettingsFault byte_fault(std::string_view line) {
  for (unsigned char c : line) {
    if (c >= 0x80) return SettingsFault::not_ascii;
  }
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return SettingsFault::control_byte;
  }
  return SettingsFault::none;
}

// Names are kept in lower case: DNS takes them in any case, but the match
// in a request is byte for byte, and clients send them in lower case.
Text lower_name(std::string_view name) {
  Text out(name);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

Text shown(std::string_view value) {
  return value.size() <= SHOWN_VALUE ? Text(value) : Text(value.substr(0, SHOWN_VALUE)) + "...";
}

}  // namespace

SettingsRead parse_settings(std::string_view text) {
  if (text.size() > SETTINGS_FILE_LIMIT) return refused(SettingsFault::too_large, 0);
  // Notepad may put a byte order mark first when it saves as UTF-8.
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  ProgramSettings settings;
  std::array<size_t, KEY_COUNT> set_at{};  // the line that gave each key, 0: built in
  SettingsRead fault;
  size_t number = 0;
  while (!text.empty() && fault.fault == SettingsFault::none) {
    ++number;
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const SettingsFault f = byte_fault(line); f != SettingsFault::none) {
      fault = refused(f, number);
      break;
    }
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      fault = refused(SettingsFault::no_equals, number, shown(line));
      break;
    }
    const std::string_view key = trim_blanks(line.substr(0, eq));
    const std::string_view value = trim_blanks(line.substr(eq + 1));
    const int k = key_of(key);
    if (k == KEY_NONE) {
      fault = refused(SettingsFault::unknown_key, number, shown(key));
    } else if (set_at[static_cast<size_t>(k)] != 0) {
      fault = refused(SettingsFault::repeated_key, number, key);
    } else if (k < static_cast<int>(HOST_COUNT) && !dns_name(value)) {
      fault = refused(SettingsFault::bad_host, number, key, shown(value));
    } else if (k == KEY_S1 && (value.empty() || value.front() != '.' || !dns_name(value.substr(1)))) {
      fault = refused(SettingsFault::bad_suffix, number, key, shown(value));
    } else if (k == KEY_MEASURE && !ascii_iequals(value, "on") && !ascii_iequals(value, "off")) {
      fault = refused(SettingsFault::bad_measure, number, key, shown(value));
    } else {
      set_at[static_cast<size_t>(k)] = number;
      if (k < static_cast<int>(HOST_COUNT)) {
        settings.table.hosts[static_cast<size_t>(k)] = lower_name(value);
      } else if (k == KEY_S1) {
        settings.table.suffix = lower_name(value);
      } else {
        settings.measure = ascii_iequals(value, "on");
      }
    }
  }
  // Two hosts with one name: the line that gave the name second is the bad
  // one (a built-in name came first). Only lines before a fault count, so
  // the line told is the first bad one.
  for (size_t i = 0; i < HOST_COUNT; ++i) {
    for (size_t j = 0; j < HOST_COUNT; ++j) {
      if (i == j || set_at[i] == 0 || set_at[i] < set_at[j]) continue;
      if (settings.table.hosts[i] != settings.table.hosts[j]) continue;
      if (fault.fault == SettingsFault::none || set_at[i] < fault.line) {
        fault = refused(SettingsFault::same_host, set_at[i], key_name(i), settings.table.hosts[i], key_name(j));
      }
    }
  }
  if (fault.fault != SettingsFault::none) return fault;
  SettingsRead good;
  good.settings = std::move(settings);
  return good;
}

namespace {

Text why_zh(const SettingsRead& r) {
  switch (r.fault) {
    case SettingsFault::none: break;
    case SettingsFault::unreadable: return "无法读取 (" + r.detail + ")";
    case SettingsFault::too_large: return "文件超过 64 KiB";
    case SettingsFault::not_ascii: return "只能使用 ASCII 字符";
    case SettingsFault::control_byte: return "含有控制字符";
    case SettingsFault::no_equals: return "应为 键=值 的形式";
    case SettingsFault::unknown_key: return "未知的键 " + r.key;
    case SettingsFault::repeated_key: return r.key + " 重复出现";
    case SettingsFault::bad_host:
      return r.value + " 不是有效的域名 (字母、数字、- 和 ., 每段 1 到 63 个字符, 全长不超过 253)";
    case SettingsFault::bad_suffix: return "S1 应以 . 开头, 后接有效的域名";
    case SettingsFault::same_host: return r.key + " 与 " + r.detail + " 相同, 十个域名须各不相同";
    case SettingsFault::bad_measure: return "measure 只能是 on 或 off";
  }
  return Text();
}

Text why_en(const SettingsRead& r) {
  switch (r.fault) {
    case SettingsFault::none: break;
    case SettingsFault::unreadable: return "cannot be read (" + r.detail + ")";
    case SettingsFault::too_large: return "larger than 64 KiB";
    case SettingsFault::not_ascii: return "only ASCII characters may be used";
    case SettingsFault::control_byte: return "a control character";
    case SettingsFault::no_equals: return "expected KEY=VALUE";
    case SettingsFault::unknown_key: return "unknown key '" + r.key + "'";
    case SettingsFault::repeated_key: return "'" + r.key + "' is given twice";
    case SettingsFault::bad_host:
      return "'" + r.value + "' is not a valid host name (letters, digits, '-' and '.'; labels of 1 to 63, at most 253)";
    case SettingsFault::bad_suffix: return "S1 must be a dot followed by a valid host name";
    case SettingsFault::same_host: return r.key + " is the same as " + r.detail + ": the ten hosts must differ";
    case SettingsFault::bad_measure: return "measure is on or off";
  }
  return Text();
}

}  // namespace

Text settings_fault_text(const Text& file, const SettingsRead& read) {
  const Text where = read.line > 0 ? file + " 第 " + std::to_string(read.line) + " 行: " : file + ": ";
  return where + why_zh(read) + "\r\n本次使用内置的主机表, 文件中的设置均未采用";
}

Text settings_fault_text_en(const Text& file, const SettingsRead& read) {
  const Text where = read.line > 0 ? file + " line " + std::to_string(read.line) + ": " : file + ": ";
  return where + why_en(read) + "; using the built-in host table, nothing of the file";
}
