// One copy per file on Windows: another process that names the same file
// another way (a hard link, another spelling of the path) finds the lock.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "hosts/hosts_lock.h"
#include "tests/common/temp_folder.h"

namespace {

// What the lock taker beside this test exits with for `path`.
DWORD take_in_another_process(const std::string& path) {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string taker(exe, n);
  // The taker is looked for in this test's own folder, so the working directory does not matter.
  taker = taker.substr(0, taker.find_last_of("\\/") + 1) + "hosts_lock_taker_win32.exe";
  // Both parts are quoted because either path may hold blanks. CreateProcessA takes the command
  // line as a non-const buffer, hence data() on a local string.
  std::string command = "\"" + taker + "\" \"" + path + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(taker.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "could not start " << taker << ": " << GetLastError();
    // 255 is none of the taker's own exit codes, so a failed start cannot pass for an answer about
    // the lock.
    return 255;
  }
  // If the wait runs out, the exit code reads as STILL_ACTIVE (259), which matches no expected
  // value either.
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 255;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

void write(const std::string& path) {
  const HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(f, "# hosts\r\n", 9, &written, nullptr);
  CloseHandle(f);
}

// This process holds the lock through the whole table, and each row asks from a fresh process.
// Every name of the held file must give 3, and files that are not it must give 0.
TEST(HostsLockWindows, EveryNameOfTheHeldFileIsRefusedAndOnlyThat) {
  TempFolder dir;
  const std::string hosts = dir.file("hosts"), link = dir.file("hosts-link"), other = dir.file("other");
  write(hosts);
  write(other);
  CreateDirectoryA(dir.file("sub").c_str(), nullptr);
  // Skips before the lock is taken, so leaving here has nothing to release.
  if (!CreateHardLinkA(link.c_str(), hosts.c_str(), nullptr)) GTEST_SKIP() << "no hard links here: " << GetLastError();
  std::string upper = hosts;
  CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));

  ASSERT_TRUE(take_hosts_lock(hosts).acquired);
  struct Case {
    const char* what;
    std::string path;
    DWORD want;
  };
  const Case cases[] = {
      {"the same path", hosts, 3},
      {"another spelling of it", upper, 3},
      {"a way through another folder", dir.file("sub\\..\\hosts"), 3},
      {"a hard link", link, 3},
      {"another file", other, 0},
      {"a file that does not exist yet", dir.file("new"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(take_in_another_process(c.path), c.want) << c.what;

  release_hosts_lock();
  EXPECT_EQ(take_in_another_process(link), 0u) << "the lock goes with its holder";
}

// A write by replace makes a new file with a new index: the lock by
// identity follows it, and a name made for the new file after that write
// (a hard link here, a bind mount natively) is refused.
TEST(HostsLockWindows, TheLockByIdentityFollowsAReplacedFile) {
  TempFolder dir;
  const std::string hosts = dir.file("hosts"), fresh = dir.file("hosts.new"), link = dir.file("hosts-link");
  write(hosts);
  write(fresh);
  ASSERT_TRUE(take_hosts_lock(hosts).acquired);
  ASSERT_TRUE(MoveFileExA(fresh.c_str(), hosts.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  if (!CreateHardLinkA(link.c_str(), hosts.c_str(), nullptr)) GTEST_SKIP() << "no hard links here: " << GetLastError();
  EXPECT_EQ(take_in_another_process(link), 0u) << "not yet followed: the new file is free (what is mended)";
  follow_hosts_identity(hosts);
  EXPECT_EQ(take_in_another_process(link), 3u);
  release_hosts_lock();
  EXPECT_EQ(take_in_another_process(link), 0u);
}

}  // namespace
