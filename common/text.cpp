#include "common/text.h"

#include <algorithm>
#include <cstring>

bool is_char_boundary(std::string_view text, size_t origin, size_t pos) {
  size_t high = 0;
  size_t at = pos;
  while (at > origin && static_cast<unsigned char>(text[at - 1]) >= 0x80) {
    --at;
    ++high;
  }
  if (high % 2 == 0) return true;
  // An odd run ends in a lead byte only when the byte at `pos` can be a
  // second byte; below 0x40 (CR, LF, digits, '.') it never is, so the high
  // byte stands alone and `pos` starts a character.
  return pos >= text.size() || static_cast<unsigned char>(text[pos]) < 0x40;
}

namespace {

// glibc's memmem is a vectorised two-way search; mingw has none, and the
// Windows build is not where speed is measured. memmem first builds a
// table for the needle, which costs more than a whole search of a few
// hundred bytes: the request markers ("GET ", " HTTP/1.1") sit in a
// request's first bytes, so those are searched plainly first.
const char* find_bytes(const char* hay, size_t hay_len, std::string_view needle) {
  constexpr size_t NEAR = 256;  // starts searched before memmem takes over
  const size_t near = std::min(hay_len, NEAR + needle.size() - 1);
  const size_t pos = std::string_view(hay, near).find(needle);
  if (pos != std::string_view::npos) return hay + pos;
  if (near == hay_len) return nullptr;
#if defined(__GLIBC__)
  return static_cast<const char*>(memmem(hay + NEAR, hay_len - NEAR, needle.data(), needle.size()));
#else
  const size_t far = std::string_view(hay + NEAR, hay_len - NEAR).find(needle);
  return far == std::string_view::npos ? nullptr : hay + NEAR + far;
#endif
}

// 0-based offset of the first boundary-aligned match at or after `from`
// (itself a boundary), or npos. memmem finds candidates fast; a candidate
// that starts on a second byte is skipped by one byte and searched again.
size_t find_aligned(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty() || from > text.size()) return std::string_view::npos;
  size_t origin = from;
  size_t at = from;
  while (at + needle.size() <= text.size()) {
    const char* hit = find_bytes(text.data() + at, text.size() - at, needle);
    if (!hit) return std::string_view::npos;
    size_t pos = hit - text.data();
    if (is_char_boundary(text, origin, pos)) return pos;
    // pos is a second byte, so pos + 1 is a boundary: search on from there.
    origin = pos + 1;
    at = pos + 1;
  }
  return std::string_view::npos;
}

}  // namespace

int text_find(std::string_view text, std::string_view needle, int start) {
  if (start < 1) start = 1;
  size_t pos = find_aligned(text, needle, static_cast<size_t>(start) - 1);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos) + 1;
}

bool text_contains(std::string_view text, std::string_view needle) {
  return find_aligned(text, needle, 0) != std::string_view::npos;
}

Text text_replace(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return Text(text);
  Text out;
  out.reserve(text.size());
  size_t at = 0;
  for (;;) {
    size_t pos = find_aligned(text, from, at);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(at, pos - at));
    out.append(to);
    at = pos + from.size();
  }
  out.append(text.substr(at));
  return out;
}

Text text_mid(std::string_view text, int start, int count) {
  if (start < 1 || count <= 0 || static_cast<size_t>(start) > text.size()) return Text();
  return Text(text.substr(static_cast<size_t>(start) - 1, static_cast<size_t>(count)));
}

std::vector<Text> text_split_crlf(std::string_view text) {
  std::vector<Text> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t pos = find_aligned(text, "\r\n", at);
    if (pos == std::string_view::npos) {
      pieces.emplace_back(text.substr(at));
      break;
    }
    pieces.emplace_back(text.substr(at, pos - at));
    at = pos + 2;
  }
  return pieces;
}

Text bytes_to_text(std::string_view bytes) {
  size_t nul = bytes.find('\0');
  return Text(nul == std::string_view::npos ? bytes : bytes.substr(0, nul));
}

Text int_to_text(int64_t value) {
  return std::to_string(value);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
