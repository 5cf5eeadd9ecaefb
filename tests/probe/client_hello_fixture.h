// A ClientHello as a client sends it, for the tests of what reads one.
#pragma once

#include <string>

// With `name` in its server_name extension (none when empty) and one other
// extension before it.
inline std::string client_hello(const std::string& name) {
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  std::string ext = u16(0x000b) + u16(2) + std::string("\x01\x00", 2);  // ec_point_formats
  if (!name.empty()) {
    const std::string entry = std::string(1, '\0') + u16(name.size()) + name;
    const std::string list = u16(entry.size()) + entry;
    ext += u16(0) + u16(list.size()) + list;
  }
  std::string body = u16(0x0303) + std::string(32, 'r') + std::string(1, '\0') + u16(2) + u16(0x1301) +
                     std::string("\x01\x00", 2) + u16(ext.size()) + ext;
  std::string hs = std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

