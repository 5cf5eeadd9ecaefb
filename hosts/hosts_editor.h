// The hosts file editor: makes the file present and writable, loads its
// lines, removes the lines naming the handled hosts, adds the loopback lines
// (mode 0), and at exit (mode 1) takes out only the program's own lines and
// puts back what Start took out, where it stood, so the file comes back byte
// for byte. A write that would change nothing is not made; one that is made
// is read back. What the program did to the file is kept in a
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
  // Runs between a write and its read-back (tests: another writer's moment).
  std::function<void(const Text& path)> before_read_back;
  // How a redirected host is checked after Start; empty: the system's
  // resolver (resolves_to_loopback), for the platform's own hosts file only.
  std::function<bool(const Text& host)> resolves_to_loopback;
};

// What the last prepare_hosts or repair_hosts did to the file: for a front
// end that says so, and for the exit code.
struct HostsOutcome {
  Text path;
  bool failed = false;
  // The system's error (errno, GetLastError) of the failure; 0: none known.
  int system_error = 0;
  // The file read back after the write did not hold what was written.
  bool read_back_differs = false;
  size_t added = 0;      // the program's own lines written
  size_t taken_out = 0;  // lines taken out (by the removal rule, or the own ones)
  size_t put_back = 0;   // lines put back where Start took them from
};
const HostsOutcome& last_hosts_outcome();
// The outcome of the last Start (mode 0), kept while Exit runs; set before
// the wait after the write, which an exit may end.
const HostsOutcome& last_start_outcome();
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
// flushes the DNS cache. Shows nothing; `clean` when there was nothing to do,
// `failed` also when there is no file at `path` or it cannot be read.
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
