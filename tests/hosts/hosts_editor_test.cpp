#include "hosts/hosts_editor.h"

#include <gtest/gtest.h>

#include "common/message_box.h"
#include "common/wait.h"
#include "tests/common/temp_folder.h"

namespace {

const Text STARTED =
    "Tovrendi启动成功....\r\n\r\n若速度仍然过慢可搭配 [Quellix Hosts Editor] 修改对应的Steam下载CDN的hosts来改善速度";
const Text LOAD_FAILED = "载入hosts文件失败!请检查程序是否权限不足/安全软件阻止了该行为!";
const Text WRITE_FAILED = "Hosts写入失败,请检查是否权限不足/安全软件阻止了该行为!";

const Text& H(int n) { return host_table()[static_cast<size_t>(n - 1)]; }

struct Box {
  Text text, title;
  unsigned style;
  bool operator==(const Box&) const = default;
};
void PrintTo(const Box& b, std::ostream* os) { *os << "{" << b.text << " | " << b.title << " | " << b.style << "}"; }

class HostsEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("hosts");
    HostsEditorSettings& s = hosts_editor_settings();
    s.hosts_path = path;
    s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
    set_message_box_sink([this](const Text& t, const Text& title, unsigned style) { boxes.push_back({t, title, style}); });
    set_hosts_editor_hooks({[this] { return profile; }, [this](bool on) { start_enabled.push_back(on); }});
  }
  void TearDown() override {
    set_message_box_sink(nullptr);
    set_hosts_editor_hooks({});
    hosts_editor_settings() = {};
    release_hosts_text();
  }
  Bytes file() const { return read_file_bytes(path); }

  TempFolder dir;
  std::string path;
  const ProviderProfile* profile = profile_by_radio("wangsu");
  std::vector<Box> boxes;
  std::vector<bool> start_enabled;
};

Text wangsu_loopback_lines() {
  Text out;
  for (int n : {1, 4, 5, 6, 7, 9, 8, 10}) out += "127.0.0.249 " + H(n) + "\r\n\r\n";
  return out;
}

TEST_F(HostsEditor, ApplyForWangsuOnLocalhostWritesTheLoopbackLines) {
  write_file_bytes(path, "127.0.0.1 localhost");
  prepare_hosts(HOSTS_APPLY);
  EXPECT_EQ(file(), "127.0.0.1 localhost\r\n" + wangsu_loopback_lines());
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED, "done!", 0x2000}}));
  EXPECT_TRUE(start_enabled.empty());
  EXPECT_TRUE(hosts_lines().empty());
}

TEST_F(HostsEditor, CleanupAfterApplyRestoresTheOtherLinesExactly) {
  write_file_bytes(path, "\r\n# my hosts \xB5\xD8\xD6\xB7\n127.0.0.1 localhost\r\r\n1.2.3.4 " + H(4) +
                             "\n\n5.6.7.8 x." + H(4) + "\r10.0.0.1 pinned." + H(2) + ".cn\n  \nlast");
  prepare_hosts(HOSTS_APPLY);
  prepare_hosts(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "# my hosts \xB5\xD8\xD6\xB7\r\n127.0.0.1 localhost\r\n5.6.7.8 x." + H(4) + "\r\n10.0.0.1 pinned." +
                        H(2) + ".cn\r\n  \r\nlast\r\n");
  EXPECT_EQ(boxes.size(), 1u);  // the cleanup tells nothing on success
}

TEST_F(HostsEditor, CleanupOfOnlyHandledLinesLeavesAnEmptyFileThatLoadsAsLocalhost) {
  write_file_bytes(path, "127.0.0.249 " + H(3) + "\r\n\r\n# " + H(10) + "\n1.1.1.1 " + H(7) + "\n");
  prepare_hosts(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "");
  profile = nullptr;
  prepare_hosts(HOSTS_CLEANUP);
  EXPECT_EQ(file(), "127.0.0.1 localhost\r\n");
}

TEST_F(HostsEditor, NoRadioCheckedWritesTheLinesBackNormalised) {
  profile = nullptr;
  write_file_bytes(path, "a\nb\r\n\r\nc 1.1.1.1 " + H(4));
  prepare_hosts(HOSTS_APPLY);
  EXPECT_EQ(file(), "a\r\nb\r\nc 1.1.1.1 " + H(4) + "\r\n");
  EXPECT_EQ(boxes, (std::vector<Box>{{STARTED, "done!", 0x2000}}));
}

TEST_F(HostsEditor, MissingFileIsCreatedAsLocalhost) {
  prepare_hosts(HOSTS_APPLY);
  EXPECT_EQ(file(), "127.0.0.1 localhost\r\n" + wangsu_loopback_lines());
  EXPECT_EQ(dir.entries(), "hosts");
}

TEST_F(HostsEditor, LeftoverLoopbackLinesOfAnyHandledHostGoInApplyButPinnedTargetsStay) {
  // H2 is wangsu's own target: a leftover loopback line for it would send
  // every download back to this program.
  write_file_bytes(path, "127.0.0.1 localhost\n127.0.0.249 " + H(2) + " \n10.0.0.1 " + H(2) + "\n127.0.0.249 " + H(3) +
                             "\n");
  prepare_hosts(HOSTS_APPLY);
  EXPECT_EQ(file(), "127.0.0.1 localhost\r\n10.0.0.1 " + H(2) + "\r\n" + wangsu_loopback_lines());
}

TEST_F(HostsEditor, NulAndCtrlZDoNotEndTheFile) {
  Bytes with_nul = Bytes("a\0b\r\n", 5) + "\x1A tail\r\nafter " + H(5) + ".x\r\n";
  write_file_bytes(path, with_nul);
  prepare_hosts(HOSTS_CLEANUP);
  EXPECT_EQ(file(), with_nul);
}

struct FailureCase {
  const char* name;
  int mode;
  Text text;
  bool start_enabled;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HostsEditorWriteFailure : public HostsEditor, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HostsEditorWriteFailure, KeepsTheOldBytesAndShowsTheModesMessage) {
  const Bytes old_bytes = "127.0.0.1 localhost\r\n1.1.1.1 " + H(1) + "\r\n";
  write_file_bytes(path, old_bytes);
  {
    WriteBlocker block(path);
    if (!block.active()) GTEST_SKIP() << block.reason();
    prepare_hosts(GetParam().mode);
  }
  EXPECT_EQ(file(), old_bytes);
  EXPECT_EQ(dir.entries(), "hosts");
  EXPECT_EQ(boxes, (std::vector<Box>{{GetParam().text, "Error", 0x2040}}));
  EXPECT_EQ(start_enabled, std::vector<bool>{GetParam().start_enabled});
  EXPECT_TRUE(hosts_lines().empty());
}

Text remove_failed_text() {
  Text t = "Hosts删除失败,请尝试手动删除,涉及域名:";
  for (int n = 1; n <= 10; ++n) t += "\r\n" + H(n);
  return t;
}

INSTANTIATE_TEST_SUITE_P(Modes, HostsEditorWriteFailure,
                         ::testing::Values(FailureCase{"Apply", HOSTS_APPLY, WRITE_FAILED, false},
                                           FailureCase{"Cleanup", HOSTS_CLEANUP, remove_failed_text(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostsEditor, OpenFailureShowsTheLoadMessageAndEnablesStart) {
  // A folder where the file should be: it exists, but cannot be opened as a file.
  hosts_editor_settings().hosts_path = dir.path();
  prepare_hosts(HOSTS_APPLY);
  EXPECT_EQ(boxes, (std::vector<Box>{{LOAD_FAILED, "Failure", 0x2010}}));
  EXPECT_EQ(start_enabled, std::vector<bool>{true});
  EXPECT_EQ(dir.entries(), "");
}

#ifndef _WIN32
// The wait after a successful write keeps messages flowing; an exit that
// runs inside it cleans up, and the interrupted apply must not undo that.
TEST_F(HostsEditor, ExitInsideTheWaitAfterApplyCleansUp) {
  write_file_bytes(path, "127.0.0.1 localhost\n");
  hosts_editor_settings().write_wait_ms = 20;
  bool exited = false;
  set_message_pump([&] {
    if (exited) return;
    exited = true;
    clear_hosts_lines();
    prepare_hosts(HOSTS_CLEANUP);
  });
  prepare_hosts(HOSTS_APPLY);
  set_message_pump(nullptr);
  EXPECT_TRUE(exited);
  EXPECT_EQ(file(), "127.0.0.1 localhost\r\n");
  EXPECT_TRUE(hosts_lines().empty());
}
#endif

}  // namespace
