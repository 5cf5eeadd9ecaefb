#include "common/own_address.h"
#include "hosts/hosts_editor.h"

#include "common/descriptor_reserve.h"
#include "common/file_io.h"
#include "common/message_box.h"
#include "common/wait.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_lines.h"
#include "hosts/hosts_memory.h"

namespace {

HostsEditorHooks g_hooks;
HostsLineList g_lines;
// What the last load read (the line list's own bytes, or none for an empty
// file): a write of the same bytes is not made.
std::string_view g_on_disk;
FileStamp g_stamp;   // and how the file looked then: a changed file is read again
HostsState g_state;  // what this run has done to the file
bool g_failed = false;
HostsOutcome g_outcome;  // of the call that runs now or ran last
HostsOutcome g_start_outcome;

// Tries of one edit against a file that other programs keep changing.
constexpr int EDIT_ATTEMPTS = 4;

const char* const LOAD_FAILED = "载入hosts文件失败!请检查程序是否权限不足/安全软件阻止了该行为!";
const char* const WRITE_FAILED = "Hosts写入失败,请检查是否权限不足/安全软件阻止了该行为!";
const char* const REMOVE_FAILED = "Hosts删除失败,请尝试手动删除,涉及域名:";
const char* const NOT_RESOLVED = "注意:以下域名没有解析到" TOVRENDI_OWN_ADDRESS "(系统的解析程序可能没有读取hosts文件):";
const char* const READ_BACK_DIFFERS =
    "Hosts写入后读回的内容与写入的不一致,可能有其他程序同时修改了该文件,请检查hosts文件!";
const char* const STARTED =
    "Tovrendi启动成功....\r\n\r\n若速度仍然过慢可搭配 [Quellix Hosts Editor] 修改对应的Steam下载CDN的hosts来改善速度";

std::vector<Text> redirected_hosts() {
  return g_hooks.redirected_hosts ? g_hooks.redirected_hosts() : std::vector<Text>();
}

void set_start_enabled(bool enabled) {
  if (g_hooks.set_start_enabled) g_hooks.set_start_enabled(enabled);
}

Text remove_failed_text() {
  Text text = REMOVE_FAILED;
  for (const Text& host : g_hooks.handled_hosts) text += "\r\n" + host;
  return text;
}

const std::vector<Text>& all_hosts() { return g_hooks.handled_hosts; }

bool load_lines(const Text& path) {
  // The server may have used up every descriptor: the reserve is freed
  // right before the file work and taken again after it (store_lines), so
  // the exit sequence can still open the file.
  release_descriptor_reserve();
  Bytes bytes;
  FileStamp stamp;
  if (!read_hosts_file(path, bytes, &stamp)) {
    g_outcome.system_error = last_file_error();
    return false;
  }
  const bool empty = bytes.empty();
  g_lines.load_owned(std::move(bytes));
  g_on_disk = empty ? std::string_view() : std::string_view(g_lines.loaded_text());
  g_stamp = stamp;
  return true;
}

bool same_as_on_disk(const std::vector<std::string_view>& pieces) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  if (size != g_on_disk.size()) return false;  // most edits change the size: no byte needs comparing
  PieceMatcher match(pieces);
  return match.feed(g_on_disk) && match.complete();
}

enum class Stored { written, unchanged, changed, failed, read_back_differs };

// After the write, the file must start with what was written (lines another
// program appended meanwhile are its own); anything else is not a success.
bool reads_back(const Text& path, const std::vector<std::string_view>& pieces) {
  if (hosts_editor_settings().before_read_back) hosts_editor_settings().before_read_back(path);
  return file_starts_with(path, pieces);
}

Stored write_lines(const Text& path) {
  const std::vector<std::string_view> pieces = g_lines.join_pieces();
  if (same_as_on_disk(pieces)) return Stored::unchanged;
  reset_hosts_attributes(path);
  // Written from the lines where they lie: a joined copy of a large file
  // would double what the editor holds. Made only over the file we read,
  // so an edit another program made meanwhile is not lost.
  switch (write_whole_file_if_unchanged(path, pieces, g_stamp, g_on_disk)) {
    case WriteResult::written: return reads_back(path, pieces) ? Stored::written : Stored::read_back_differs;
    case WriteResult::changed: return Stored::changed;
    case WriteResult::failed: break;
  }
  g_outcome.system_error = last_file_error();
  return Stored::failed;
}

Stored store_lines(const Text& path) {
  const Stored result = write_lines(path);
  hold_descriptor_reserve();
  return result;
}

// The guard learns of every change before the file sees it, and the journal
// holds the lines that only this run could put back.
bool publish_state(const HostsState& state) {
  const Bytes encoded = encode_hosts_state(state);
  update_hosts_guard(encoded);
  const Text journal = hosts_journal_path(state.hosts_path);
  if (state.remembered.empty() && state.unbroken_last.empty()) return remove_hosts_journal(journal);
  return write_hosts_journal(state.hosts_path, encoded);
}

bool read_journal(const Text& path, HostsState& state) { return read_hosts_journal(path, state) == JournalRead::read; }

// Changes the loaded lines; returns the lines it took out that Exit must put back.
using HostsEdit = std::function<std::vector<RememberedLine>(HostsLineList&)>;
// The state the guard and the journal must know before the edit is written.
using NextState = std::function<HostsState(std::vector<RememberedLine> taken)>;

enum class Edited { written, unchanged, failed, read_back_differs };
struct EditResult {
  Edited result = Edited::failed;
  HostsState state;  // what was published (the run's state when nothing was)
};

// The one edit transaction: edit the lines loaded last, publish the next
// state, write; redone on a fresh read when another program changed the
// file between our read and our write (a file that never holds still
// wins). When the write does not happen, the guard and the journal are told
// the state before again, since the file is as it was.
EditResult edit_file(const Text& path, const HostsEdit& edit, const NextState& next_state) {
  EditResult out;
  out.state = g_state;
  bool published = false;
  Stored stored = Stored::failed;
  for (int attempt = 0; attempt < EDIT_ATTEMPTS; ++attempt) {
    if (attempt > 0 && !load_lines(path)) {
      hold_descriptor_reserve();
      stored = Stored::failed;
      break;
    }
    std::vector<RememberedLine> taken = edit(g_lines);
    if (next_state) {
      out.state = next_state(std::move(taken));
      if (out.state != g_state) {
        published = true;
        if (!publish_state(out.state)) {
          stored = Stored::failed;
          break;
        }
      }
    }
    stored = store_lines(path);
    if (stored != Stored::changed) break;
  }
  if (stored == Stored::written || stored == Stored::unchanged) {
    out.result = stored == Stored::written ? Edited::written : Edited::unchanged;
    return out;
  }
  g_outcome.failed = true;
  if (stored == Stored::read_back_differs) {
    // Written, but not as meant: the file may hold our lines, so the state
    // published for it stays.
    g_outcome.read_back_differs = true;
    out.result = Edited::read_back_differs;
    return out;
  }
  if (published) {
    HostsState before = g_state;
    before.hosts_path = path;
    publish_state(before);
  }
  out.state = g_state;
  out.result = Edited::failed;
  return out;
}

// Exit's and the repair's edit: out with the own lines and the break Start
// gave the last line, back with what Start took.
HostsEdit restore_edit(const HostsState& state, const std::vector<Text>& own_hosts) {
  return [&state, &own_hosts](HostsLineList& lines) {
    g_outcome.taken_out = remove_own_lines(lines, own_hosts);
    take_back_given_break(lines, state.unbroken_last);
    g_outcome.put_back = put_back_lines(lines, state.remembered);
    return std::vector<RememberedLine>();
  };
}

// After the write and the flush, each redirected host must resolve to us;
// a resolver that skips the file, a stale cache or a program that undid the
// write shows here as a second line naming the hosts.
Text not_resolved_line(const Text& path, const std::vector<Text>& hosts) {
  const auto& check = hosts_editor_settings().resolves_to_loopback;
  if (hosts.empty() || (!check && !resolver_reads(path))) return Text();
  Text missing;
  for (const Text& host : hosts) {
    if (!(check ? check(host) : resolves_to_loopback(host))) missing += " " + host;
  }
  return missing.empty() ? Text() : "\r\n" + Text(NOT_RESOLVED) + missing;
}

void apply(const Text& path) {
  const std::vector<Text> hosts = redirected_hosts();
  // A line "127.0.0.249 H" left by a run that never cleaned up would send
  // a host the new provider downloads from back to us; those go too, and
  // are not put back.
  Text unbroken_last;
  auto edit = [&hosts, &unbroken_last](HostsLineList& lines) {
    size_t removed = 0;
    std::vector<RememberedLine> taken = remember_removed(lines, lines.remove_host_lines(hosts, all_hosts(), &removed));
    g_outcome.taken_out = removed;
    // The own lines go after a break: a last line that had none gets the
    // file's, and Exit takes it back.
    unbroken_last.clear();
    const size_t n = lines.count();
    if (!hosts.empty() && n > 0 && lines.break_at(n - 1).empty()) unbroken_last = Text(lines.at(n - 1));
    for (const Text& host : hosts) {
      lines.append(loopback_line(host));
      lines.append("");
    }
    g_outcome.added = hosts.size();
    return taken;
  };
  auto next_state = [&](std::vector<RememberedLine> taken) {
    HostsState next = g_state;
    next.hosts_path = path;
    next.dirty = g_state.dirty || !hosts.empty();
    next.remembered.insert(next.remembered.end(), taken.begin(), taken.end());
    if (next.unbroken_last.empty()) next.unbroken_last = unbroken_last;
    return next;
  };
  const EditResult done = edit_file(path, edit, next_state);
  if (done.result == Edited::failed || done.result == Edited::read_back_differs) {
    g_failed = true;
    g_state = done.state;
    show_message_box(done.result == Edited::failed ? WRITE_FAILED : READ_BACK_DIFFERS, "Error",
                     MSGBOX_ICON_INFORMATION);
    // Not serving: back to the window, where Start can be tried again.
    set_start_enabled(true);
    return;
  }
  g_state = done.state;
  g_start_outcome = g_outcome;
  if (done.result == Edited::written) flush_dns_cache();
  show_message_box(STARTED + not_resolved_line(path, hosts), "done!", MSGBOX_OK);
  wait_with_messages(hosts_editor_settings().write_wait_ms);
}

void clean_up(const Text& path) {
  const EditResult done = edit_file(path, restore_edit(g_state, all_hosts()), nullptr);
  if (done.result == Edited::failed || done.result == Edited::read_back_differs) {
    g_failed = true;
    show_message_box(done.result == Edited::failed ? remove_failed_text() : Text(READ_BACK_DIFFERS), "Error",
                     MSGBOX_ICON_INFORMATION);
    set_start_enabled(true);
    return;
  }
  HostsState clean;
  clean.hosts_path = path;
  publish_state(clean);
  g_state = clean;
  if (done.result == Edited::written) {
    flush_dns_cache();
    wait_with_messages(hosts_editor_settings().write_wait_ms);
  }
}

// Nothing of ours can be in the file: this run never wrote its lines, and
// the start-up repair took out what an earlier run left.
bool nothing_to_clean(const Text& path) {
  if (g_state.dirty || !g_state.remembered.empty()) return false;
  const bool clean = !hosts_file_exists(path) || !load_lines(path) || !has_own_lines(g_lines, all_hosts());
  hold_descriptor_reserve();
  return clean;
}

void rewrite(int mode, const Text& path) {
  if (mode == HOSTS_APPLY) {
    apply(path);
  } else {
    clean_up(path);
  }
  g_lines.clear();
}

}  // namespace

void set_hosts_editor_hooks(HostsEditorHooks hooks) { g_hooks = std::move(hooks); }

HostsEditorSettings& hosts_editor_settings() {
  static HostsEditorSettings settings;
  return settings;
}

void prepare_hosts(int mode) {
  HostsEditorSettings& settings = hosts_editor_settings();
  Text path = hosts_file_path();
  g_outcome = HostsOutcome();
  g_outcome.path = path;
  if (mode == HOSTS_CLEANUP && nothing_to_clean(path)) {
    g_lines.clear();
    return;
  }
  if (!hosts_file_exists(path)) {
    if (!write_whole_file(path, DEFAULT_HOSTS_TEXT)) {
      append_default_hosts_line(path);
      wait_with_messages(settings.create_wait_ms);
    }
  }
  grant_hosts_access();
  wait_with_messages(settings.grant_wait_ms);
  // Built again after the waits (windir is read at each use); the load,
  // the write and the journal below all use this one.
  path = hosts_file_path();
  reset_hosts_attributes(path);

  if (!load_lines(path)) {
    hold_descriptor_reserve();
    g_outcome.failed = true;
    if (mode == HOSTS_CLEANUP) g_failed = true;
    show_message_box(LOAD_FAILED, "Failure", MSGBOX_ICON_ERROR);
    set_start_enabled(true);
    return;
  }
  rewrite(mode, path);
}

void rewrite_hosts(int mode) { rewrite(mode, hosts_file_path()); }

HostsRepair repair_hosts(const Text& path, const HostsState* known, const std::vector<Text>& handled_hosts) {
  g_outcome = HostsOutcome();
  g_outcome.path = path;
  // A write killed half-way left its copy of the old bytes beside the file.
  recover_interrupted_write(path);
  HostsState journal;
  const bool have_journal =
      known ? !known->remembered.empty() || !known->unbroken_last.empty() : read_journal(path, journal);
  const HostsState& remembered = known ? *known : journal;
  // No file to put back, or none that can be read: that is no clean file.
  const bool exists = hosts_file_exists(path);
  if (!exists) g_outcome.system_error = last_file_error();
  if (!exists || !load_lines(path)) {
    hold_descriptor_reserve();
    g_lines.clear();
    g_outcome.failed = true;
    return HostsRepair::failed;
  }
  if (!have_journal && !has_own_lines(g_lines, handled_hosts)) {
    hold_descriptor_reserve();
    g_lines.clear();
    return HostsRepair::clean;
  }
  const EditResult done = edit_file(path, restore_edit(remembered, handled_hosts), nullptr);
  g_lines.clear();
  if (done.result == Edited::failed || done.result == Edited::read_back_differs) {
    // Exit tries again with what the journal holds.
    if (!known) {
      g_state = journal;
      g_state.dirty = true;
    }
    return HostsRepair::failed;
  }
  remove_hosts_journal(hosts_journal_path(path));
  if (done.result == Edited::written) flush_dns_cache();
  return HostsRepair::repaired;
}

bool hosts_write_failed() { return g_failed; }

const HostsOutcome& last_hosts_outcome() { return g_outcome; }

const HostsOutcome& last_start_outcome() { return g_start_outcome; }

bool hosts_file_dirty() { return g_state.dirty; }

void reset_hosts_run_state() {
  g_state = HostsState();
  g_failed = false;
  g_outcome = g_start_outcome = HostsOutcome();
  g_on_disk = std::string_view();
}

size_t hosts_line_count() { return g_lines.count(); }

void clear_hosts_lines() { g_lines.clear(); }

void release_hosts_text() {
  g_lines.release();
  g_on_disk = std::string_view();
}
