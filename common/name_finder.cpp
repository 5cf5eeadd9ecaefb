#include "common/name_finder.h"

#include <algorithm>

NameFinder::NameFinder(const std::vector<Text>& names) {
  for (const Text& name : names) {
    if (!name.empty()) names_.push_back(name);
  }
  if (names_.empty()) return;
  window_ = 255;
  for (const Text& name : names_) window_ = std::min(window_, name.size());
  if (window_ == 1) return;

  // A window whose last pair is the pair at j (its second byte) in some
  // name's first `window_` bytes may hold that name once it moves by
  // window_ - 1 - j; a pair in no name lets it move by all but one byte.
  const size_t m = window_;
  shift_.assign(PAIRS, static_cast<uint8_t>(m - 1));
  std::vector<std::vector<uint32_t>> ends(PAIRS);
  for (size_t k = 0; k < names_.size(); ++k) {
    const auto* b = reinterpret_cast<const unsigned char*>(names_[k].data());
    for (size_t j = 1; j < m; ++j) {
      uint8_t& s = shift_[pair(b[j - 1], b[j])];
      s = std::min(s, static_cast<uint8_t>(m - 1 - j));
    }
    ends[pair(b[m - 2], b[m - 1])].push_back(static_cast<uint32_t>(k));
  }
  ends_first_.assign(PAIRS + 1, 0);
  for (size_t p = 0; p < PAIRS; ++p) {
    ends_first_[p] = static_cast<uint32_t>(ends_.size());
    ends_.insert(ends_.end(), ends[p].begin(), ends[p].end());
  }
  ends_first_[PAIRS] = static_cast<uint32_t>(ends_.size());
}

bool NameFinder::contains_any(std::string_view text) const {
  // A name's first occurrence is where text_contains looks first; after a
  // byte below 0x80 (or at the start) it begins a character. After a high
  // byte the exact search for that name decides, once.
  bool any = false;
  std::vector<bool> decided;
  each(text, 0, [&](size_t k, size_t pos) -> size_t {
    if (pos == 0 || static_cast<unsigned char>(text[pos - 1]) < 0x80) {
      any = true;
      return std::string_view::npos;
    }
    if (decided.empty()) decided.assign(names_.size(), false);
    if (!decided[k]) {
      decided[k] = true;
      if (text_contains(text, names_[k])) {
        any = true;
        return std::string_view::npos;
      }
    }
    return pos;
  });
  return any;
}
