// Finds any of a fixed set of names in a text in one pass. One search per
// name reads the text once per name; this reads it once for all, and
// mostly not every byte: a window as long as the shortest name moves on by
// as much as the pair of bytes at its end allows (a Horspool search over
// many names at once). Built once per set of names; searches only read it,
// so threads share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/text.h"

class NameFinder {
 public:
  NameFinder() = default;
  // Empty names are left out: "contains nothing" must not match every text.
  explicit NameFinder(const std::vector<Text>& names);

  // The names searched for (without the empty ones), in the given order.
  const std::vector<Text>& names() const { return names_; }

  // Calls found(index, pos) for the occurrences of the names at or after
  // `from` (0-based), byte for byte, whatever the character boundaries, by
  // ascending pos, and names at one pos in their order. `found` returns
  // the least pos it still wants: pos or less for every occurrence after
  // this one, more to skip ahead, npos to stop.
  template <class Found>
  void each(std::string_view text, size_t from, Found&& found) const;

  // Whether any name is in `text` starting on a character boundary: the
  // same as text_contains for each name, in one pass.
  bool contains_any(std::string_view text) const;

 private:
  static constexpr size_t PAIRS = 4096;
  static size_t pair(unsigned char a, unsigned char b) { return ((size_t{a} << 4) ^ b) & (PAIRS - 1); }

  std::vector<Text> names_;
  size_t window_ = 0;                 // the shortest name's length, at most 255
  std::vector<uint8_t> shift_;        // per pair of bytes: how far a window ending in it may move
  std::vector<uint32_t> ends_first_;  // per pair: where its names start in ends_
  std::vector<uint32_t> ends_;        // the names whose window ends in each pair
};

template <class Found>
void NameFinder::each(std::string_view text, size_t from, Found&& found) const {
  const size_t n = text.size();
  const size_t m = window_;
  if (names_.empty() || from > n || n - from < m) return;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  // A window of one byte has no pair to look at: every name is tried at
  // every position.
  if (m == 1) {
    for (size_t pos = from; pos < n;) {
      size_t want = pos + 1;
      for (size_t k = 0; k < names_.size(); ++k) {
        const Text& name = names_[k];
        if (name.size() > n - pos || std::memcmp(t + pos, name.data(), name.size()) != 0) continue;
        want = found(k, pos);
        if (want == std::string_view::npos) return;
        if (want > pos) break;
      }
      pos = want > pos ? want : pos + 1;
    }
    return;
  }
  size_t end = from + m - 1;  // the window's last byte
  while (end < n) {
    // Each step waits for the bytes it looks at: a large text comes from
    // memory, so it is fetched ahead (a hint, harmless past the end).
    __builtin_prefetch(t + end + 1024);
    const size_t p = pair(t[end - 1], t[end]);
    if (const size_t s = shift_[p]) {
      end += s;
      continue;
    }
    const size_t pos = end + 1 - m;
    size_t want = pos + 1;
    for (uint32_t e = ends_first_[p]; e < ends_first_[p + 1]; ++e) {
      const size_t k = ends_[e];
      const Text& name = names_[k];
      if (name.size() > n - pos || std::memcmp(t + pos, name.data(), name.size()) != 0) continue;
      want = found(k, pos);
      if (want == std::string_view::npos) return;
      if (want > pos) break;
      want = pos + 1;
    }
    if (want > n) return;
    end = want + m - 1 > end + 1 ? want + m - 1 : end + 1;
  }
}
