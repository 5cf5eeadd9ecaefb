#include "hosts/hosts_editor.h"

#include "app/provider_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/message_box.h"
#include "common/wait.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_journal.h"
#include "hosts/hosts_memory.h"
#include "tests/common/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// The box texts are compared whole, so a change to the program's wording has to be repeated here.
const Text STARTED =
    "Tovrendi启动成功....\r\n\r\n若速度仍然过慢可搭配 [Quellix Hosts Editor] 修改对应的Steam下载CDN的hosts来改善速度";
const Text LOAD_FAILED = "载入hosts文件失败!请检查程序是否权限不足/安全软件阻止了该行为!";
const Text WRITE_FAILED = "Hosts写入失败,请检查是否权限不足/安全软件阻止了该行为!";

// Hosts are numbered from 1: H(1) is host_table()[0] and H(10) is host_table()[9]. H(0) would wrap
// to a huge index.
const Text& H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }
std::vector<Text> all_hosts() { return std::vector<Text>(host_table().begin(), host_table().end()); }

// One recorded message box. The defaulted == lets a test compare the whole list, so an extra box,
// a missing one or a wrong order fails as well as a wrong text.
struct Box {
  Text text, title;
  unsigned style;
  bool operator==(const Box&) const = default;
};
// GoogleTest finds PrintTo by the argument's type and prints these fields on a failure, where it
// would otherwise dump raw bytes.
void PrintTo(const Box& b, std::ostream* os) { *os << "{" << b.text << " | " << b.title << " | " << b.style << "}"; }

// Each case edits through an editor of its own, as the program's start
// builds one.
class HostsEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("hosts");
    set_message_box_sink([this](const Text& t, const Text& title, unsigned style) { boxes.push_back({t, title, style}); });
    new_editor(path);
  }
  void TearDown() override { set_message_box_sink(nullptr); }
  // A fresh editor of `at`, as a new process would have it.
  void new_editor(const Text& at) {
    HostsEditorSettings s;
    s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
    editor = std::make_unique<::HostsEditor>(at, s);
    HostsEditorHooks hooks;
    hooks.redirected_hosts = [this] { return profile ? profile->redirected_hosts : std::vector<Text>(); };
    hooks.set_start_enabled = [this](bool on) { start_enabled.push_back(on); };
    hooks.handled_hosts.assign(host_table().begin(), host_table().end());
    editor->set_hooks(std::move(hooks));
  }
  Bytes file() const { return read_file_bytes(path); }

  TempFolder dir;
  std::string path;
  const ProviderProfile* profile = profile_by_radio("wangsu");
  std::vector<Box> boxes;
  std::vector<bool> start_enabled;
  std::unique_ptr<::HostsEditor> editor;
};

const Text NATIVE(NATIVE_LINE_BREAK);

// The order is spelled out, 9 before 8 included, so that a change in the order of wangsu's
// redirected hosts is noticed. The second break after each host makes the empty line that belongs
// to it.
Text wangsu_loopback_lines(const Text& brk = NATIVE) {
  Text out;
  for (int n : {1, 4, 5, 6, 7, 9, 8, 10}) out += "127.0.0.249 " + H(n) + brk + brk;
  return out;
}

TEST_F(HostsEditor, ApplyForWangsuOnLocalhostWritesTheLoopbackLines) {
  write_file_bytes(path, "127.0.0.1 localhost");
  editor->prepare(HOSTS_APPLY);
  // No break in the file: the platform's own.
  EXPECT_EQ(file(), "127.0.0.1 localhost" + NATIVE + wangsu_loopback_lines());
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED, "done!", 0x2000}}));
  EXPECT_TRUE(start_enabled.empty());
  EXPECT_EQ(editor->line_count(), 0u);
}

TEST_F(HostsEditor, CleanupAfterApplyGivesBackEveryByte) {
  const Bytes original = "\r\n# my hosts \xB5\xD8\xD6\xB7\n127.0.0.1 localhost\r\r\n1.2.3.4 " + H(4) + "\n\n5.6.7.8 x." +
                         H(4) + "\r10.0.0.1 pinned." + H(2) + ".cn\n  \nlast";
  write_file_bytes(path, original);
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(file(), "\r\n# my hosts \xB5\xD8\xD6\xB7\n127.0.0.1 localhost\r\r\n\n5.6.7.8 x." + H(4) + "\r10.0.0.1 pinned." +
                        H(2) + ".cn\n  \nlast\r\n" + wangsu_loopback_lines("\r\n"))
      << "the first break is CR LF; the last line gets it before the program's lines";
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), original);
  EXPECT_EQ(boxes.size(), 1u);  // the cleanup tells nothing on success
  EXPECT_EQ(dir.entries(), "hosts");
}

TEST_F(HostsEditor, CleanupTakesOutOnlyOwnLinesAndAnEmptyResultLoadsAsLocalhost) {
  write_file_bytes(path, "127.0.0.249 " + H(3) + "\r\n\r\n# " + H(10) + "\n1.1.1.1 " + H(7) + "\n\n");
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "# " + H(10) + "\n1.1.1.1 " + H(7) + "\n\n") << "the own line goes with its empty line only";
  write_file_bytes(path, "127.0.0.249 " + H(3) + "\r\n\r\n127.0.0.249 " + H(9) + " \r\n");
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "");
  profile = nullptr;
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(file(), "127.0.0.1 localhost");
}

TEST_F(HostsEditor, NoRadioCheckedLeavesEveryByte) {
  profile = nullptr;
  write_file_bytes(path, "a\nb\r\n\r\nc 1.1.1.1 " + H(4));
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(file(), "a\nb\r\n\r\nc 1.1.1.1 " + H(4));
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED, "done!", 0x2000}}));
}

TEST_F(HostsEditor, MissingFileIsCreatedAsLocalhostAndComesBackAsCreated) {
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(file(), "127.0.0.1 localhost" + NATIVE + wangsu_loopback_lines());
  // The break Start gave the last line is remembered, for a repair too.
  HostsState state;
  ASSERT_EQ(read_hosts_journal(path, state), JournalRead::read);
  EXPECT_EQ(state.unbroken_last, "127.0.0.1 localhost");
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "127.0.0.1 localhost");
  EXPECT_EQ(dir.entries(), "hosts");
}

TEST_F(HostsEditor, LeftoverLoopbackLinesOfAnyHandledHostGoInApplyButPinnedTargetsStay) {
  // H2 is wangsu's own target: a leftover loopback line for it would send
  // every download back to this program.
  write_file_bytes(path, "127.0.0.1 localhost\n127.0.0.249 " + H(2) + " \n10.0.0.1 " + H(2) + "\n127.0.0.249 " + H(3) +
                             "\n");
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(file(), "127.0.0.1 localhost\n10.0.0.1 " + H(2) + "\n" + wangsu_loopback_lines("\n"));
}

TEST_F(HostsEditor, NulAndCtrlZDoNotEndTheFile) {
  Bytes with_nul = Bytes("a\0b\r\n", 5) + "\x1A tail\r\nafter " + H(5) + ".x\r\n";
  write_file_bytes(path, with_nul);
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), with_nul);
}

struct FailureCase {
  const char* name;
  int mode;
  Text text;
  bool start_enabled;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Joins the editor fixture with a parameter, so each failure case runs in a fresh folder with
// fresh editor state.
class HostsEditorWriteFailure : public HostsEditor, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HostsEditorWriteFailure, KeepsTheOldBytesAndShowsTheModesMessage) {
  const Bytes old_bytes = "127.0.0.1 localhost\r\n1.1.1.1 " + H(1) + "\r\n";
  write_file_bytes(path, old_bytes);
  // Cleanup has something to take out only after a Start that wrote.
  if (GetParam().mode == HOSTS_CLEANUP) editor->prepare(HOSTS_APPLY);
  const Bytes before = file();
  const std::string entries = dir.entries();
  boxes.clear();
  {
    WriteBlocker block(path);
    if (!block.active()) GTEST_SKIP() << block.reason();
    editor->prepare(GetParam().mode);
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(dir.entries(), entries);
  EXPECT_EQ(boxes, (std::vector<Box>{{GetParam().text, "Error", 0x2040}}));
  EXPECT_EQ(start_enabled, std::vector<bool>{GetParam().start_enabled});
  EXPECT_EQ(editor->line_count(), 0u);
  EXPECT_TRUE(editor->write_failed());
}

// Names all ten handled hosts in table order, not just the eight that wangsu redirects, since the
// user may have to remove any of them by hand.
Text remove_failed_text() {
  Text t = "Hosts删除失败,请尝试手动删除,涉及域名:";
  for (int n = 1; n <= 10; ++n) t += "\r\n" + H(n);
  return t;
}

// GoogleTest builds the test names from `name`, so it must be unique and hold only letters, digits
// and underscores. The same goes for the other suites below.
INSTANTIATE_TEST_SUITE_P(Modes, HostsEditorWriteFailure,
                         ::testing::Values(FailureCase{"Apply", HOSTS_APPLY, WRITE_FAILED, true},
                                           FailureCase{"Cleanup", HOSTS_CLEANUP, remove_failed_text(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostsEditor, OpenFailureShowsTheLoadMessageAndEnablesStart) {
  // A folder where the file should be: it exists, but cannot be opened as a file.
  new_editor(dir.path());
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(boxes, (std::vector<Box>{{LOAD_FAILED, "Failure", 0x2010}}));
  EXPECT_EQ(start_enabled, std::vector<bool>{true});
  EXPECT_EQ(dir.entries(), "");
}

// What identifies the file on disk: a rewrite changes at least one of these.
struct FileIdentity {
  // A rewrite in place keeps the inode and changes only this time; a replacement by a new file
  // changes the inode.
  std::filesystem::file_time_type mtime;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Without stat, as on Windows, or when it fails, the inode stays 0 and only the time is compared.
FileIdentity identity_of(const std::string& path) {
  FileIdentity id{std::filesystem::last_write_time(path)};
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) id.inode = st.st_ino;
#endif
  return id;
}
// Back-dated, so that a rewrite within the same clock tick still shows.
void age(const std::string& path) {
  // Must run before identity_of() takes its snapshot, since it changes the very time that is
  // compared.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
}

// Ends each line with CR LF, the last one too: {"a", "b"} gives "a\r\nb\r\n".
Text lines(std::initializer_list<Text> list) {
  Text out;
  for (const Text& l : list) out += l + "\r\n";
  return out;
}
// Takes the hosts from the profile in their order, so it follows a change of the table, unlike
// wangsu_loopback_lines(), which checks the order itself.
Text own_block(const char* radio, const Text& brk) {
  Text out;
  for (const Text& h : profile_by_radio(radio)->redirected_hosts) out += "127.0.0.249 " + h + brk + brk;
  return out;
}

struct RoundTripCase {
  const char* name;
  const char* radio;
  Bytes original;
  // Holds what is left once the lines naming a redirected host are out. Comments count as well:
  // with baishan "# " + H(7) + " mirror" goes, while the same kind of line in capitals stays.
  Bytes after_start;  // before the loopback block
  // The first CR LF or LF in the original decides it. A file with only lone CRs gets the
  // platform's break instead, although a lone CR does end a line when lines are removed.
  Text brk;           // the loopback block's break
  // Empty means "same as original", so an empty file cannot be expected through this field.
  Bytes after_exit;   // the original, unless said otherwise
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class StartThenExit : public HostsEditor, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(StartThenExit, ExitGivesBackTheFileStartFound) {
  const RoundTripCase& c = GetParam();
  profile = profile_by_radio(c.radio);
  write_file_bytes(path, c.original);
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(file(), c.after_start + own_block(c.radio, c.brk));
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), c.after_exit.empty() ? c.original : c.after_exit);
  EXPECT_EQ(dir.entries(), "hosts");
  EXPECT_FALSE(editor->write_failed());
}

// baishan redirects H2 H3 H1 H7 H9 H8 H10 and downloads from H6; wangsu
// redirects H1 H4 H5 H6 H7 H9 H8 H10 and downloads from H2.
INSTANTIATE_TEST_SUITE_P(
    Files, StartThenExit,
    ::testing::Values(
        RoundTripCase{"PinsOfRedirectedHosts", "baishan",
                      "127.0.0.1 localhost\n1.2.3.4 " + H(6) + "\n5.6.7.8 " + H(2) + " # my pinned node\n::1 x\n",
                      "127.0.0.1 localhost\n1.2.3.4 " + H(6) + "\n::1 x\n", "\n", ""},
        RoundTripCase{"PinOfTheTargetHostStaysThroughout", "wangsu", "9.9.9.9 " + H(2) + "\r\n9.9.9.8 " + H(4),
                      "9.9.9.9 " + H(2) + "\r\n", "\r\n", ""},
        RoundTripCase{"CommentsNamingHostsAndCapitals", "baishan",
                      "# " + H(7) + " mirror\r\n1.1.1.1 CDN-WS.CONTENT.STEAMCHINA.COM\r\n# " + H(1) + "\r\n",
                      "1.1.1.1 CDN-WS.CONTENT.STEAMCHINA.COM\r\n", "\r\n", ""},
        RoundTripCase{"LeftoversOfAnEarlierRunAreNotPutBack", "baishan",
                      "a\n127.0.0.249 " + H(6) + "\n127.0.0.249 " + H(2) + "\n\nb\n", "a\nb\n", "\n", "a\nb\n"},
        RoundTripCase{"GbkAndNulBytes", "wangsu",
                      Bytes("# \xB5\xD8\xD6\xB7 \0 x\n7.7.7.7 ", 19) + H(5) + "\n\xB3\xA4\xB6\xC8 " + H(3) + "\n",
                      Bytes("# \xB5\xD8\xD6\xB7 \0 x\n", 11) + "\xB3\xA4\xB6\xC8 " + H(3) + "\n", "\n", ""},
        // A Debian file: LF breaks, an empty line between two sections.
        RoundTripCase{"LfFileWithSections", "baishan",
                      "127.0.0.1\tlocalhost\n127.0.1.1\tbox\n\n# IPv6\n::1     localhost ip6-localhost\n",
                      "127.0.0.1\tlocalhost\n127.0.1.1\tbox\n\n# IPv6\n::1     localhost ip6-localhost\n", "\n", ""},
        RoundTripCase{"LastLineWithoutBreakGetsOneAndLosesIt", "wangsu", "a\r\n\r\nb  ", "a\r\n\r\nb  \r\n", "\r\n", ""},
        RoundTripCase{"RemovedLinesKeepTheirBreaksAndTheEmptyLinesAround", "wangsu",
                      "a\n\n1.1.1.1 " + H(4) + "\r\n\n2.2.2.2 " + H(5) + "\rb\n3.3.3.3 " + H(6),
                      "a\n\n\nb\n", "\n", ""},
        RoundTripCase{"OnlyLoneCrBreaks", "wangsu", "a\r1.1.1.1 " + H(4) + "\rb\r", "a\rb\r", NATIVE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostsEditor, ExitWithoutStartTouchesNothing) {
  // Not normalised, and naming a handled host: still nothing to do.
  write_file_bytes(path, "127.0.0.1 localhost\n1.1.1.1 " + H(4) + "\n\n");
  age(path);
  const FileIdentity before = identity_of(path);
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "127.0.0.1 localhost\n1.1.1.1 " + H(4) + "\n\n");
  EXPECT_EQ(identity_of(path), before);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(start_enabled.empty());
}

TEST_F(HostsEditor, ExitAfterAFailedStartTouchesNothingAndSaysNothing) {
  const Bytes original = "127.0.0.1 localhost\n1.1.1.1 " + H(4) + "\n";
  write_file_bytes(path, original);
  {
    WriteBlocker block(path);
    if (!block.active()) GTEST_SKIP() << block.reason();
    editor->prepare(HOSTS_APPLY);
  }
  age(path);
  const FileIdentity before = identity_of(path);
  boxes.clear();
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), original);
  EXPECT_EQ(identity_of(path), before);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(dir.entries(), "hosts");
}

TEST_F(HostsEditor, AWriteThatChangesNothingIsNotMade) {
  profile = nullptr;
  write_file_bytes(path, "a\r\nb\r\n");
  age(path);
  const FileIdentity before = identity_of(path);
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(identity_of(path), before);
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED, "done!", 0x2000}}));
}

TEST_F(HostsEditor, TheJournalHoldsWhatStartTookOutUntilExitPutsItBack) {
  const Text journal = hosts_journal_path(path);
  write_file_bytes(path, "127.0.0.1 localhost\n");
  editor->prepare(HOSTS_APPLY);
  // Nothing taken out, but the record names the lines it wrote.
  HostsState written;
  ASSERT_EQ(read_hosts_journal(path, written), JournalRead::read);
  EXPECT_TRUE(written.remembered.empty());
  EXPECT_EQ(written.own_hosts, profile->redirected_hosts);
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(dir.entries(), "hosts");

  write_file_bytes(path, "127.0.0.1 localhost\n1.1.1.1 " + H(4) + "\n");
  editor->prepare(HOSTS_APPLY);
  HostsState state;
  ASSERT_EQ(read_hosts_journal(path, state), JournalRead::read);
  EXPECT_TRUE(state.dirty);
  EXPECT_EQ(state.remembered, (std::vector<RememberedLine>{{"127.0.0.1 localhost", 1, "1.1.1.1 " + H(4) + "\n"}}));
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(dir.entries(), "hosts");
  EXPECT_EQ(file(), "127.0.0.1 localhost\n1.1.1.1 " + H(4) + "\n");
}

// Killed the moment Exit's write is in the file but its record is not yet
// gone: the guard (or the next start) repairs from that record, and the
// file it repairs is already the one Exit gave back. Nothing goes in twice.
TEST_F(HostsEditor, AKillBetweenExitsWriteAndTheEndOfItsRecordLeavesTheOriginal) {
  const Text journal = hosts_journal_path(path);
  const Bytes originals[] = {
      "127.0.0.1 localhost\n5.6.7.8 " + H(2) + "\n# " + H(7) + "\n",
      "# a\r\n\r\n1.1.1.1 " + H(4) + "\r\n\r\n9.9.9.9 " + H(1) + "\r\n# z",
      "1.1.1.1 " + H(4) + "\n1.1.1.2 " + H(5) + "\n\n",
  };
  for (const Bytes& original : originals) {
    write_file_bytes(path, original);
    new_editor(path);
    editor->prepare(HOSTS_APPLY);
    ASSERT_NE(file(), original);
    Bytes record_then;
    bool seen = false;
    editor->settings().before_read_back = [&](const Text&) {
      if (seen) return;
      seen = true;
      record_then = read_file_bytes(journal);
    };
    editor->clear_lines();
    editor->prepare(HOSTS_CLEANUP);
    editor->settings().before_read_back = nullptr;
    ASSERT_TRUE(seen);
    ASSERT_EQ(file(), original);
    // The disk as the kill left it: Exit's bytes, and the record of then.
    write_file_bytes(journal, record_then);
    new_editor(path);
    editor->repair(nullptr, all_hosts());
    EXPECT_EQ(file(), original);
    EXPECT_EQ(dir.entries(), "hosts");
  }
}

TEST_F(HostsEditor, WhatTheUserWroteWhileServingIsKept) {
  write_file_bytes(path, "a\n1.1.1.1 " + H(4) + "\nb\n");
  editor->prepare(HOSTS_APPLY);
  // The user edits meanwhile: a new pin at the top, the anchor "b" kept.
  write_file_bytes(path, "# mine\r\n" + file() + "2.2.2.2 other.test\r\n");
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "# mine\r\na\n1.1.1.1 " + H(4) + "\nb\n2.2.2.2 other.test\r\n");
}

// The file is read back after each write: another writer that changes it
// before the read-back makes the write a failure with its own message;
// lines it only appends are its own and leave the write a success.
TEST_F(HostsEditor, AReadBackThatDiffersIsAFailureAndExitStillCleansUp) {
  const Text read_back_differs =
      "Hosts写入后读回的内容与写入的不一致,可能有其他程序同时修改了该文件,请检查hosts文件!";
  write_file_bytes(path, "a\n1.1.1.1 " + H(4) + "\n");
  editor->settings().before_read_back = [](const Text& p) {
    Bytes changed = read_file_bytes(p);
    changed[0] = 'z';
    write_file_bytes(p, changed);
  };
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(boxes, (std::vector<Box>{{read_back_differs, "Error", 0x2040}}));
  EXPECT_EQ(start_enabled, std::vector<bool>{true});
  EXPECT_TRUE(editor->write_failed());
  EXPECT_TRUE(editor->last_report().failed);
  EXPECT_TRUE(editor->last_report().read_back_differs);
  // The file may hold the program's lines: Exit takes them out.
  editor->settings().before_read_back = nullptr;
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  // Its anchor "a" is gone with the other writer's change: it goes on top.
  EXPECT_EQ(file(), "1.1.1.1 " + H(4) + "\nz\n");
  EXPECT_FALSE(editor->file_dirty());
}

TEST_F(HostsEditor, LinesAppendedBeforeTheReadBackAreNoFailure) {
  write_file_bytes(path, "a\n");
  editor->settings().before_read_back = [](const Text& p) {
    write_file_bytes(p, read_file_bytes(p) + "9.9.9.9 theirs\n");
  };
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED, "done!", 0x2000}}));
  EXPECT_FALSE(editor->last_report().failed);
}

// What each edit reports: the lines it added, took out and put back.
TEST_F(HostsEditor, TheOutcomeCountsWhatChangedAndNamesThePath) {
  write_file_bytes(path, "a\n1.1.1.1 " + H(4) + "\n127.0.0.249 " + H(3) + "\n\n# " + H(5) + "\n");
  editor->prepare(HOSTS_APPLY);
  HostsReport o = editor->last_report();
  EXPECT_EQ(o.path, path);
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(std::vector<size_t>({o.added, o.taken_out, o.put_back}), std::vector<size_t>({8, 3, 0}))
      << "two by the rule and one leftover; the leftover's empty line is no line of its own";
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  o = editor->last_report();
  EXPECT_EQ(std::vector<size_t>({o.added, o.taken_out, o.put_back}), std::vector<size_t>({0, 8, 2}));
}

// After Start's write, each redirected host is looked up; the ones that do
// not come back as 127.0.0.249 are named in a second line of the box.
TEST_F(HostsEditor, HostsTheResolverDoesNotSendToUsAreNamed) {
  write_file_bytes(path, "127.0.0.1 localhost\n");
  std::vector<Text> asked;
  editor->settings().resolves_to_loopback = [&](const Text& host) {
    asked.push_back(host);
    return host != H(4) && host != H(9);
  };
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(asked, profile->redirected_hosts);
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED + "\r\n注意:以下域名没有解析到127.0.0.249(系统的解析程序可能没有读取hosts文件): " +
                                          H(4) + " " + H(9),
                                      "done!", 0x2000}}));
  boxes.clear();
  editor->clear_lines();
  editor->prepare(HOSTS_CLEANUP);
  editor->settings().resolves_to_loopback = [](const Text&) { return true; };
  editor->prepare(HOSTS_APPLY);
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED, "done!", 0x2000}}));
}

struct RepairCase {
  const char* name;
  bool journal;  // the run that died had written its journal
  // The hosts file as the dead run left it, which may or may not still hold loopback lines.
  Bytes on_disk;
  HostsRepair result;
  Bytes after;
};
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class Repair : public HostsEditor, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(Repair, PutsBackWhatARunThatDiedLeft) {
  const RepairCase& c = GetParam();
  if (c.journal) {
    HostsState s;
    s.hosts_path = path;
    s.dirty = true;
    s.remembered = {{"a", 1, "1.1.1.1 " + H(4) + "\r\n"}};
    ASSERT_TRUE(write_hosts_journal(path, encode_hosts_state(s)));
  }
  write_file_bytes(path, c.on_disk);
  age(path);
  const FileIdentity before = identity_of(path);
  EXPECT_EQ(editor->repair(nullptr, all_hosts()), c.result);
  EXPECT_EQ(file(), c.after);
  EXPECT_EQ(dir.entries(), "hosts");
  if (c.after == c.on_disk) {
    EXPECT_EQ(identity_of(path), before);
  }
  // Again, as the next start would: nothing left to do.
  EXPECT_EQ(editor->repair(nullptr, all_hosts()), HostsRepair::clean);
  EXPECT_TRUE(boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Repair,
    ::testing::Values(
        RepairCase{"OwnLinesAndJournal", true, lines({"a", "b"}) + own_block("wangsu", "\r\n"), HostsRepair::repaired,
                   lines({"a", "1.1.1.1 " + H(4), "b"})},
        RepairCase{"JournalButTheFileWasAlreadyPutBack", true, lines({"a", "1.1.1.1 " + H(4), "b"}),
                   HostsRepair::repaired, lines({"a", "1.1.1.1 " + H(4), "b"})},
        RepairCase{"OwnLinesWithoutJournal", false, "a\n127.0.0.249 " + H(2) + "\n# " + H(2) + "\n",
                   HostsRepair::repaired, "a\n# " + H(2) + "\n"},
        RepairCase{"CleanFileIsLeftAlone", false, "a\n1.1.1.1 " + H(4) + "\n", HostsRepair::clean,
                   "a\n1.1.1.1 " + H(4) + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostsEditor, ARepairOfAKilledRunGivesTheBytesExitWouldHave) {
  const Bytes original = "127.0.0.1 localhost\n5.6.7.8 " + H(2) + "\n# " + H(7) + "\n";
  write_file_bytes(path, original);
  profile = profile_by_radio("baishan");
  editor->prepare(HOSTS_APPLY);
  new_editor(path);  // the process is gone; only the disk remains
  EXPECT_EQ(editor->repair(nullptr, all_hosts()), HostsRepair::repaired);
  EXPECT_EQ(file(), original);
  EXPECT_EQ(dir.entries(), "hosts");
}

// The run that repairs may read another host table than the run that
// died: the record (the journal, or the guard's copy) says which lines were
// the program's, so they go whatever the repairing run's table holds.
TEST_F(HostsEditor, ARepairUnderAnotherTableTakesOutTheLinesTheDeadRunWrote) {
  std::vector<Text> mine;
  for (int n = 1; n <= 10; ++n) mine.push_back("mine-h" + std::to_string(n) + ".test");
  const ProviderProfile made = make_provider_profiles(HostTable{
      {mine[0], mine[1], mine[2], mine[3], mine[4], mine[5], mine[6], mine[7], mine[8], mine[9]}, ".mine.test"})[2];
  for (bool by_guard : {false, true}) {
    SCOPED_TRACE(by_guard ? "the guard's copy" : "the journal");
    // Every line has its break and none names a host: Start takes nothing out.
    const Bytes original = "127.0.0.1 localhost\n# " + H(2) + "\n";
    write_file_bytes(path, original);
    profile = &made;
    new_editor(path);
    HostsEditorHooks hooks;
    hooks.redirected_hosts = [&made] { return made.redirected_hosts; };
    hooks.handled_hosts = mine;
    editor->set_hooks(std::move(hooks));
    editor->prepare(HOSTS_APPLY);
    ASSERT_NE(file().find("127.0.0.249 " + mine[1]), Bytes::npos);
    HostsState told;
    ASSERT_EQ(read_hosts_journal(path, told), JournalRead::read);
    new_editor(path);  // the built-in table; the process before is gone
    EXPECT_EQ(editor->repair(by_guard ? &told : nullptr, all_hosts()), HostsRepair::repaired);
    EXPECT_EQ(file(), original);
    EXPECT_EQ(dir.entries(), "hosts");
  }
}

#ifndef _WIN32
// The wait after a successful write keeps messages flowing; an exit that
// runs inside it cleans up, and the interrupted apply must not undo that.
TEST_F(HostsEditor, ExitInsideTheWaitAfterApplyCleansUp) {
  write_file_bytes(path, "127.0.0.1 localhost\n");
  editor->settings().write_wait_ms = 20;
  bool exited = false;
  set_message_pump([&] {
    if (exited) return;
    exited = true;
    editor->clear_lines();
    editor->prepare(HOSTS_CLEANUP);
  });
  editor->prepare(HOSTS_APPLY);
  set_message_pump(nullptr);
  EXPECT_TRUE(exited);
  EXPECT_EQ(file(), "127.0.0.1 localhost\n");
  EXPECT_EQ(editor->line_count(), 0u);
}
#endif

}  // namespace
