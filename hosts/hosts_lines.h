// The pure text work of the hosts editor: the line list, the removal rule,
// the loopback lines and the joined output. No file system here;
// hosts_files.h is the platform side.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/own_address.h"
#include "common/text.h"

// A newly created hosts file, and what an empty one is read as.
inline constexpr std::string_view DEFAULT_HOSTS_TEXT = "127.0.0.1 localhost";
// The program's own entries: this + host, then a break and an empty line.
inline constexpr std::string_view LOOPBACK_PREFIX = TOVRENDI_OWN_ADDRESS " ";
// The break of a file that has none yet: the platform's own.
#ifdef _WIN32
inline constexpr std::string_view NATIVE_LINE_BREAK = "\r\n";
#else
inline constexpr std::string_view NATIVE_LINE_BREAK = "\n";
#endif

// The ordered line list. It holds the file as it was read, byte for byte:
// every line, empty ones included, with its own break (CR LF, LF, a lone CR,
// or none for a last line without one). No two-byte character ends in CR or
// LF (text.h), so a break after a high byte, as in a UTF-8 comment, is a
// break too; NUL, Ctrl-Z and every other byte are kept. Loaded lines are
// views into the loaded text, so a file of half a million lines costs no
// allocation per line; added lines live in a small arena of their own.
class HostsLineList {
 public:
  // Replaces the loaded text with `bytes` (or the default text when `bytes`
  // is empty) and the items with its lines, in order.
  void load(std::string_view bytes);
  // The same, taking the bytes over: a large file is then held once.
  void load_owned(Bytes&& bytes);

  size_t count() const { return items_.size(); }
  // A line's text, without its break.
  std::string_view at(size_t index) const { return view(items_.at(index)); }
  // A line's own break ("" for a last line without one).
  std::string_view break_at(size_t index) const;
  // The file's own break: its first CR LF or LF (a lone CR is never taken),
  // NATIVE_LINE_BREAK when it has neither.
  std::string_view file_break() const { return file_break_; }
  // Adds a line at the end, ended by the file's break.
  void append(std::string_view line);
  void erase(size_t index);
  // Takes the break off the last line.
  void drop_last_break();
  // The file's break taken again from the lines as they are now (after
  // lines were put back, the first break may be another than at the load).
  void take_file_break_again();
  // Drops every item; the loaded text stays until the next load.
  void clear();
  // Drops the items and the loaded text.
  void release();

  const Text& loaded_text() const { return loaded_; }

  // A line that went by the removal rule, and its place: how many of the
  // kept lines (empty ones included) stood before it. `line` and `brk`
  // point into the list (valid until the next load or change).
  struct Removed {
    size_t kept_before;
    std::string_view line;
    std::string_view brk;
  };
  // Removes every line that names one of `hosts` (line_names_host) and,
  // when `own_form_hosts` is not empty, every line that is the program's own
  // entry for one of those (is_own_loopback_line), together with the empty
  // line the program wrote after it. The rest keep their order. Returns the
  // lines that went by the rule (not as an own entry), in order, so that
  // they can be put back (remember_removed, hosts_memory.h). When
  // `non_empty_removed` is given, it gets how many of all the lines that
  // went were not empty.
  std::vector<Removed> remove_host_lines(const std::vector<Text>& hosts, const std::vector<Text>& own_form_hosts,
                                         size_t* non_empty_removed = nullptr);

  // Inserts each line, with its break, before the item now at its index
  // (count(): at the end); `at` is sorted by index, and lines for one index
  // keep their order.
  struct Insertion {
    size_t index;
    std::string_view line;
    std::string_view brk;
  };
  void insert(const std::vector<Insertion>& at);

  // Every item followed by its own break, in order. A line without a break
  // that is not the last one gets the file's break, so no two lines run
  // together. No items give "".
  Text join() const;
  // The same bytes as join(), as pieces that point into the list (valid
  // until it changes): lines that stood together keep their shared run.
  std::vector<std::string_view> join_pieces() const;

 private:
  static constexpr uint32_t ADDED = 0x80000000u;  // offset into added_, not loaded_
  struct Item {
    uint32_t offset;
    uint32_t length;
    uint8_t brk;  // BREAK_NONE, BREAK_LF, BREAK_CR, BREAK_CRLF
  };
  std::string_view view(const Item& item) const {
    if (item.offset & ADDED) return std::string_view(added_).substr(item.offset & ~ADDED, item.length);
    return std::string_view(loaded_).substr(item.offset, item.length);
  }
  std::string_view break_of(const Item& item) const;
  uint32_t add_text(std::string_view text);
  void index_loaded();  // the items of the loaded text's lines

  Text loaded_;
  Text added_;
  std::vector<Item> items_;
  std::string_view file_break_ = NATIVE_LINE_BREAK;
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

// LOOPBACK_PREFIX + host (the list gives it the file's break).
Text loopback_line(std::string_view host);
