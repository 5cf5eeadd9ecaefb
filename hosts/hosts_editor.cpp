#include "hosts/hosts_editor.h"

#include <algorithm>

#include "common/descriptor_reserve.h"
#include "common/file_io.h"
#include "common/message_box.h"
#include "common/own_address.h"
#include "common/wait.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_guard.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_lines.h"
#include "hosts/hosts_lock.h"
#include "hosts/hosts_memory.h"
#include "hosts/hosts_resolver.h"

namespace {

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

bool read_journal(const Text& path, HostsState& state, bool& lost) {
  const JournalRead read = read_hosts_journal(path, state);
  if (read == JournalRead::lost) lost = true;
  return read == JournalRead::read;
}

// The guard learns of every change before the file sees it, and the journal
// holds the lines that only this run could put back, and which of the
// program's own lines it wrote: the run that repairs may have another host
// table, so the record, not the table, says what is ours.
bool publish_state(const HostsState& state) {
  const Bytes encoded = encode_hosts_state(state);
  update_hosts_guard(encoded);
  const Text journal = hosts_journal_path(state.hosts_path);
  if (state.remembered.empty() && state.unbroken_last.empty() && state.own_hosts.empty()) {
    return remove_hosts_journal(journal);
  }
  return write_hosts_journal(state.hosts_path, encoded);
}

// The hosts whose "127.0.0.249 " lines are the program's: those the record
// says were written, and every host of the table in use.
std::vector<Text> own_hosts_of(const HostsState& state, const std::vector<Text>& handled) {
  std::vector<Text> own = state.own_hosts;
  for (const Text& host : handled) {
    if (std::find(own.begin(), own.end(), host) == own.end()) own.push_back(host);
  }
  return own;
}

}  // namespace

struct HostsEditor::EditResult {
  Edited result = Edited::failed;
  HostsState state;  // what was published (the run's state when nothing was)
};

HostsEditor::HostsEditor(Text given, HostsEditorSettings settings)
    : given_(std::move(given)), settings_(std::move(settings)) {}

Text HostsEditor::path() const { return hosts_file_path(given_); }

std::vector<Text> HostsEditor::redirected_hosts() const {
  return hooks_.redirected_hosts ? hooks_.redirected_hosts() : std::vector<Text>();
}

void HostsEditor::set_start_enabled(bool enabled) const {
  if (hooks_.set_start_enabled) hooks_.set_start_enabled(enabled);
}

Text HostsEditor::remove_failed_text() const {
  Text text = REMOVE_FAILED;
  for (const Text& host : hooks_.handled_hosts) text += "\r\n" + host;
  return text;
}

bool HostsEditor::load_lines(const Text& path) {
  // The server may have used up every descriptor: the reserve is freed
  // right before the file work and taken again after it (store_lines), so
  // the exit sequence can still open the file.
  release_descriptor_reserve();
  Bytes bytes;
  FileStamp stamp;
  if (!read_hosts_file(path, bytes, &stamp)) {
    report_.system_error = last_file_error();
    return false;
  }
  const bool empty = bytes.empty();
  lines_.load_owned(std::move(bytes));
  on_disk_ = empty ? std::string_view() : std::string_view(lines_.loaded_text());
  stamp_ = stamp;
  return true;
}

bool HostsEditor::same_as_on_disk(const std::vector<std::string_view>& pieces) const {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  if (size != on_disk_.size()) return false;  // most edits change the size: no byte needs comparing
  PieceMatcher match(pieces);
  return match.feed(on_disk_) && match.complete();
}

// After the write, the file must start with what was written (lines another
// program appended meanwhile are its own); anything else is not a success.
bool HostsEditor::reads_back(const Text& path, const std::vector<std::string_view>& pieces) const {
  if (settings_.before_read_back) settings_.before_read_back(path);
  return file_starts_with(path, pieces);
}

HostsEditor::Stored HostsEditor::write_lines(const Text& path) {
  const std::vector<std::string_view> pieces = lines_.join_pieces();
  if (same_as_on_disk(pieces)) return Stored::unchanged;
  reset_hosts_attributes(path);
  // Written from the lines where they lie: a joined copy of a large file
  // would double what the editor holds. Made only over the file we read,
  // so an edit another program made meanwhile is not lost.
  switch (write_whole_file_if_unchanged(path, pieces, stamp_, on_disk_)) {
    case WriteResult::written:
      // A replace makes a new file: the lock by identity goes with it.
      follow_hosts_identity(path);
      return reads_back(path, pieces) ? Stored::written : Stored::read_back_differs;
    case WriteResult::changed: return Stored::changed;
    case WriteResult::failed: break;
  }
  report_.system_error = last_file_error();
  return Stored::failed;
}

HostsEditor::Stored HostsEditor::store_lines(const Text& path) {
  const Stored result = write_lines(path);
  hold_descriptor_reserve();
  return result;
}

// The one edit transaction: edit the lines loaded last, publish the next
// state, write; redone on a fresh read when another program changed the
// file between our read and our write (a file that never holds still
// wins). When the write does not happen, the guard and the journal are told
// the state before again, since the file is as it was.
HostsEditor::EditResult HostsEditor::edit_file(const Text& path, const HostsEdit& edit, const NextState& next_state) {
  EditResult out;
  out.state = state_;
  bool published = false;
  Stored stored = Stored::failed;
  for (int attempt = 0; attempt < EDIT_ATTEMPTS; ++attempt) {
    if (attempt > 0 && !load_lines(path)) {
      hold_descriptor_reserve();
      stored = Stored::failed;
      break;
    }
    std::vector<RememberedLine> taken = edit(lines_);
    if (next_state) {
      out.state = next_state(std::move(taken));
      if (out.state != state_) {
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
  report_.failed = true;
  if (stored == Stored::read_back_differs) {
    // Written, but not as meant: the file may hold our lines, so the state
    // published for it stays.
    report_.read_back_differs = true;
    out.result = Edited::read_back_differs;
    return out;
  }
  if (published) {
    HostsState before = state_;
    before.hosts_path = path;
    publish_state(before);
  }
  out.state = state_;
  out.result = Edited::failed;
  return out;
}

// Exit's and the repair's edit: out with the own lines and the break Start
// gave the last line, back with what Start took.
HostsEditor::HostsEdit HostsEditor::restore_edit(const HostsState& state, const std::vector<Text>& own_hosts) {
  return [this, &state, &own_hosts](HostsLineList& lines) {
    report_.taken_out = remove_own_lines(lines, own_hosts);
    take_back_given_break(lines, state.unbroken_last);
    report_.put_back = put_back_lines(lines, state.remembered);
    return std::vector<RememberedLine>();
  };
}

// After the write and the flush, each redirected host must resolve to us;
// a resolver that skips the file, a stale cache or a program that undid the
// write shows here as a second line naming the hosts.
Text HostsEditor::not_resolved_line(const Text& path, const std::vector<Text>& hosts) const {
  const auto& check = settings_.resolves_to_loopback;
  if (hosts.empty() || (!check && !resolver_reads(path, given_))) return Text();
  Text missing;
  for (const Text& host : hosts) {
    if (!(check ? check(host) : resolves_to_loopback(host))) missing += " " + host;
  }
  return missing.empty() ? Text() : "\r\n" + Text(NOT_RESOLVED) + missing;
}

// Start's edit of the lines: out with the lines naming `hosts`
// (remembered), in with the own lines at the end.
std::vector<RememberedLine> HostsEditor::add_provider_lines(HostsLineList& lines, const std::vector<Text>& hosts,
                                                            Text& unbroken_last) {
  // A line "127.0.0.249 H" left by a run that never cleaned up would send
  // a host the new provider downloads from back to us; those go too, and
  // are not put back.
  size_t removed = 0;
  std::vector<RememberedLine> taken = remember_removed(lines, lines.remove_host_lines(hosts, hooks_.handled_hosts, &removed));
  report_.taken_out = removed;
  // The own lines go after a break: a last line that had none gets the
  // file's, and Exit takes it back.
  unbroken_last.clear();
  const size_t n = lines.count();
  if (!hosts.empty() && n > 0 && lines.break_at(n - 1).empty()) unbroken_last = Text(lines.at(n - 1));
  for (const Text& host : hosts) {
    lines.append(loopback_line(host));
    lines.append("");
  }
  report_.added = hosts.size();
  return taken;
}

void HostsEditor::apply(const Text& path) {
  const std::vector<Text> hosts = redirected_hosts();
  Text unbroken_last;
  auto edit = [this, &hosts, &unbroken_last](HostsLineList& lines) {
    return add_provider_lines(lines, hosts, unbroken_last);
  };
  auto next_state = [&](std::vector<RememberedLine> taken) {
    HostsState next = state_;
    next.hosts_path = path;
    next.dirty = state_.dirty || !hosts.empty();
    next.remembered.insert(next.remembered.end(), taken.begin(), taken.end());
    if (next.unbroken_last.empty()) next.unbroken_last = unbroken_last;
    for (const Text& host : hosts) {
      if (std::find(next.own_hosts.begin(), next.own_hosts.end(), host) == next.own_hosts.end()) {
        next.own_hosts.push_back(host);
      }
    }
    return next;
  };
  const EditResult done = edit_file(path, edit, next_state);
  if (done.result == Edited::failed || done.result == Edited::read_back_differs) {
    failed_ = true;
    state_ = done.state;
    show_message_box(done.result == Edited::failed ? WRITE_FAILED : READ_BACK_DIFFERS, "Error",
                     MSGBOX_ICON_INFORMATION);
    // Not serving: back to the window, where Start can be tried again.
    set_start_enabled(true);
    return;
  }
  state_ = done.state;
  written_ = hosts;
  start_report_ = report_;
  if (done.result == Edited::written) flush_dns_cache();
  show_message_box(STARTED + not_resolved_line(path, hosts), "done!", MSGBOX_OK);
  wait_with_messages(settings_.write_wait_ms);
}

void HostsEditor::clean_up(const Text& path) {
  const std::vector<Text> own = own_hosts_of(state_, hooks_.handled_hosts);
  // Told before the write, as a switch is: until the write is known to be
  // done the file is in the state before Exit (while it still holds an own
  // line of ours, the marker) or in the one after, where nothing is left to
  // put back. A kill between the write and the end of the record then
  // repairs to the same bytes, never putting a line back twice.
  Text marker;
  for (const Text& host : own) {
    if (has_own_lines(lines_, {host})) {
      marker = host;
      break;
    }
  }
  NextState in_flight;
  if (!marker.empty()) {
    in_flight = [this, &path, &own, &marker](std::vector<RememberedLine>) {
      HostsState next;
      next.hosts_path = path;
      next.dirty = true;
      next.own_hosts = own;
      next.before_marker = marker;
      next.before = {state_.remembered, state_.unbroken_last};
      return next;
    };
  }
  const EditResult done = edit_file(path, restore_edit(state_, own), in_flight);
  if (done.result == Edited::failed || done.result == Edited::read_back_differs) {
    failed_ = true;
    show_message_box(done.result == Edited::failed ? remove_failed_text() : Text(READ_BACK_DIFFERS), "Error",
                     MSGBOX_ICON_INFORMATION);
    set_start_enabled(true);
    return;
  }
  HostsState clean;
  clean.hosts_path = path;
  publish_state(clean);
  state_ = clean;
  if (done.result == Edited::written) {
    flush_dns_cache();
    wait_with_messages(settings_.write_wait_ms);
  }
}

// Nothing of ours can be in the file: this run never wrote its lines, and
// the start-up repair took out what an earlier run left.
bool HostsEditor::nothing_to_clean(const Text& path) {
  if (state_.dirty || !state_.remembered.empty()) return false;
  const bool clean = !hosts_file_exists(path) || !load_lines(path) || !has_own_lines(lines_, hooks_.handled_hosts);
  hold_descriptor_reserve();
  return clean;
}

void HostsEditor::rewrite_at(int mode, const Text& path) {
  if (mode == HOSTS_APPLY) {
    apply(path);
  } else {
    clean_up(path);
  }
  lines_.clear();
}

void HostsEditor::prepare(int mode) {
  Text path = this->path();
  report_ = HostsReport();
  report_.path = path;
  if (mode == HOSTS_CLEANUP && nothing_to_clean(path)) {
    lines_.clear();
    return;
  }
  if (!hosts_file_exists(path)) {
    if (!write_whole_file(path, DEFAULT_HOSTS_TEXT)) {
      append_default_hosts_line(path);
      wait_with_messages(settings_.create_wait_ms);
    }
  }
  grant_hosts_access(given_);
  wait_with_messages(settings_.grant_wait_ms);
  // Built again after the waits (windir is read at each use); the load,
  // the write and the journal below all use this one.
  path = this->path();
  reset_hosts_attributes(path);

  if (!load_lines(path)) {
    hold_descriptor_reserve();
    report_.failed = true;
    if (mode == HOSTS_CLEANUP) failed_ = true;
    show_message_box(LOAD_FAILED, "Failure", MSGBOX_ICON_ERROR);
    set_start_enabled(true);
    return;
  }
  rewrite_at(mode, path);
}

void HostsEditor::rewrite(int mode) { rewrite_at(mode, path()); }

HostsRepair HostsEditor::repair(const HostsState* known, const std::vector<Text>& handled_hosts) {
  const Text path = this->path();
  report_ = HostsReport();
  report_.path = path;
  // A write killed half-way left its copy of the old bytes beside the file.
  recover_interrupted_write(path);
  HostsState journal;
  const bool have_journal = known ? !known->remembered.empty() || !known->unbroken_last.empty() ||
                                         !known->own_hosts.empty()
                                   : read_journal(path, journal, record_lost_);
  const HostsState& remembered = known ? *known : journal;
  const std::vector<Text> own = own_hosts_of(remembered, handled_hosts);
  // No file to put back, or none that can be read: that is no clean file.
  const bool exists = hosts_file_exists(path);
  if (!exists) report_.system_error = last_file_error();
  if (!exists || !load_lines(path)) {
    hold_descriptor_reserve();
    lines_.clear();
    report_.failed = true;
    return HostsRepair::failed;
  }
  if (!have_journal && !has_own_lines(lines_, own)) {
    hold_descriptor_reserve();
    lines_.clear();
    return HostsRepair::clean;
  }
  // A switch was under way: the file is in the state before it while it
  // still holds that state's marker line, else in the one after.
  HostsState in_file = remembered;
  if (!remembered.before_marker.empty() && has_own_lines(lines_, {remembered.before_marker})) {
    in_file.remembered = remembered.before.remembered;
    in_file.unbroken_last = remembered.before.unbroken_last;
  }
  const EditResult done = edit_file(path, restore_edit(in_file, own), nullptr);
  lines_.clear();
  if (done.result == Edited::failed || done.result == Edited::read_back_differs) {
    // Exit tries again with what the journal holds.
    if (!known) {
      state_ = journal;
      state_.dirty = true;
    }
    return HostsRepair::failed;
  }
  remove_hosts_journal(hosts_journal_path(path));
  if (done.result == Edited::written) flush_dns_cache();
  return HostsRepair::repaired;
}

HostsSwitch HostsEditor::switch_to(const std::vector<Text>& hosts, const std::function<void()>& after_write) {
  const Text path = this->path();
  report_ = HostsReport();
  report_.path = path;
  if (hosts == written_) return HostsSwitch::unchanged;
  // A host whose own line the file has now and will not have after: while
  // it is there, the file is still in the state before the switch.
  Text marker;
  for (const Text& h : written_) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) {
      marker = h;
      break;
    }
  }
  if (!state_.dirty || marker.empty()) {
    // Nothing of ours to switch from, or no line to tell the two states
    // apart by: a kill in the middle could not be repaired for certain.
    report_.failed = true;
    return HostsSwitch::failed;
  }
  if (!load_lines(path)) {
    hold_descriptor_reserve();
    report_.failed = true;
    return HostsSwitch::failed;
  }
  const std::vector<Text> own = own_hosts_of(state_, hooks_.handled_hosts);
  const HostsState before = state_;
  Text unbroken_last;
  auto edit = [this, &before, &own, &hosts, &unbroken_last](HostsLineList& lines) {
    // Back to the file as the user has it, then as Start would make it.
    remove_own_lines(lines, own);
    take_back_given_break(lines, before.unbroken_last);
    put_back_lines(lines, before.remembered);
    lines.take_file_break_again();
    return add_provider_lines(lines, hosts, unbroken_last);
  };
  auto next_state = [&](std::vector<RememberedLine> taken) {
    HostsState next;
    next.hosts_path = path;
    next.dirty = true;
    next.remembered = std::move(taken);
    next.unbroken_last = unbroken_last;
    next.own_hosts = before.own_hosts;
    for (const Text& host : hosts) {
      if (std::find(next.own_hosts.begin(), next.own_hosts.end(), host) == next.own_hosts.end()) {
        next.own_hosts.push_back(host);
      }
    }
    next.before_marker = marker;
    next.before = {before.remembered, before.unbroken_last};
    return next;
  };
  const EditResult done = edit_file(path, edit, next_state);
  lines_.clear();
  if (done.result == Edited::failed) {
    // edit_file told the guard and the journal the state before again.
    state_ = before;
    return HostsSwitch::failed;
  }
  state_ = done.state;
  if (done.result == Edited::read_back_differs) {
    // Written, but not as meant: both states stay known for a repair.
    failed_ = true;
    return HostsSwitch::failed;
  }
  // Done: the file is in the new state alone.
  state_.before_marker.clear();
  state_.before = HostsBefore();
  publish_state(state_);
  written_ = hosts;
  if (after_write) after_write();
  if (done.result == Edited::written) {
    flush_dns_cache();
    wait_with_messages(settings_.write_wait_ms);
  }
  return HostsSwitch::switched;
}

void HostsEditor::release_text() {
  lines_.release();
  on_disk_ = std::string_view();
}
