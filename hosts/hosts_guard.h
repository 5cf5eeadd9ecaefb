// The guard's channel: a second process of the same executable waits for
// the program to end and, if the program ended without putting the hosts
// file back (a crash, End task, kill -9), puts it back as Exit would. This
// is the pipe between the two: the program hands over its state before each
// write; the guard reads until the pipe ends and knows it is a guard from an
// inherited handle named in the environment, never from the command line.
// It has no window and no console; natively it runs in a session of its own,
// so what reaches the program's terminal (Ctrl-C, a closed terminal, SIGHUP)
// does not reach it. What the guard then does is the program's (app/).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/text.h"
#include "hosts/hosts_state.h"

// The variable that makes a start of the executable a guard.
inline constexpr const char* HOSTS_GUARD_VARIABLE = "TOVRENDI_GUARD";

// Starts the guard; call it before the program opens any socket, so that
// the guard inherits none. False when none could be started (the program
// goes on unguarded).
bool start_hosts_guard();

// Hands the guard the program's latest state of the hosts file (an encoded
// HostsState); nothing without a guard.
void update_hosts_guard(std::string_view state);

// True when this process was started as a guard.
bool is_hosts_guard_process();

// Guard side: reads the pipe until the program's end closes it, and returns
// the last whole state it carried (a torn last frame leaves the one before;
// nothing read: a clean state). Deafens the process first.
HostsState read_last_state();
// The framing alone, over any reader that returns 0 at the end.
using GuardReader = std::function<size_t(char* buffer, size_t size)>;
HostsState read_last_state(const GuardReader& read);
// How one state travels: a 4-byte little-endian length, then the bytes.
Bytes guard_frame(std::string_view payload);

// --- platform half (hosts_guard_posix.cpp / hosts_guard_win32.cpp) -------

// Spawns the guard with the read end of a new pipe; keeps the write end.
bool platform_start_guard();
// Writes all of `bytes` to the guard; false when it is gone.
bool platform_write_guard(std::string_view bytes);
// Guard side: the next up-to-`size` bytes of the pipe, 0 at its end.
size_t platform_read_guard(char* buffer, size_t size);
// Guard side: makes the process deaf to what is meant for the program.
void platform_guard_setup();
