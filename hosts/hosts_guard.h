// The guard: a second process of the same executable that waits for the
// program to end and, if the program ended without putting the hosts file
// back (a crash, End task, kill -9), puts it back as Exit would. It learns
// what to put back from the program before each write, over a pipe, and
// knows it is a guard from an inherited handle named in the environment,
// never from the command line. It has no window and no console; natively it
// runs in a session of its own, so what reaches the program's terminal
// (Ctrl-C, a closed terminal, SIGHUP) does not reach it.
#pragma once

#include <string_view>

#include "common/text.h"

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
// The guard's whole life: returns its exit code once the program has ended
// and the file is as it should be.
int run_hosts_guard();

// --- platform half (hosts_guard_posix.cpp / hosts_guard_win32.cpp) -------

// Spawns the guard with the read end of a new pipe; keeps the write end.
bool platform_start_guard();
// Writes all of `bytes` to the guard; false when it is gone.
bool platform_write_guard(std::string_view bytes);
// Guard side: the next up-to-`size` bytes of the pipe, 0 at its end.
size_t platform_read_guard(char* buffer, size_t size);
// Guard side: makes the process deaf to what is meant for the program.
void platform_guard_setup();
