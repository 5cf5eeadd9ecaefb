// The program's entry, its wiring, and the window's own handlers (Start and
// the exit sequence are in handlers.h, the program's end in program_end.h).
#pragma once

#include <cstdint>
#include <functional>

#include "app/program_end.h"
#include "common/text.h"

// The maker's web page that About opens: the status page the program
// serves itself (status_page_url()), with the port Start listens on.
Text maker_page_url();

class HostsEditor;

// The entry: start-up in its fixed order, then the message loop, on the
// hosts editor the front end built (its path, its waits). The process
// normally ends inside end_program; 0 if the loop ever ends.
int32_t app_main(HostsEditor& editor);

// Connects the window's events to the handlers and the hosts editor
// to the window (app_main does it; tests too).
void wire_program(HostsEditor& editor);

// The start-up repair's box: the previous run did not end properly.
inline constexpr const char* REPAIRED_TEXT = "上次未正常退出,已恢复hosts文件";

// The window's own handlers; each runs on the window thread. Start and the
// exit sequence are in handlers.h.
void on_main_created();  // the start-up tip
void on_about_click();   // serving: opens maker_page_url(); before: the provider check in a box

// How About opens a page; the platform's own by default (tests look at it).
using PageOpener = std::function<void(const Text& url)>;
void set_page_opener(PageOpener opener);

// --- platform half (program_win32.cpp / program_posix.cpp) ----------------

// Makes the executable's folder the current directory; initialises COM.
void platform_program_start();
// Another copy holds the hosts file: says so (POSIX: on standard error;
// Windows: brings that copy's window to the front) and ends with
// EXIT_ALREADY_RUNNING. A lock that is another user's is said to be that.
[[noreturn]] void platform_already_running(const struct HostsLock& lock, const Text& hosts_path);
// Opens `url` in the default browser; the result is not looked at.
void platform_open_page(const Text& url);
