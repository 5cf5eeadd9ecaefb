#include "hosts/hosts_state.h"

#include <algorithm>
#include <cstring>

namespace {

// Version 3 names the hosts of the lines Start wrote; version 2 keeps each
// line's own break and the empty lines before it; both older versions
// (version 1: every line in CR LF, no gaps) are still read.
constexpr std::string_view MAGIC = "tovrendi hosts state 3\n";
constexpr std::string_view MAGIC_2 = "tovrendi hosts state 2\n";
constexpr std::string_view MAGIC_1 = "tovrendi hosts state 1\n";
constexpr std::string_view END = "end\n";

// Fields are separated by blanks and records by LF, so those bytes, the
// escape byte and every other control byte travel as %XX.
void put_escaped(Bytes& out, std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool take_escaped(std::string_view field, Text& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return false;
    int hi = hex_value(field[i + 1]), lo = hex_value(field[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::vector<std::string_view> split_blanks(std::string_view record) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at <= record.size()) {
    size_t blank = record.find(' ', at);
    if (blank == std::string_view::npos) blank = record.size();
    fields.push_back(record.substr(at, blank - at));
    at = blank + 1;
  }
  return fields;
}

bool take_number(std::string_view field, uint32_t& value) {
  if (field.empty() || field.size() > 9) return false;
  value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

}  // namespace

Bytes encode_hosts_state(const HostsState& state) {
  Bytes out(MAGIC);
  out += "path ";
  put_escaped(out, state.hosts_path);
  out += state.dirty ? "\ndirty 1\n" : "\ndirty 0\n";
  for (const RememberedLine& r : state.remembered) {
    out += "line " + std::to_string(r.occurrence) + " " + std::to_string(r.gap) + " ";
    put_escaped(out, r.anchor);
    out += ' ';
    put_escaped(out, r.line);
    out += '\n';
  }
  if (!state.unbroken_last.empty()) {
    out += "unbroken ";
    put_escaped(out, state.unbroken_last);
    out += '\n';
  }
  for (const Text& host : state.own_hosts) {
    out += "own ";
    put_escaped(out, host);
    out += '\n';
  }
  if (!state.before_marker.empty()) {
    out += "switching ";
    put_escaped(out, state.before_marker);
    out += '\n';
    for (const RememberedLine& r : state.before.remembered) {
      out += "before-line " + std::to_string(r.occurrence) + " " + std::to_string(r.gap) + " ";
      put_escaped(out, r.anchor);
      out += ' ';
      put_escaped(out, r.line);
      out += '\n';
    }
    if (!state.before.unbroken_last.empty()) {
      out += "before-unbroken ";
      put_escaped(out, state.before.unbroken_last);
      out += '\n';
    }
  }
  out += END;
  return out;
}

bool decode_hosts_state(std::string_view bytes, HostsState& state) {
  const bool v1 = bytes.substr(0, MAGIC_1.size()) == MAGIC_1;
  const bool v2 = bytes.substr(0, MAGIC_2.size()) == MAGIC_2;
  if (!v1 && !v2 && bytes.substr(0, MAGIC.size()) != MAGIC) return false;
  if (bytes.size() < MAGIC.size() + END.size() || bytes.substr(bytes.size() - END.size()) != END) return false;
  HostsState s;
  std::string_view body = bytes.substr(MAGIC.size(), bytes.size() - MAGIC.size() - END.size());
  bool have_path = false, have_dirty = false;
  while (!body.empty()) {
    size_t lf = body.find('\n');
    if (lf == std::string_view::npos) return false;
    std::vector<std::string_view> f = split_blanks(body.substr(0, lf));
    body.remove_prefix(lf + 1);
    if (f[0] == "path" && f.size() == 2 && !have_path) {
      if (!take_escaped(f[1], s.hosts_path)) return false;
      have_path = true;
    } else if (f[0] == "dirty" && f.size() == 2 && (f[1] == "0" || f[1] == "1") && !have_dirty) {
      s.dirty = f[1] == "1";
      have_dirty = true;
    } else if (f[0] == "line" && f.size() == (v1 ? 4u : 5u)) {
      RememberedLine r;
      const size_t at = v1 ? 2 : 3;
      if (!take_number(f[1], r.occurrence) || (!v1 && !take_number(f[2], r.gap)) || !take_escaped(f[at], r.anchor) ||
          !take_escaped(f[at + 1], r.line)) {
        return false;
      }
      if ((r.occurrence == 0) != r.anchor.empty()) return false;
      if (v1) r.line += "\r\n";  // version 1 wrote every line in CR LF
      s.remembered.push_back(std::move(r));
    } else if (f[0] == "unbroken" && f.size() == 2 && !v1 && s.unbroken_last.empty()) {
      if (!take_escaped(f[1], s.unbroken_last) || s.unbroken_last.empty()) return false;
    } else if (f[0] == "own" && f.size() == 2 && !v1 && !v2) {
      Text host;
      if (!take_escaped(f[1], host) || host.empty()) return false;
      s.own_hosts.push_back(std::move(host));
    } else if (f[0] == "switching" && f.size() == 2 && !v1 && !v2 && s.before_marker.empty()) {
      if (!take_escaped(f[1], s.before_marker) || s.before_marker.empty()) return false;
    } else if (f[0] == "before-line" && f.size() == 5 && !s.before_marker.empty()) {
      RememberedLine r;
      if (!take_number(f[1], r.occurrence) || !take_number(f[2], r.gap) || !take_escaped(f[3], r.anchor) ||
          !take_escaped(f[4], r.line)) {
        return false;
      }
      if ((r.occurrence == 0) != r.anchor.empty()) return false;
      s.before.remembered.push_back(std::move(r));
    } else if (f[0] == "before-unbroken" && f.size() == 2 && !s.before_marker.empty() &&
               s.before.unbroken_last.empty()) {
      if (!take_escaped(f[1], s.before.unbroken_last) || s.before.unbroken_last.empty()) return false;
    } else {
      return false;
    }
  }
  if (!have_path || !have_dirty) return false;
  state = std::move(s);
  return true;
}
