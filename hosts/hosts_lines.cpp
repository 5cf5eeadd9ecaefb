#include "hosts/hosts_lines.h"

#include <cstring>

namespace {

// Next CR or LF at or after `from`, or `end`. memchr is vectorised; most
// files use only one of the two, so each is searched for once per hit.
struct BreakScanner {
  const char* end;
  const char* next_cr = nullptr;
  const char* next_lf = nullptr;

  const char* find(const char* from, char c) {
    const void* p = std::memchr(from, c, static_cast<size_t>(end - from));
    return p ? static_cast<const char*>(p) : end;
  }
  const char* next(const char* from) {
    if (!next_cr || next_cr < from) next_cr = find(from, '\r');
    if (!next_lf || next_lf < from) next_lf = find(from, '\n');
    return next_cr < next_lf ? next_cr : next_lf;
  }
};

// One pass over `bytes`: the normalised text goes to `out`, and, when
// `lines` is given, the offset and length of each non-empty line.
template <typename OnLine>
void normalise(std::string_view bytes, Text& out, OnLine on_line) {
  out.clear();
  // Room for a break added to every line of 8 bytes or more; pages not
  // written to cost nothing.
  out.reserve(bytes.size() + bytes.size() / 8 + 2);
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  BreakScanner scan{end};
  size_t line_start = 0;
  // No character has CR or LF as its second byte (text.h), so every one
  // found is a break, whatever high bytes stand before it.
  while (p < end) {
    const char* brk = scan.next(p);
    out.append(p, static_cast<size_t>(brk - p));
    if (brk == end) break;
    size_t line_end = out.size();
    if (line_end > line_start) on_line(line_start, line_end - line_start);
    out.append("\r\n", 2);
    line_start = out.size();
    p = brk + ((brk[0] == '\r' && brk + 1 < end && brk[1] == '\n') ? 2 : 1);
  }
  if (out.size() > line_start) on_line(line_start, out.size() - line_start);
}

}  // namespace

Text normalise_line_breaks(std::string_view bytes) {
  Text out;
  normalise(bytes, out, [](size_t, size_t) {});
  return out;
}

void HostsLineList::load(std::string_view bytes) {
  items_.clear();
  added_.clear();
  if (bytes.empty()) bytes = DEFAULT_HOSTS_TEXT;
  normalise(bytes, loaded_, [this](size_t offset, size_t length) {
    items_.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
  });
}

std::string_view HostsLineList::view(const Item& item) const {
  if (item.offset & ADDED) return std::string_view(added_).substr(item.offset & ~ADDED, item.length);
  return std::string_view(loaded_).substr(item.offset, item.length);
}

std::string_view HostsLineList::at(size_t index) const { return view(items_.at(index)); }

void HostsLineList::append(std::string_view line) {
  items_.push_back({static_cast<uint32_t>(added_.size()) | ADDED, static_cast<uint32_t>(line.size())});
  added_.append(line);
}

void HostsLineList::erase(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void HostsLineList::clear() {
  items_.clear();
  added_.clear();
}

void HostsLineList::release() {
  clear();
  Text().swap(loaded_);
  Text().swap(added_);
  std::vector<Item>().swap(items_);
}

std::vector<HostsLineList::Removed> HostsLineList::remove_host_lines(const std::vector<Text>& hosts,
                                                                   const std::vector<Text>& own_form_hosts) {
  std::vector<Removed> taken;
  if (items_.empty() || (hosts.empty() && own_form_hosts.empty())) return taken;

  // Only lines that contain one of the names can go. Searching the whole
  // loaded text once per name finds them at memmem speed; the exact rule
  // then runs on those few lines only. Loaded items come first and in text
  // order, and each starts on a character boundary (after a CR LF), so a
  // match found in the whole text is exactly a match in its line.
  std::vector<char> candidate(items_.size(), 0);
  size_t loaded_count = 0;
  while (loaded_count < items_.size() && !(items_[loaded_count].offset & ADDED)) ++loaded_count;
  for (size_t i = loaded_count; i < items_.size(); ++i) candidate[i] = 1;

  auto mark = [&](const Text& name) {
    size_t idx = 0;
    size_t from = 0;  // 0-based, always a line start or a line end
    while (idx < loaded_count) {
      int pos = text_find(loaded_, name, static_cast<int>(from) + 1);
      if (pos < 0) return;
      size_t hit = static_cast<size_t>(pos) - 1;
      while (idx < loaded_count && items_[idx].offset + items_[idx].length <= hit) ++idx;
      if (idx == loaded_count) return;
      const Item& it = items_[idx];
      if (hit < it.offset) {
        from = it.offset;  // the name spans a line break: no line holds it
        continue;
      }
      if (hit + name.size() <= it.offset + it.length) candidate[idx] = 1;
      from = it.offset + it.length;
      ++idx;
    }
  };
  // Each distinct name once: the two lists mostly name the same hosts.
  std::vector<const Text*> names;
  for (const auto* list : {&hosts, &own_form_hosts}) {
    for (const Text& h : *list) {
      bool seen = false;
      for (const Text* n : names) seen = seen || *n == h;
      if (!seen) names.push_back(&h);
    }
  }
  for (const Text* name : names) mark(*name);

  size_t kept = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    bool own = false;
    bool remove = false;
    if (candidate[i]) {
      std::string_view line = view(items_[i]);
      for (size_t k = 0; !own && k < own_form_hosts.size(); ++k) own = is_own_loopback_line(line, own_form_hosts[k]);
      for (size_t k = 0; !own && !remove && k < hosts.size(); ++k) remove = line_names_host(line, hosts[k]);
      if (remove) taken.push_back({kept, line});
    }
    if (!own && !remove) items_[kept++] = items_[i];
  }
  items_.resize(kept);
  return taken;
}

void HostsLineList::insert(const std::vector<Insertion>& at) {
  if (at.empty()) return;
  std::vector<Item> out;
  out.reserve(items_.size() + at.size());
  size_t next = 0;
  for (size_t i = 0; i <= items_.size(); ++i) {
    for (; next < at.size() && at[next].index <= i; ++next) {
      out.push_back({static_cast<uint32_t>(added_.size()) | ADDED, static_cast<uint32_t>(at[next].line.size())});
      added_.append(at[next].line);
    }
    if (i < items_.size()) out.push_back(items_[i]);
  }
  items_.swap(out);
}

std::vector<std::string_view> HostsLineList::join_pieces() const {
  static constexpr std::string_view CRLF = "\r\n";
  std::vector<std::string_view> pieces;
  // Lines that stood next to each other in the loaded text are still
  // followed there by their CR LF: such a run is one piece.
  size_t i = 0;
  while (i < items_.size()) {
    const Item& first = items_[i];
    if (first.offset & ADDED) {
      pieces.push_back(view(first));
      pieces.push_back(CRLF);
      ++i;
      continue;
    }
    size_t run_end = first.offset + first.length;
    size_t j = i + 1;
    while (j < items_.size() && !(items_[j].offset & ADDED) && items_[j].offset == run_end + 2) {
      run_end = items_[j].offset + items_[j].length;
      ++j;
    }
    if (run_end + 2 <= loaded_.size()) {
      pieces.push_back(std::string_view(loaded_).substr(first.offset, run_end + 2 - first.offset));
    } else {  // the last line had no break of its own
      pieces.push_back(std::string_view(loaded_).substr(first.offset, run_end - first.offset));
      pieces.push_back(CRLF);
    }
    i = j;
  }
  return pieces;
}

Text HostsLineList::join() const {
  Text out;
  for (std::string_view piece : join_pieces()) out.append(piece);
  return out;
}

bool line_names_host(std::string_view line, std::string_view host) {
  if (!text_contains(line, host)) return false;
  Text dotted;
  dotted.reserve(host.size() + 1);
  dotted.append(".").append(host);
  if (text_contains(line, dotted)) return false;
  dotted.assign(host).append(".");
  return !text_contains(line, dotted);
}

bool is_own_loopback_line(std::string_view line, std::string_view host) {
  if (line.size() < LOOPBACK_PREFIX.size() + host.size()) return false;
  if (line.substr(0, LOOPBACK_PREFIX.size()) != LOOPBACK_PREFIX) return false;
  if (line.substr(LOOPBACK_PREFIX.size(), host.size()) != host) return false;
  for (char c : line.substr(LOOPBACK_PREFIX.size() + host.size())) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

Text loopback_line(std::string_view host) {
  Text line;
  line.reserve(LOOPBACK_PREFIX.size() + host.size() + 2);
  line.append(LOOPBACK_PREFIX).append(host).append("\r\n");
  return line;
}
