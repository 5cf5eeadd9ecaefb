#include "hosts/hosts_lines.h"

#include <cstring>

#include "common/name_finder.h"

namespace {

constexpr uint8_t BREAK_NONE = 0, BREAK_LF = 1, BREAK_CR = 2, BREAK_CRLF = 3;

constexpr std::string_view BREAKS[] = {"", "\n", "\r", "\r\n"};

uint8_t break_code(std::string_view brk) {
  if (brk == "\r\n") return BREAK_CRLF;
  if (brk == "\n") return BREAK_LF;
  if (brk == "\r") return BREAK_CR;
  return BREAK_NONE;
}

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

}  // namespace

void HostsLineList::load(std::string_view bytes) {
  loaded_.assign(bytes.empty() ? DEFAULT_HOSTS_TEXT : bytes);
  index_loaded();
}

void HostsLineList::load_owned(Bytes&& bytes) {
  if (bytes.empty()) {
    loaded_.assign(DEFAULT_HOSTS_TEXT);
  } else {
    loaded_.swap(bytes);
  }
  index_loaded();
}

void HostsLineList::index_loaded() {
  items_.clear();
  added_.clear();
  const char* begin = loaded_.data();
  const char* p = begin;
  const char* end = p + loaded_.size();
  // Most lines are short: room for one item per 24 bytes saves the regrowths.
  items_.reserve(loaded_.size() / 24 + 1);
  BreakScanner scan{end};
  file_break_ = NATIVE_LINE_BREAK;
  bool break_found = false;
  // No character has CR or LF as its second byte (text.h), so every one
  // found is a break, whatever high bytes stand before it.
  while (p < end) {
    const char* brk = scan.next(p);
    uint8_t code = BREAK_NONE;
    size_t brk_len = 0;
    if (brk < end) {
      if (brk[0] == '\n') {
        code = BREAK_LF;
        brk_len = 1;
      } else if (brk + 1 < end && brk[1] == '\n') {
        code = BREAK_CRLF;
        brk_len = 2;
      } else {
        code = BREAK_CR;
        brk_len = 1;
      }
      if (!break_found && code != BREAK_CR) {
        break_found = true;
        file_break_ = BREAKS[code];
      }
    }
    items_.push_back({static_cast<uint32_t>(p - begin), static_cast<uint32_t>(brk - p), code});
    p = brk + brk_len;
  }
}

// A loaded line's break is the bytes right after it, so a run of untouched
// lines stays one contiguous run of the loaded text.
std::string_view HostsLineList::break_of(const Item& item) const {
  if (item.brk == BREAK_NONE || (item.offset & ADDED)) return BREAKS[item.brk];
  return std::string_view(loaded_).substr(item.offset + item.length, BREAKS[item.brk].size());
}

std::string_view HostsLineList::break_at(size_t index) const { return break_of(items_.at(index)); }

uint32_t HostsLineList::add_text(std::string_view text) {
  const uint32_t offset = static_cast<uint32_t>(added_.size()) | ADDED;
  added_.append(text);
  return offset;
}

void HostsLineList::append(std::string_view line) {
  const uint32_t offset = add_text(line);
  items_.push_back({offset, static_cast<uint32_t>(line.size()), break_code(file_break_)});
}

void HostsLineList::erase(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void HostsLineList::drop_last_break() {
  if (!items_.empty()) items_.back().brk = BREAK_NONE;
}

void HostsLineList::take_file_break_again() {
  file_break_ = NATIVE_LINE_BREAK;
  for (const Item& item : items_) {
    if (item.brk == BREAK_LF || item.brk == BREAK_CRLF) {
      file_break_ = BREAKS[item.brk];
      return;
    }
  }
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
                                                                   const std::vector<Text>& own_form_hosts,
                                                                   size_t* non_empty_removed) {
  std::vector<Removed> taken;
  if (non_empty_removed) *non_empty_removed = 0;
  if (items_.empty() || (hosts.empty() && own_form_hosts.empty())) return taken;

  // Only lines that contain one of the names can go. One pass over the
  // loaded text finds them for all names at once; the exact rule then runs
  // on those few lines only. Loaded items come first and in text order, so
  // the occurrences, which come by ascending position, walk the items
  // once. A name found across a break or on a second byte only makes its
  // line a candidate: the exact rule decides.
  std::vector<char> candidate(items_.size(), 0);
  size_t loaded_count = 0;
  while (loaded_count < items_.size() && !(items_[loaded_count].offset & ADDED)) ++loaded_count;
  for (size_t i = loaded_count; i < items_.size(); ++i) candidate[i] = 1;

  std::vector<Text> names(hosts.begin(), hosts.end());
  names.insert(names.end(), own_form_hosts.begin(), own_form_hosts.end());
  size_t idx = 0;
  NameFinder(names).each(loaded_, 0, [&](size_t k, size_t hit) -> size_t {
    while (idx < loaded_count && items_[idx].offset + items_[idx].length <= hit) ++idx;
    if (idx == loaded_count) return std::string_view::npos;
    const Item& it = items_[idx];
    if (hit < it.offset) return it.offset;  // starts in a break: this line may still hold one
    if (hit + names[k].size() > it.offset + it.length) return hit;  // runs past the line: a later one may fit
    candidate[idx] = 1;
    return it.offset + it.length;  // this line is a candidate: on to the next
  });

  size_t kept = 0;
  bool after_own = false;
  for (size_t i = 0; i < items_.size(); ++i) {
    bool own = false;
    bool remove = false;
    if (candidate[i]) {
      std::string_view line = view(items_[i]);
      for (size_t k = 0; !own && k < own_form_hosts.size(); ++k) own = is_own_loopback_line(line, own_form_hosts[k]);
      for (size_t k = 0; !own && !remove && k < hosts.size(); ++k) remove = line_names_host(line, hosts[k]);
      if (remove) taken.push_back({kept, line, break_of(items_[i])});
    }
    // The empty line the program wrote after its own goes with it.
    const bool own_gap = after_own && items_[i].length == 0;
    after_own = own;
    if (!own && !remove && !own_gap) {
      items_[kept++] = items_[i];
    } else if (non_empty_removed && items_[i].length != 0) {
      ++*non_empty_removed;
    }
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
      const uint32_t offset = add_text(at[next].line);
      out.push_back({offset, static_cast<uint32_t>(at[next].line.size()), break_code(at[next].brk)});
    }
    if (i < items_.size()) out.push_back(items_[i]);
  }
  items_.swap(out);
}

std::vector<std::string_view> HostsLineList::join_pieces() const {
  std::vector<std::string_view> pieces;
  // Bytes that stand next to each other in memory (untouched runs of the
  // loaded text) become one piece.
  auto add = [&pieces](std::string_view piece) {
    if (piece.empty()) return;
    if (!pieces.empty() && pieces.back().data() + pieces.back().size() == piece.data()) {
      pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + piece.size());
    } else {
      pieces.push_back(piece);
    }
  };
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    add(view(item));
    if (item.brk != BREAK_NONE) {
      add(break_of(item));
    } else if (i + 1 < items_.size()) {
      add(file_break_);  // a line that had none runs into the next one otherwise
    }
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
  line.reserve(LOOPBACK_PREFIX.size() + host.size());
  line.append(LOOPBACK_PREFIX).append(host);
  return line;
}
