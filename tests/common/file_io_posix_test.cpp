// Linux only (unshare, /proc, extended attributes). What a native write
// keeps of the file it replaces (extended attributes, ACL, owner, hard
// links, a bind mount), and that a kill at any moment leaves
// the old bytes, the new bytes, or the old bytes in a copy that the next run
// puts back.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "common/file_io.h"
#include "tests/common/in_child.h"
#include "tests/common/temp_folder.h"

namespace {

const char* const TEMP = ".hosts.tovrendi-tmp";
const char* const COPY = ".hosts.tovrendi-old";

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string xattr_of(const std::string& path, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none: ") + strerror(errno) + ">" : std::string(buf, static_cast<size_t>(n));
}

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: version 2,
// then (tag, permissions, id) entries sorted by tag.
std::string acl_granting_user(uint32_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint32_t none = 0xFFFFFFFFu;
  const Entry entries[] = {{0x01, 6, none}, {0x02, 4, uid}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}};
  std::string raw(4, '\0');
  const uint32_t version = 2;
  std::memcpy(raw.data(), &version, 4);
  raw.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return raw;
}

struct XattrCase {
  const char* name;
  const char* attribute;
  std::string value;
};

void PrintTo(const XattrCase& c, std::ostream* os) { *os << c.name; }

class KeepsXattr : public ::testing::TestWithParam<XattrCase> {};

// The replace by rename must carry every attribute over to the new file.
TEST_P(KeepsXattr, AttributeSurvivesTheReplace) {
  const XattrCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  if (::setxattr(path.c_str(), c.attribute, c.value.data(), c.value.size(), 0) != 0) {
    GTEST_SKIP() << "cannot set " << c.attribute << " here: " << strerror(errno);
  }
  const std::string before = xattr_of(path, c.attribute);
  struct stat old_st {};
  ASSERT_EQ(::stat(path.c_str(), &old_st), 0);
  ASSERT_TRUE(write_whole_file(path, "new\r\n"));
  EXPECT_EQ(read_file_bytes(path), "new\r\n");
  EXPECT_NE(inode_of(path), old_st.st_ino) << "expected the replace by rename, not the in-place write";
  EXPECT_EQ(xattr_of(path, c.attribute), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, old_st.st_mode & 07777);
  EXPECT_EQ(dir.entries(), "hosts");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepsXattr,
    ::testing::Values(XattrCase{"User", "user.tovrendi.note", "pinned by hand"},
                      XattrCase{"SelinuxLabel", "security.selinux", std::string("system_u:object_r:net_conf_t:s0\0", 32)},
                      XattrCase{"Acl", "system.posix_acl_access", acl_granting_user(12345)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeepsXattrSet, EveryAttributeAtOnceAndNoneAdded) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  ASSERT_EQ(::setxattr(path.c_str(), "user.a", "1", 1, 0), 0) << strerror(errno);
  ASSERT_EQ(::setxattr(path.c_str(), "user.b", "", 0, 0), 0);
  const std::string big(3000, 'v');
  ASSERT_EQ(::setxattr(path.c_str(), "user.c", big.data(), big.size(), 0), 0);
  ASSERT_TRUE(write_whole_file(path, "new\r\n"));
  EXPECT_EQ(xattr_of(path, "user.a"), "1");
  EXPECT_EQ(xattr_of(path, "user.b"), "");
  EXPECT_EQ(xattr_of(path, "user.c"), big);
  char names[256];
  ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
  std::string listed(names, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(listed.find("user.d"), std::string::npos);
  // A plain file with none keeps none.
  const std::string plain = dir.file("plain");
  write_file_bytes(plain, "x");
  ASSERT_TRUE(write_whole_file(plain, "y"));
  EXPECT_LE(::listxattr(plain.c_str(), names, sizeof names), 0);
}

TEST(NewFile, GetsTheUsualModeUnderTheUmask) {
  TempFolder dir;
  const mode_t old_mask = ::umask(022);
  const bool ok = write_whole_file(dir.file("hosts"), "127.0.0.1 localhost\r\n");
  ::umask(old_mask);
  ASSERT_TRUE(ok);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(HardLink, StaysLinkedAndBothNamesShowTheNewBytes) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  const std::string other = dir.file("hosts-link");
  write_file_bytes(path, "old\r\n");
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const ino_t inode = inode_of(path);
  ASSERT_TRUE(write_whole_file(path, "new\r\n"));
  EXPECT_EQ(read_file_bytes(path), "new\r\n");
  EXPECT_EQ(read_file_bytes(other), "new\r\n");
  EXPECT_EQ(inode_of(path), inode);
  EXPECT_EQ(inode_of(other), inode);
  EXPECT_EQ(dir.entries(), "hosts hosts-link");
}

TEST(HardLink, ChangedFileIsNotWrittenAndNoCopyStays) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  ASSERT_EQ(::link(path.c_str(), dir.file("hosts-link").c_str()), 0);
  Bytes bytes;
  FileStamp stamp;
  ASSERT_TRUE(read_whole_file(path, bytes, &stamp, 1000));
  write_file_bytes(dir.file("hosts-link"), "theirs\r\n");
  EXPECT_EQ(write_whole_file_if_unchanged(path, {"new\r\n"}, stamp, bytes), WriteResult::changed);
  EXPECT_EQ(read_file_bytes(path), "theirs\r\n");
  EXPECT_EQ(dir.entries(), "hosts hosts-link");
}

// What another program does to the old file in the moment after our rename
// put the new one in place: an append is carried over to the new file; any
// other change puts its bytes back in place of ours, and the write says
// "changed" so the caller redoes its edit on them.
struct LateEdit {
  const char* name;
  std::function<void(int old_fd)> edit;
  WriteResult result;
  Bytes after;
};
std::function<void(int)> g_late_edit;

TEST(LateEditOfTheOldFile, AppendsAreCarriedOverAndOtherEditsGoBack) {
  const LateEdit cases[] = {
      {"nothing", [](int) {}, WriteResult::written, "new\r\n"},
      {"an append", [](int fd) { ASSERT_EQ(::pwrite(fd, "late\n", 5, 5), 5); }, WriteResult::written,
       "new\r\nlate\n"},
      {"a shorter file",
       [](int fd) {
         ASSERT_EQ(::ftruncate(fd, 0), 0);
         ASSERT_EQ(::pwrite(fd, "o\n", 2, 0), 2);
       },
       WriteResult::changed, "o\n"},
      // Same size: only its time tells; the other program's write sets one
      // the stamp cannot have.
      {"a byte changed",
       [](int fd) {
         ASSERT_EQ(::pwrite(fd, "O", 1, 0), 1);
         const timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::futimens(fd, times), 0);
       },
       WriteResult::changed, "Old\r\n"},
  };
  for (const LateEdit& c : cases) {
    TempFolder dir;
    const std::string path = dir.file("hosts");
    write_file_bytes(path, "old\r\n");
    Bytes bytes;
    FileStamp stamp;
    ASSERT_TRUE(read_whole_file(path, bytes, &stamp, 1000));
    int calls = 0;
    g_late_edit = [&](int read_only) {
      // Once: the put-back of their bytes is a checked rename too, and
      // the other program has done its one edit.
      if (++calls > 1) return;
      // The old file has no name now: the other program holds it open,
      // for writing.
      const int fd = ::open(("/proc/self/fd/" + std::to_string(read_only)).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      c.edit(fd);
      ::close(fd);
    };
    set_after_rename_watch([](int fd) { g_late_edit(fd); });
    const WriteResult got = write_whole_file_if_unchanged(path, {"new\r\n"}, stamp, bytes);
    set_after_rename_watch(nullptr);
    EXPECT_EQ(calls, c.result == WriteResult::changed ? 2 : 1) << c.name << ": ours, then theirs put back, by rename";
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(read_file_bytes(path), c.after) << c.name;
    EXPECT_EQ(dir.entries(), "hosts") << c.name;
  }
}

// A writer that opened the old file just before the rename and is slow to
// write (preempted between its open and its write, as on a busy machine):
// the late look waits for it to let go of the file, so its line is carried
// over, not lost in a file that no longer has a name.
TEST(LateEditOfTheOldFile, ASlowWriterStillHoldingItIsWaitedFor) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  Bytes bytes;
  FileStamp stamp;
  ASSERT_TRUE(read_whole_file(path, bytes, &stamp, 1000));
  std::thread writer;
  g_late_edit = [&](int read_only) {
    if (writer.joinable()) return;
    const int fd = ::open(("/proc/self/fd/" + std::to_string(read_only)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    writer = std::thread([fd] {
      // Far past the 2 ms a writer was once given, well within the wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(::write(fd, "late\n", 5), 5);
      ::close(fd);
    });
  };
  set_after_rename_watch([](int fd) { g_late_edit(fd); });
  const WriteResult got = write_whole_file_if_unchanged(path, {"new\r\n"}, stamp, bytes);
  set_after_rename_watch(nullptr);
  ASSERT_TRUE(writer.joinable());
  writer.join();
  EXPECT_EQ(got, WriteResult::written);
  EXPECT_EQ(read_file_bytes(path), "new\r\nlate\n");
}

constexpr int SKIP = CHILD_CANNOT_SET_UP;

// /etc/hosts in a container: a file bind-mounted over another, which a
// rename cannot replace (EBUSY). The write goes into the mounted file.
TEST(BindMount, MountedFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -m and mount --bind";
  TempFolder dir;
  const std::string source = dir.file("source");
  const std::string path = dir.file("hosts");
  write_file_bytes(source, "mounted old\r\n");
  write_file_bytes(path, "underneath\r\n");
  const int code = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return SKIP;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SKIP;
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return SKIP;
    // The branch: a rename over the mount point must fail here.
    write_file_bytes(dir.file("probe"), "p");
    if (::rename(dir.file("probe").c_str(), path.c_str()) == 0 || errno != EBUSY) return 10;
    ::unlink(dir.file("probe").c_str());
    Bytes bytes;
    FileStamp stamp;
    if (!read_whole_file(path, bytes, &stamp, 1000) || bytes != "mounted old\r\n") return 11;
    if (write_whole_file_if_unchanged(path, {"mounted new\r\n"}, stamp, bytes) != WriteResult::written) return 12;
    if (read_file_bytes(path) != "mounted new\r\n") return 13;
    return write_whole_file(path, "mounted newer\r\n") ? 0 : 14;
  });
  if (code == SKIP) GTEST_SKIP() << "unshare -m / mount --bind not possible here";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_file_bytes(source), "mounted newer\r\n");
  EXPECT_EQ(read_file_bytes(path), "underneath\r\n");
  EXPECT_EQ(dir.entries(), "hosts source");
}

// A file whose owner the writer cannot give to a new file (not root, the
// file another user's): written in place, so owner and inode stay.
TEST(Owner, KeptByWritingInPlaceWhenItCannotBeGivenToANewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
  TempFolder dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const ino_t inode = inode_of(path);
  const int code = in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return SKIP;
    return write_whole_file(path, "new\r\n") ? 0 : 1;
  });
  if (code == SKIP) GTEST_SKIP() << "cannot become nobody";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_file_bytes(path), "new\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(dir.entries(), "hosts");
}

// A label root set, on a file of the writer's own, written without root:
// copied when the system lets the owner set it (no security module), kept
// by writing in place when it does not (SELinux enforcing).
TEST(SecurityLabel, KeptWhenNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the label and become another user";
  TempFolder dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  const std::string label("system_u:object_r:net_conf_t:s0\0", 32);
  if (::setxattr(path.c_str(), "security.selinux", label.data(), label.size(), 0) != 0) {
    GTEST_SKIP() << "cannot set security.selinux here: " << strerror(errno);
  }
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const ino_t inode = inode_of(path);
  const int code = in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return SKIP;
    return write_whole_file(path, "new\r\n") ? 0 : 1;
  });
  if (code == SKIP) GTEST_SKIP() << "cannot become nobody";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_file_bytes(path), "new\r\n");
  EXPECT_EQ(xattr_of(path, "security.selinux"), label);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  RecordProperty("in_place", st.st_ino == inode ? 1 : 0);
  EXPECT_EQ(dir.entries(), "hosts");
}

// What a kill during an in-place write can leave, and what the next run's
// recovery makes of it.
struct InterruptedCase {
  const char* name;
  bool copy_present;
  Bytes target;  // the file as the kill left it
  bool put_back;
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

const Bytes OLD_BYTES = "127.0.0.1 localhost\r\n10.0.0.1 mine\r\n";

class Recovery : public ::testing::TestWithParam<InterruptedCase> {};

TEST_P(Recovery, PutsTheOldBytesBackAndKeepsTheLink) {
  const InterruptedCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, c.target);
  ASSERT_EQ(::link(path.c_str(), dir.file("hosts-link").c_str()), 0);
  if (c.copy_present) write_file_bytes(dir.file(COPY), OLD_BYTES);
  write_file_bytes(dir.file(TEMP), "leftover");
  const ino_t inode = inode_of(path);
  EXPECT_EQ(recover_interrupted_write(path), c.put_back);
  EXPECT_EQ(read_file_bytes(path), c.copy_present ? OLD_BYTES : c.target);
  EXPECT_EQ(read_file_bytes(dir.file("hosts-link")), read_file_bytes(path));
  EXPECT_EQ(inode_of(path), inode);
  EXPECT_EQ(dir.entries(), "hosts hosts-link");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Recovery,
    ::testing::Values(InterruptedCase{"KilledAfterTruncate", true, "", true},
                      InterruptedCase{"KilledMidWrite", true, "127.0.0.1 loc", true},
                      InterruptedCase{"KilledAfterWriteBeforeCopyRemoved", true, "new bytes\r\n", true},
                      InterruptedCase{"KilledBeforeTruncate", true, OLD_BYTES, false},
                      InterruptedCase{"NoCopyOnlyATemporaryFile", false, "127.0.0.1 localhost\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recovery, OnlyTheCopyLeftBecomesTheFile) {
  TempFolder dir;
  write_file_bytes(dir.file(COPY), OLD_BYTES);
  EXPECT_TRUE(recover_interrupted_write(dir.file("hosts")));
  EXPECT_EQ(read_file_bytes(dir.file("hosts")), OLD_BYTES);
  EXPECT_EQ(dir.entries(), "hosts");
}

// A real SIGKILL at a random moment of a large write, both ways of writing:
// afterwards, and after the next run's recovery, the file holds exactly the
// old bytes or exactly the new ones, and nothing is left beside it. A kill
// counts as landed mid-write when it left a companion file or torn bytes
// for the recovery to deal with; past the twelve kills, rounds go on until
// three have landed (at most 40), and none landing fails, since then
// nothing here was shown.
class KillDuringWrite : public ::testing::TestWithParam<bool> {};

TEST_P(KillDuringWrite, LeavesOldOrNewBytesAndRecoveryCleansUp) {
  const bool hard_link = GetParam();
  std::mt19937 rng(hard_link ? 11 : 22);
  Bytes old_bytes, new_bytes;
  for (int i = 0; i < 120000; ++i) old_bytes += "10.0.0." + std::to_string(i % 250) + " old-" + std::to_string(i) + "\r\n";
  for (int i = 0; i < 100000; ++i) new_bytes += "10.1.0." + std::to_string(i % 250) + " new-" + std::to_string(i) + "\r\n";
  int saw_old = 0, saw_new = 0, landed = 0;
  const std::string alone = hard_link ? "hosts hosts-link" : "hosts";
  // Round 0 is not killed: it measures how long a write takes, so that the
  // kills of the later rounds spread over all of it.
  long long write_us = 0;
  int round = 0;
  for (; round < 13 || (landed < 3 && round < 40); ++round) {
    TempFolder dir;
    const std::string path = dir.file("hosts");
    write_file_bytes(path, old_bytes);
    if (hard_link) {
      ASSERT_EQ(::link(path.c_str(), dir.file("hosts-link").c_str()), 0);
    }
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(write_whole_file(path, new_bytes) ? 0 : 1);
    if (round > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (write_us + write_us / 5 + 1)));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (round == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      write_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                     .count();
      continue;
    }
    if (WIFSIGNALED(status)) {
      Bytes before;
      const bool torn = !read_whole_file(path, before, nullptr, 1 << 26) || (before != old_bytes && before != new_bytes);
      if (torn || dir.entries() != alone) ++landed;
    }
    recover_interrupted_write(path);
    Bytes now;
    ASSERT_TRUE(read_whole_file(path, now, nullptr, 1 << 26));
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
    (now == old_bytes ? saw_old : saw_new)++;
    EXPECT_EQ(dir.entries(), alone) << "round " << round;
    Bytes linked;
    if (hard_link) {
      EXPECT_TRUE(read_whole_file(dir.file("hosts-link"), linked, nullptr, 1 << 26) && linked == now);
    }
  }
  EXPECT_GT(landed, 0) << "no kill landed mid-write in " << round - 1 << " rounds (a write takes " << write_us
                        << " us here): the recovery was not exercised";
  RecordProperty("landed", landed);
  RecordProperty("old", saw_old);
  RecordProperty("new", saw_new);
  RecordProperty("write_us", static_cast<int>(write_us));
}

INSTANTIATE_TEST_SUITE_P(Ways, KillDuringWrite, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "InPlace" : "ByRename"); });

}  // namespace
