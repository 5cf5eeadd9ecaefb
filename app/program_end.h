// The program's end: the clean-up list, the exit code, and what the exit
// sequence tells a front end about the hosts file. Start and the exit
// sequence (handlers.h) end the program through here.
#pragma once

#include <cstdint>

#include "common/text.h"
#include "hosts/hosts_report.h"

// Adds a routine to the clean-up list, unless it is in it already.
void register_cleanup(void (*routine)());
// Ends the process: stops handler delivery, runs the clean-up list once in
// registration order, releases what the program bound or initialised, and
// exits with `exit_code`. Never returns.
// An `exit_code` of 0 becomes the code set by set_exit_code, if any.
[[noreturn]] void end_program(int32_t exit_code);

// The process's exit codes.
inline constexpr int32_t EXIT_NORMAL = 0;
inline constexpr int32_t EXIT_BAD_COMMAND_LINE = 2;
inline constexpr int32_t EXIT_ALREADY_RUNNING = 3;
inline constexpr int32_t EXIT_START_FAILED = 4;
inline constexpr int32_t EXIT_HOSTS_FAILED = 5;
// Native: Ctrl-C (SIGINT) ended the run, after the exit sequence.
inline constexpr int32_t EXIT_INTERRUPTED = 130;
// The code the exit sequence ends with instead of 0; the first failure set
// stays (it is the one to report), and an interruption gives way to one.
void set_exit_code(int32_t code);

// What Start or the exit sequence did to the hosts file goes to a front
// end that says so (the native one prints it at its end); without a sink
// nothing happens, the boxes have told the user already.
using HostsOutcomeSink = void (*)(const HostsReport& report);
void set_hosts_outcome_sink(HostsOutcomeSink sink);
void report_hosts_outcome(const HostsReport& report);

// --- platform half (program_win32.cpp / program_posix.cpp) ----------------

// Releases the bound libraries and COM.
void platform_program_release();
// Ends the process now with `exit_code`.
[[noreturn]] void platform_program_exit(int32_t exit_code);
