// The file-system side of the hosts editor, one implementation per platform
// (hosts_files_win32.cpp, hosts_files_posix.cpp).
#pragma once

#include "common/file_io.h"
#include "common/text.h"

// Which hosts file the program edits: empty (the default) for the
// platform's own; the native front end, tests and benchmarks give another.
// Set once at start-up, before anything reads the file.
void set_hosts_file_path(Text path);

// The hosts file: the path set when given, else the platform's own
// (Windows directory from "windir", read now, + "\system32\drivers\etc\hosts";
// /etc/hosts).
Text hosts_file_path();
// The path as set (empty: none); the platform halves build on it.
const Text& hosts_file_path_setting();

// Whether anything exists at `path` (Windows: a FindFirstFileA match).
bool hosts_file_exists(const Text& path);

// The create fallback: appends DEFAULT_HOSTS_TEXT + CR LF with an appending
// open that shares reading and writing, creating the file when missing.
bool append_default_hosts_line(const Text& path);

// Lets the administrators read and write the hosts file. Windows: the
// Administrators group is granted, then set to, full access in the file's
// DACL; every other entry stays. POSIX: nothing to do, since the write keeps
// the file's mode and owner. Results are not looked at.
void grant_hosts_access();

// Windows: attributes become archive only (no read-only, hidden, system).
// POSIX: nothing (the mode is kept as it is).
void reset_hosts_attributes(const Text& path);

// The whole file, opened for reading while sharing read and write, and,
// when `stamp` is given, what write_whole_file_if_unchanged needs to tell
// whether it changed since (common/file_io.h). False when it cannot be
// opened or read, or is too large to be held.
bool read_hosts_file(const Text& path, Bytes& bytes, FileStamp* stamp = nullptr);

// Flushes the resolver cache. Windows: DnsFlushResolverCache, and when that
// fails, ipconfig.exe /flushdns started hidden, not waited for. POSIX:
// `resolvectl flush-caches` when it exists. Failures are not reported.
void flush_dns_cache();

// The journal beside the hosts file: what the program took out of it and
// must put back ("<folder>/.<name>.tovrendi-journal"; on Windows without the
// leading dot).
Text hosts_journal_path(const Text& hosts_path);
// Removes the journal; true when it is gone (or never was).
bool remove_hosts_journal(const Text& journal_path);
