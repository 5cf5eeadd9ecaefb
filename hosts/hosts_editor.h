// The hosts file editor: makes the file present and writable, loads its
// lines, removes the lines naming the handled hosts, adds the loopback lines
// (mode 0), and at exit (mode 1) takes out only the program's own lines and
// puts back what Start took out, where it stood. A write that would change
// nothing is not made. What the program did to the file is kept in a
// journal beside it and told to the guard process before each write, so a
// crash, a kill or a power cut cannot leave it changed for good.
// Runs on the window thread only.
#pragma once

#include <functional>
#include <vector>

#include "common/text.h"

inline constexpr int HOSTS_APPLY = 0;
inline constexpr int HOSTS_CLEANUP = 1;

// What the editor needs of the program; set once at start-up.
struct HostsEditorHooks {
  // The hosts the selected provider redirects, in hosts-file order; empty
  // when no provider is selected.
  std::function<std::vector<Text>()> redirected_hosts;
  std::function<void(bool)> set_start_enabled;  // the startservice button
  // Every host the program handles (H1..H10): its own lines are
  // "127.0.0.249 " + one of these, and the removal failure names them.
  std::vector<Text> handled_hosts;
};
void set_hosts_editor_hooks(HostsEditorHooks hooks);

// The waits, with the program's values as defaults; tests, benchmarks and
// the Linux front end shorten them. The path is the file layer's
// (set_hosts_file_path).
struct HostsEditorSettings {
  int create_wait_ms = 500;  // after the create fallback
  int grant_wait_ms = 500;   // after the access grant
  int write_wait_ms = 1000;  // after a successful write
};
HostsEditorSettings& hosts_editor_settings();

// Entry point (mode 0 at Start, mode 1 at exit); reports its own outcome.
// Mode 1 when this run never wrote its lines, on a file that holds none of
// them, touches nothing and reports nothing.
void prepare_hosts(int mode);
// Edits the loaded line list and writes it back; called by prepare_hosts.
void rewrite_hosts(int mode);

enum class HostsRepair { clean, repaired, failed };
// Puts the file at `path` back as Exit would after a run that did not end
// properly: takes out the program's own lines ("127.0.0.249 " + one of
// `handled_hosts`) and puts back what the journal remembers (or `known`,
// the guard's freshest copy, when given), then removes the journal and
// flushes the DNS cache. Shows nothing; `clean` when there was nothing to do.
HostsRepair repair_hosts(const Text& path, const struct HostsState* known, const std::vector<Text>& handled_hosts);

// True once a write or a removal of this run has failed.
bool hosts_write_failed();
// True while the file may hold lines this run wrote.
bool hosts_file_dirty();
// Forgets what this run did to the file (tests start each case afresh).
void reset_hosts_run_state();

// How many lines the line list holds (none between two edits).
size_t hosts_line_count();
// Clears the line list (the exit sequence does this before mode 1).
void clear_hosts_lines();
// Releases the loaded text kept between loads (program end).
void release_hosts_text();
