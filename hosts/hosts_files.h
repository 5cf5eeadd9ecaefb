// The file-system side of the hosts editor, one implementation per platform
// (hosts_files_win32.cpp, hosts_files_posix.cpp): which file, whether it is
// there, how it is made, opened to the administrators, read, and the
// journal's name beside it. The resolver side is hosts_resolver.h.
#pragma once

#include "common/file_io.h"
#include "common/text.h"

// The hosts file: `given` when it is not empty (the native front end,
// tests and benchmarks give one), else the platform's own (Windows
// directory from "windir", read now, + "\system32\drivers\etc\hosts";
// /etc/hosts).
Text hosts_file_path(const Text& given);

// Whether anything exists at `path` (Windows: a FindFirstFileA match).
bool hosts_file_exists(const Text& path);

// The create fallback: appends DEFAULT_HOSTS_TEXT + CR LF with an appending
// open that shares reading and writing, creating the file when missing.
bool append_default_hosts_line(const Text& path);

// Lets the administrators read and write the hosts file (`given` as for
// hosts_file_path). Windows: the
// Administrators group is granted, then set to, full access in the file's
// DACL; every other entry stays. POSIX: nothing to do, since the write keeps
// the file's mode and owner. Results are not looked at.
void grant_hosts_access(const Text& given);

// Windows: attributes become archive only (no read-only, hidden, system).
// POSIX: nothing (the mode is kept as it is).
void reset_hosts_attributes(const Text& path);

// The whole file, opened for reading while sharing read and write, and,
// when `stamp` is given, what write_whole_file_if_unchanged needs to tell
// whether it changed since (common/file_io.h). False when it cannot be
// opened or read, or is too large to be held.
bool read_hosts_file(const Text& path, Bytes& bytes, FileStamp* stamp = nullptr);

// The error of the file call that failed last (errno; GetLastError), and
// the system's own words for one.
int last_file_error();
Text file_error_text(int error);

// The journal beside the hosts file: what the program took out of it and
// must put back ("<folder>/.<name>.tovrendi-journal"; on Windows without the
// leading dot).
Text hosts_journal_path(const Text& hosts_path);
// Removes the journal; true when it is gone (or never was).
bool remove_hosts_journal(const Text& journal_path);
