// The pure text work of the hosts editor: normalising line breaks, the line
// list, the removal rule, the loopback lines and the joined output. No file
// system here; hosts_files.h is the platform side.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"

// A newly created hosts file, and what an empty one is read as.
inline constexpr std::string_view DEFAULT_HOSTS_TEXT = "127.0.0.1 localhost";
// The program's own entries: this + host + CR LF.
inline constexpr std::string_view LOOPBACK_PREFIX = "127.0.0.249 ";

// Every line break (CR LF, a lone LF, a lone CR) becomes CR LF. No two-byte
// character ends in CR or LF (text.h), so a break after a high byte, as in
// a UTF-8 comment, is a break too. Every other byte, NUL and Ctrl-Z
// included, is kept.
Text normalise_line_breaks(std::string_view bytes);

// The ordered line list. Loaded lines are views into the loaded text, so a
// file of half a million lines costs no allocation per line; appended lines
// live in a small arena of their own. An item's text is exactly what was
// stored (an appended loopback line keeps its CR LF).
class HostsLineList {
 public:
  // Replaces the loaded text with `bytes` normalised (or the default text
  // when `bytes` is empty) and the items with its non-empty lines, in order.
  // A line of blanks only is not empty.
  void load(std::string_view bytes);

  size_t count() const { return items_.size(); }
  std::string_view at(size_t index) const;
  void append(std::string_view line);
  void erase(size_t index);
  // Drops every item; the loaded text stays until the next load.
  void clear();
  // Drops the items and the loaded text.
  void release();

  const Text& loaded_text() const { return loaded_; }

  // A line that went by the removal rule, and its place: how many of the
  // kept lines stood before it. `line` points into the list's loaded text
  // (valid until the next load).
  struct Removed {
    size_t kept_before;
    std::string_view line;
  };
  // Removes every line that names one of `hosts` (line_names_host) and,
  // when `own_form_hosts` is not empty, every line that is the program's own
  // entry for one of those (is_own_loopback_line). The rest keep their order.
  // Returns the lines that went by the rule (not as an own entry), in order,
  // so that they can be put back (remember_removed, hosts_memory.h).
  std::vector<Removed> remove_host_lines(const std::vector<Text>& hosts, const std::vector<Text>& own_form_hosts);

  // Inserts each line before the item now at its index (count(): at the
  // end); `at` is sorted by index, and lines for one index keep their order.
  struct Insertion {
    size_t index;
    std::string_view line;
  };
  void insert(const std::vector<Insertion>& at);

  // Every item followed by CR LF, in order; no items give "".
  Text join() const;
  // The same bytes as join(), as pieces that point into the list (valid
  // until it changes): lines that stood together keep their shared run.
  std::vector<std::string_view> join_pieces() const;

 private:
  static constexpr uint32_t ADDED = 0x80000000u;  // offset into added_, not loaded_
  struct Item {
    uint32_t offset;
    uint32_t length;
  };
  std::string_view view(const Item& item) const;

  Text loaded_;
  Text added_;
  std::vector<Item> items_;
};

// Largest loaded text the list can index; a bigger file is refused whole.
inline constexpr size_t HOSTS_TEXT_LIMIT = 0x7FFFFFFFu;

// The removal rule: `line` contains `host`, and contains neither "." + host
// nor host + "." (the host as part of a longer dotted name). Byte-exact,
// case-sensitive, over the whole line (a comment counts).
bool line_names_host(std::string_view line, std::string_view host);

// True when `line` is exactly LOOPBACK_PREFIX + host, optionally followed by
// blanks (spaces, tabs): what this program writes, left over by a run that
// never cleaned up.
bool is_own_loopback_line(std::string_view line, std::string_view host);

// LOOPBACK_PREFIX + host + CR LF.
Text loopback_line(std::string_view host);
