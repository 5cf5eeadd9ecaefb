// The Windows side against real files in this prefix: the path from
// "windir", the DACL grant, the attribute reset and the bound functions.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/message_box.h"
#include "common/system_binding_win32.h"
#include "hosts/grant_file_access_win32.h"
#include "app/provider_profiles.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "tests/common/exit_code.h"
#include "tests/common/temp_folder.h"

namespace {

class WindowsHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system's own hosts file (no path given): no real name is looked up from a test.
    HostsEditorSettings s;
    s.resolves_to_loopback = [](const Text&) { return true; };
    s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
    editor = std::make_unique<HostsEditor>(Text(), s);
    set_message_box_sink([this](const Text& t, const Text& title, unsigned) { boxes.push_back(title + ": " + t); });
    char old[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("windir", old, MAX_PATH);
    old_windir = Text(old, n < MAX_PATH ? n : 0);
    std::filesystem::create_directories(dir.file("system32\\drivers\\etc"));
    SetEnvironmentVariableA("windir", dir.path().c_str());
    path = dir.file("system32\\drivers\\etc\\hosts");
    use_provider(nullptr);
  }
  // The hooks the program sets, for the provider with this radio (or none).
  void use_provider(const char* radio) {
    HostsEditorHooks hooks;
    hooks.redirected_hosts = [radio] {
      return radio ? profile_by_radio(radio)->redirected_hosts : std::vector<Text>();
    };
    hooks.set_start_enabled = [](bool) {};
    hooks.handled_hosts.assign(host_table().begin(), host_table().end());
    editor->set_hooks(std::move(hooks));
  }
  void TearDown() override {
    SetEnvironmentVariableA("windir", old_windir.c_str());
    set_message_box_sink(nullptr);
  }

  TempFolder dir;
  Text old_windir;
  std::unique_ptr<HostsEditor> editor;
  std::string path;
  std::vector<Text> boxes;
};

TEST_F(WindowsHosts, PathComesFromWindirReadAtEachUse) {
  EXPECT_EQ(editor->path(), dir.path() + "\\system32\\drivers\\etc\\hosts");
  SetEnvironmentVariableA("windir", nullptr);
  EXPECT_EQ(editor->path(), "\\system32\\drivers\\etc\\hosts");
}

TEST_F(WindowsHosts, ApplyCreatesTheFileUnderWindirAndCleanupGivesItBackAsCreated) {
  use_provider("ali");
  editor->prepare(HOSTS_APPLY);
  Bytes written = read_file_bytes(path);
  EXPECT_EQ(written.rfind("127.0.0.1 localhost\r\n127.0.0.249 dl.steam.clngaa.com\r\n\r\n", 0), 0u) << written;
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(read_file_bytes(path), "127.0.0.1 localhost") << "as it was created";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("done!: ", 0), 0u);
  EXPECT_EQ(dir.entries(), "system32");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("system32\\drivers\\etc")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(WindowsHosts, ReadOnlyHiddenSystemFileIsResetToArchiveAndRewritten) {
  // A line of the program's own, so that the clean-up has work to do.
  write_file_bytes(path, "127.0.0.1 localhost\r\n127.0.0.249 dl.steam.clngaa.com\r\n");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  editor->prepare(HOSTS_CLEANUP);
  EXPECT_EQ(read_file_bytes(path), "127.0.0.1 localhost\r\n");
  EXPECT_EQ(GetFileAttributesA(path.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            0u);
  EXPECT_TRUE(boxes.empty());
}

// Wine maps a DACL onto the Unix mode bits and does not keep this entry, so
// what is checked here is that all three calls succeed and the trustee.
TEST_F(WindowsHosts, GrantSucceedsForTheAdministratorsSid) {
  write_file_bytes(path, "x");
  // GRANT_ACCESS adds to the rights the trustee already has, while SET_ACCESS replaces them; both
  // must be accepted.
  ASSERT_TRUE(grant_file_access(path.c_str(), administrators_sid(), HOSTS_ADMIN_ACCESS, GRANT_ACCESS));
  ASSERT_TRUE(grant_file_access(path.c_str(), administrators_sid(), HOSTS_ADMIN_ACCESS, SET_ACCESS));
  EXPECT_FALSE(grant_file_access(dir.file("missing").c_str(), administrators_sid(), HOSTS_ADMIN_ACCESS, GRANT_ACCESS));
  // The SID is S-1-5-32-544, however the accounts are named here.
  PSID admins = nullptr;
  // Builds the SID a second time from its parts, authority 5 with the sub-authorities 32 and 544,
  // and so checks administrators_sid() without any account name.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  static SystemFunction<decltype(&::AllocateAndInitializeSid)> alloc{"advapi32.dll", "AllocateAndInitializeSid"};
  static SystemFunction<decltype(&::EqualSid)> equal{"advapi32.dll", "EqualSid"};
  static SystemFunction<decltype(&::FreeSid)> free_sid{"advapi32.dll", "FreeSid"};
  ASSERT_TRUE(alloc()(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  // EXPECT and not ASSERT, so that a mismatch still reaches the call that frees the SID.
  EXPECT_TRUE(equal()(admins, administrators_sid()));
  free_sid()(admins);
}

// Runs in the death test's child process. The box text goes to stderr, because that is the output
// GoogleTest matches against the pattern.
void bind_missing_dns_export() {
  set_message_box_sink([](const Text& text, const Text&, unsigned style) {
    fprintf(stderr, "box style=%u text=%s\n", style, text.c_str());
  });
  bind_system_function("dnsapi.dll", "DnsFlushResolverCacheMissing");
}

// Style 8208 is 0x2010. The pattern requires the function's name before the library's, and the
// process must end with FATAL_EXIT_CODE instead of going on without the function.
TEST(WindowsHostsBindingDeathTest, MissingDnsapiExportEndsWithMinusOne) {
  EXPECT_EXIT(bind_missing_dns_export(), ::testing::ExitedWithCode(FATAL_EXIT_CODE),
              "style=8208 text=.*DnsFlushResolverCacheMissing.*dnsapi.dll");
}

}  // namespace
