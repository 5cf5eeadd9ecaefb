#include "hosts/hosts_memory.h"

#include <algorithm>
#include <cstring>

size_t remove_own_lines(HostsLineList& lines, const std::vector<Text>& own_hosts) {
  // The empty lines that go with them are not lines of their own.
  size_t removed = 0;
  lines.remove_host_lines({}, own_hosts, &removed);
  return removed;
}

bool has_own_lines(const HostsLineList& lines, const std::vector<Text>& own_hosts) {
  for (size_t i = 0; i < lines.count(); ++i) {
    std::string_view line = lines.at(i);
    if (line.substr(0, LOOPBACK_PREFIX.size()) != LOOPBACK_PREFIX) continue;
    for (const Text& h : own_hosts) {
      if (is_own_loopback_line(line, h)) return true;
    }
  }
  return false;
}

namespace {

// Counts how often each of a few texts (the anchors) occurs among all the
// lines of a file, in one pass: every line is hashed once, a word at a
// time, and looked up in an open table a few times as large as the
// anchors, so nearly every line finds an empty slot at once. (A standard
// map cost a fifth of a large rewrite here, most of it in its bucket
// arithmetic.)
class AnchorCounts {
 public:
  explicit AnchorCounts(const std::vector<std::string_view>& anchors) {
    size_t size = 16;
    while (size < 4 * anchors.size()) size *= 2;
    slots_.assign(size, Slot{});
    for (std::string_view a : anchors) {
      const size_t i = find(a, hash(a));
      if (!slots_[i].used) slots_[i] = Slot{hash(a), a, 0, true};
    }
  }
  // Counts `line` if it is an anchor: its count so far, or 0 when it is
  // none; `which` gets the anchor's place in the table.
  uint32_t count(std::string_view line, size_t* which = nullptr) {
    const size_t i = find(line, hash(line));
    if (which) *which = i;
    return slots_[i].used ? ++slots_[i].seen : 0;
  }
  // The place of an anchor's text in the table (as count() gives it), for
  // results kept per anchor; slots() places in all.
  size_t place_of(std::string_view anchor) const { return find(anchor, hash(anchor)); }
  size_t slots() const { return slots_.size(); }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view key;
    uint32_t seen = 0;
    bool used = false;
  };
  // Two lanes of words, so the multiplies overlap; the tail is the last
  // word read again (overlapping), not copied byte by byte.
  static uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static uint64_t mix(uint64_t x) {
    x *= 0xFF51AFD7ED558CCDull;
    return x ^ (x >> 32);
  }
  static uint64_t hash(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t a = n * 0x9E3779B97F4A7C15ull;
    uint64_t b = 0xC4CEB9FE1A85EC53ull;
    if (n >= 8) {
      size_t i = 0;
      for (; i + 16 <= n; i += 16) {
        a = mix(a ^ word(p + i));
        b = mix(b ^ word(p + i + 8));
      }
      if (i + 8 <= n) a = mix(a ^ word(p + i));
      b = mix(b ^ word(p + n - 8));
    } else if (n > 0) {
      uint64_t w = 0;
      for (size_t i = 0; i < n; ++i) w = (w << 8) | static_cast<unsigned char>(p[i]);
      a = mix(a ^ w);
    }
    return mix(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
  // The slot holding `s`, or the free one where it would go.
  size_t find(std::string_view s, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used || (slot.hash == h && slot.key == s)) return i;
    }
  }
  std::vector<Slot> slots_;
};

}  // namespace

std::vector<RememberedLine> remember_removed(const HostsLineList& lines,
                                             const std::vector<HostsLineList::Removed>& removed) {
  std::vector<RememberedLine> out;
  if (removed.empty()) return out;
  // Each removed line's anchor: the nearest non-empty kept line before it.
  std::vector<long> anchor_of(removed.size(), -1);
  std::vector<uint32_t> gap_of(removed.size(), 0);
  std::vector<std::string_view> anchors;
  for (size_t k = 0; k < removed.size(); ++k) {
    long i = static_cast<long>(removed[k].kept_before) - 1;
    uint32_t gap = 0;
    while (i >= 0 && lines.at(static_cast<size_t>(i)).empty()) {
      --i;
      ++gap;
    }
    anchor_of[k] = i;
    gap_of[k] = gap;
    if (i >= 0) anchors.push_back(lines.at(static_cast<size_t>(i)));
  }
  // Which of the kept lines with its text each anchor is, in one pass that
  // counts only the texts of anchors; anchors come in line order, so the
  // pass ends at the last one.
  std::vector<uint32_t> occurrence_of(removed.size(), 0);
  if (!anchors.empty()) {
    AnchorCounts counts(anchors);
    size_t k = 0;
    const size_t n = lines.count();
    for (size_t i = 0; i < n && k < removed.size(); ++i) {
      // The lines are read far apart in time from their load: fetch ahead.
      if (i + 16 < n) __builtin_prefetch(lines.at(i + 16).data());
      const uint32_t seen = counts.count(lines.at(i));
      while (k < removed.size() && anchor_of[k] < static_cast<long>(i)) ++k;
      for (; k < removed.size() && anchor_of[k] == static_cast<long>(i); ++k) occurrence_of[k] = seen;
    }
  }
  out.reserve(removed.size());
  for (size_t k = 0; k < removed.size(); ++k) {
    RememberedLine line;
    if (anchor_of[k] >= 0) {
      line.anchor = Text(lines.at(static_cast<size_t>(anchor_of[k])));
      line.occurrence = occurrence_of[k];
    }
    line.gap = gap_of[k];
    line.line = Text(removed[k].line).append(removed[k].brk);
    out.push_back(std::move(line));
  }
  return out;
}

void take_back_given_break(HostsLineList& lines, std::string_view unbroken_last) {
  if (unbroken_last.empty() || lines.count() == 0) return;
  const size_t last = lines.count() - 1;
  if (lines.at(last) == unbroken_last && !lines.break_at(last).empty()) lines.drop_last_break();
}

namespace {

// A remembered line's bytes, split into its text and its own break.
std::pair<std::string_view, std::string_view> text_and_break(std::string_view bytes) {
  size_t n = 0;
  if (bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") {
    n = 2;
  } else if (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) {
    n = 1;
  }
  return {bytes.substr(0, bytes.size() - n), bytes.substr(bytes.size() - n)};
}

}  // namespace

size_t put_back_lines(HostsLineList& lines, const std::vector<RememberedLine>& remembered) {
  // Runs of lines that share a place go back together, in their order.
  struct Group {
    const RememberedLine* first;
    size_t count;
  };
  std::vector<Group> groups;
  for (const RememberedLine& r : remembered) {
    const RememberedLine* g = groups.empty() ? nullptr : groups.back().first;
    if (g && g->anchor == r.anchor && g->occurrence == r.occurrence && g->gap == r.gap) {
      ++groups.back().count;
    } else {
      groups.push_back({&r, 1});
    }
  }
  if (groups.empty()) return 0;

  // One pass finds every anchor: where each anchor text occurs.
  std::vector<std::string_view> anchors;
  for (const Group& g : groups) {
    if (g.first->occurrence > 0) anchors.push_back(g.first->anchor);
  }
  AnchorCounts counts(anchors);
  std::vector<std::vector<long>> found(counts.slots());
  for (size_t i = 0; i < lines.count() && !anchors.empty(); ++i) {
    size_t which = 0;
    if (counts.count(lines.at(i), &which)) found[which].push_back(static_cast<long>(i));
  }

  std::vector<HostsLineList::Insertion> at;
  size_t after_previous = 0;  // where the group before this one went
  for (Group& g : groups) {
    size_t index = after_previous;
    bool placed = g.first->occurrence == 0;
    if (placed) {
      index = 0;
    } else {
      const std::vector<long>& where = found[counts.place_of(g.first->anchor)];
      if (where.size() >= g.first->occurrence) {
        index = static_cast<size_t>(where[g.first->occurrence - 1]) + 1;
        placed = true;
      }
    }
    // Past the empty lines that stood between the anchor and the line.
    for (uint32_t k = 0; placed && k < g.first->gap && index < lines.count() && lines.at(index).empty(); ++k) ++index;
    after_previous = index;
    // Already back where it belongs: nothing to add.
    bool present = index + g.count <= lines.count();
    for (size_t k = 0; present && k < g.count; ++k) {
      present = lines.at(index + k) == text_and_break(g.first[k].line).first;
    }
    if (present) {
      after_previous = index + g.count;
      continue;
    }
    for (size_t k = 0; k < g.count; ++k) {
      const auto [text, brk] = text_and_break(g.first[k].line);
      at.push_back({index, text, brk});
    }
  }
  std::stable_sort(at.begin(), at.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  lines.insert(at);
  return at.size();
}
