// What the program has done to one hosts file, as a record that outlives
// the run: the lines Start took out and the facts Exit needs, and their
// encoding as the bytes the guard is told and the journal holds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"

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
//
// A switch from one provider's lines to another's is published before its
// write, so until that write is known to be done the file may be in either
// state: `before` then holds the record of the state before the switch, and
// `before_marker` a host whose own line only that state has, which tells a
// repair which of the two the file is in.
struct HostsBefore {
  std::vector<RememberedLine> remembered;
  Text unbroken_last;
  bool operator==(const HostsBefore&) const = default;
};
struct HostsState {
  Text hosts_path;
  bool dirty = false;
  std::vector<RememberedLine> remembered;
  Text unbroken_last;
  std::vector<Text> own_hosts;
  Text before_marker;  // empty: no switch in flight
  HostsBefore before;
  bool operator==(const HostsState&) const = default;
};

// Every byte survives: lines hold any byte but CR and LF, NUL included.
Bytes encode_hosts_state(const HostsState& state);
// False for anything that is not a whole encoded state (a torn or foreign file).
bool decode_hosts_state(std::string_view bytes, HostsState& state);
