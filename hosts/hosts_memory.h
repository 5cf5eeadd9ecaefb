// What Start took out of the hosts file, and how Exit puts it back where it
// stood. Pure text work: the journal and the guard carry it as bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "hosts/hosts_lines.h"

// One line Start removed, with its own bytes: its text and its own break
// (none for a last line that had none). It goes back after the
// `occurrence`-th line whose text is `anchor` (the nearest non-empty line
// before it that Start kept) and the `gap` empty lines that stood between
// them; occurrence 0 means the top of the file. Anchoring by text, not by
// index, keeps the place right when the user edits the file meanwhile.
struct RememberedLine {
  Text anchor;
  uint32_t occurrence = 0;
  Text line;
  uint32_t gap = 0;
  bool operator==(const RememberedLine&) const = default;
};

// What the program has done to one hosts file, as the guard and the journal
// keep it. `dirty`: the file may hold the program's own lines.
// `unbroken_last`: the text of the last line, which had no break until Start
// gave it one before its own lines (empty: Start gave none). `own_hosts`:
// the hosts whose "127.0.0.249 " lines Start wrote, so that a repair takes
// them out whatever host table the repairing run has.
struct HostsState {
  Text hosts_path;
  bool dirty = false;
  std::vector<RememberedLine> remembered;
  Text unbroken_last;
  std::vector<Text> own_hosts;
  bool operator==(const HostsState&) const = default;
};

// Every byte survives: lines hold any byte but CR and LF, NUL included.
Bytes encode_hosts_state(const HostsState& state);
// False for anything that is not a whole encoded state (a torn or foreign file).
bool decode_hosts_state(std::string_view bytes, HostsState& state);

// Removes the program's own lines ("127.0.0.249 " + one of `own_hosts`,
// trailing blanks allowed), each with the empty line written after it, and
// nothing else. Returns how many own lines went.
size_t remove_own_lines(HostsLineList& lines, const std::vector<Text>& own_hosts);
// The last line loses the break Start gave it, when it is still that line
// and still last (`unbroken_last` as in HostsState; empty: nothing to do).
void take_back_given_break(HostsLineList& lines, std::string_view unbroken_last);
// True when any line is one of the program's own.
bool has_own_lines(const HostsLineList& lines, const std::vector<Text>& own_hosts);

// What Start must remember of the lines `lines.remove_host_lines` just
// took out: each with its own bytes and its anchor, the nearest kept
// non-empty line before it, named by its text and by which of the kept lines
// with that text it is, and the empty lines between.
std::vector<RememberedLine> remember_removed(const HostsLineList& lines,
                                             const std::vector<HostsLineList::Removed>& removed);

// Puts the remembered lines back where they stood. A run of lines that
// already stands right after its anchor is not added again, so putting back
// twice (a run that died after its write, then a repair) changes nothing.
// A line whose anchor is gone goes after the lines put back before it.
// Returns how many lines it added.
size_t put_back_lines(HostsLineList& lines, const std::vector<RememberedLine>& remembered);
