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
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/text.h"
#include "hosts/hosts_lines.h"
#include "hosts/hosts_memory.h"
#include "hosts/hosts_report.h"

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
// The waits, with the program's values as defaults; tests, benchmarks and
// the Linux front end shorten them.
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

enum class HostsRepair { clean, repaired, failed };
// What a switch from one provider's lines to another's did.
enum class HostsSwitch { switched, unchanged, failed };

// The editor of one hosts file, built once by the program's start (the
// guard builds its own for the file it watches) and handed to Start, the
// exit sequence, the repair and --restore. It owns what this run did to the
// file. Runs on the window thread only.
class HostsEditor {
 public:
  // `given`: the file to edit; empty for the platform's own, whose path is
  // built again at each use (Windows reads "windir" then).
  explicit HostsEditor(Text given = Text(), HostsEditorSettings settings = {});
  HostsEditor(const HostsEditor&) = delete;
  HostsEditor& operator=(const HostsEditor&) = delete;

  // The file: `given`, else the platform's own as hosts_file_path builds it.
  Text path() const;
  const Text& given_path() const { return given_; }
  HostsEditorSettings& settings() { return settings_; }
  // What the editor needs of the program; set once at start-up.
  void set_hooks(HostsEditorHooks hooks) { hooks_ = std::move(hooks); }

  // Mode 0 at Start, mode 1 at exit; reports its own outcome. Mode 1 when
  // this run never wrote its lines, on a file that holds none of them,
  // touches nothing and reports nothing.
  void prepare(int mode);
  // While serving: one careful write from the lines the last Start or
  // switch wrote to the lines of `hosts` (another provider's), as if this
  // run had started with that provider: the lines taken out for the old
  // provider go back in their place, the user's lines naming the new one's
  // hosts come out and are remembered. The guard and the journal know both
  // states until the write is done, so a kill at any moment is repaired
  // from whichever the file is in. On failure the old state stays whole
  // and last_report() says why. No box is shown. `after_write` runs once the
  // file holds the new state, before the DNS cache is flushed (the program
  // moves its rule there).
  HostsSwitch switch_to(const std::vector<Text>& hosts, const std::function<void()>& after_write = {});

  // Edits the lines loaded last and writes them back, without prepare's
  // creation, grant and load (tests drive the edit alone with it).
  void rewrite(int mode);
  // Puts the file back as Exit would after a run that did not end
  // properly: takes out the program's own lines ("127.0.0.249 " + one of
  // the hosts the record says that run wrote, or of `handled_hosts`, the
  // table this run has) and puts back what the journal remembers (or `known`,
  // the guard's freshest copy, when given), then removes the journal and
  // flushes the DNS cache. Shows nothing; `clean` when there was nothing to
  // do, `failed` also when there is no file or it cannot be read.
  HostsRepair repair(const struct HostsState* known, const std::vector<Text>& handled_hosts);

  // Of the call that runs now or ran last.
  const HostsReport& last_report() const { return report_; }
  // Of the last Start (mode 0), kept while Exit runs; set before the wait
  // after the write, which an exit may end.
  const HostsReport& last_start_report() const { return start_report_; }
  // True once a write or a removal of this run has failed.
  bool write_failed() const { return failed_; }
  // True while the file may hold lines this run wrote.
  bool file_dirty() const { return state_.dirty; }
  // True once the repair found a record of the last run it could not use.
  bool record_lost() const { return record_lost_; }

  // How many lines the line list holds (none between two edits).
  size_t line_count() const { return lines_.count(); }
  // Clears the line list (the exit sequence does this before mode 1).
  void clear_lines() { lines_.clear(); }
  // Releases the loaded text kept between loads (program end).
  void release_text();

 private:
  enum class Stored { written, unchanged, changed, failed, read_back_differs };
  enum class Edited { written, unchanged, failed, read_back_differs };
  struct EditResult;
  using HostsEdit = std::function<std::vector<RememberedLine>(HostsLineList&)>;
  using NextState = std::function<HostsState(std::vector<RememberedLine> taken)>;

  std::vector<Text> redirected_hosts() const;
  void set_start_enabled(bool enabled) const;
  Text remove_failed_text() const;
  bool load_lines(const Text& path);
  bool same_as_on_disk(const std::vector<std::string_view>& pieces) const;
  bool reads_back(const Text& path, const std::vector<std::string_view>& pieces) const;
  Stored write_lines(const Text& path);
  Stored store_lines(const Text& path);
  EditResult edit_file(const Text& path, const HostsEdit& edit, const NextState& next_state);
  HostsEdit restore_edit(const HostsState& state, const std::vector<Text>& own_hosts);
  Text not_resolved_line(const Text& path, const std::vector<Text>& hosts) const;
  void apply(const Text& path);
  std::vector<RememberedLine> add_provider_lines(HostsLineList& lines, const std::vector<Text>& hosts,
                                                 Text& unbroken_last);
  void clean_up(const Text& path);
  bool nothing_to_clean(const Text& path);
  void rewrite_at(int mode, const Text& path);

  const Text given_;
  HostsEditorSettings settings_;
  HostsEditorHooks hooks_;
  HostsLineList lines_;
  // What the last load read (the line list's own bytes, or none for an empty
  // file): a write of the same bytes is not made.
  std::string_view on_disk_;
  FileStamp stamp_;    // and how the file looked then: a changed file is read again
  HostsState state_;   // what this run has done to the file
  std::vector<Text> written_;  // the hosts whose own lines the file holds now
  bool failed_ = false;
  bool record_lost_ = false;
  HostsReport report_;  // of the call that runs now or ran last
  HostsReport start_report_;
};
