// The lines Start took out of the hosts file and its own lines: how Exit
// takes the own ones out and puts the others back where they stood. Pure
// text work on the line list; what is remembered is a HostsState
// (hosts_state.h), which the journal and the guard carry as bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "hosts/hosts_lines.h"
#include "hosts/hosts_state.h"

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
