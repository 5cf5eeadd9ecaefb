// The program's entry, its end, and the handlers of the main window.
#pragma once

#include <cstdint>
#include <functional>

#include "common/text.h"

// The maker's web page that About opens.
inline constexpr const char* maker_page_url = "https://tovrendi.example.org/";

// The entry: start-up in its fixed order, then the message loop. The process
// normally ends inside end_program; 0 if the loop ever ends.
int32_t app_main();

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
// The code the exit sequence ends with instead of 0; the first one set
// stays (the first failure is the one to report).
void set_exit_code(int32_t code);

// What the exit sequence did to the hosts file, for a front end that says
// so (the native one prints it as its last line): `ok` when the file holds
// none of the program's lines any more, else `what` went wrong. Without a
// sink nothing happens; the boxes have told the user already.
using HostsOutcomeSink = void (*)(bool ok, const Text& what);
void set_hosts_outcome_sink(HostsOutcomeSink sink);
void report_hosts_outcome(bool ok, const Text& what);

// Connects the window's events to the handlers and the hosts editor
// to the window (app_main does it; tests too).
void wire_program();

// The start-up repair's box: the previous run did not end properly.
inline constexpr const char* REPAIRED_TEXT = "上次未正常退出,已恢复hosts文件";

// The window's own handlers; each runs on the window thread. Start and the
// exit sequence are in handlers.h.
void on_main_created();  // the start-up tip
void on_about_click();   // opens maker_page_url

// How About opens a page; the platform's own by default (tests look at it).
using PageOpener = std::function<void(const Text& url)>;
void set_page_opener(PageOpener opener);

// --- platform half (program_win32.cpp / program_posix.cpp) ----------------

// Makes the executable's folder the current directory; initialises COM.
void platform_program_start();
// Releases the bound libraries and COM.
void platform_program_release();
// Ends the process now with `exit_code`.
[[noreturn]] void platform_program_exit(int32_t exit_code);
// Another copy holds the hosts file: says so (POSIX: on standard error;
// Windows: brings that copy's window to the front) and ends with
// EXIT_ALREADY_RUNNING. A lock that is another user's is said to be that.
[[noreturn]] void platform_already_running(const struct HostsLock& lock);
// Opens `url` in the default browser; the result is not looked at.
void platform_open_page(const Text& url);
