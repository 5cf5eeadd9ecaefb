// One copy per hosts file, natively: the lock file beside the hosts file.
// The test binary is linked with --wrap=flock, so a test can act at the
// moment between the lock's open and its flock, where a holder that ends
// removes the file the newcomer has just opened.
#include "hosts/hosts_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_folder.h"

extern "C" int __real_flock(int fd, int operation);

namespace {

std::function<void()> g_before_flock;
int g_flock_calls = 0;

// The threads this process has now.
int thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace

extern "C" int __wrap_flock(int fd, int operation) {
  ++g_flock_calls;
  if (g_before_flock) {
    auto act = std::move(g_before_flock);
    g_before_flock = nullptr;
    act();
  }
  return __real_flock(fd, operation);
}

namespace {

class HostsLockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts = dir.file("hosts");
    lock = dir.file(".hosts.tovrendi-lock");
    write_file_bytes(hosts, "127.0.0.1 localhost\n");
    g_flock_calls = 0;
  }
  void TearDown() override {
    g_before_flock = nullptr;
    release_hosts_lock();
  }
  // Whether another opener of the path can take it now (the test's own
  // descriptor, so it does not count as the holder).
  bool path_is_free() const {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = __real_flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  TempFolder dir;
  std::string hosts, lock;
};

TEST_F(HostsLockFile, ASecondTakerIsToldWhoHoldsIt) {
  const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(__real_flock(holder, LOCK_EX | LOCK_NB), 0);
  // A live holder (a dead one named there would be a guard's repair,
  // which is waited for).
  const std::string pid = std::to_string(::getpid()) + "\n";
  ASSERT_EQ(::write(holder, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  const HostsLock got = take_hosts_lock(hosts);
  EXPECT_FALSE(got.acquired);
  EXPECT_FALSE(got.unavailable);
  EXPECT_EQ(got.holder_pid, ::getpid());
  ::close(holder);
}

TEST_F(HostsLockFile, AFileTheHolderRemovedMeanwhileIsNotTrusted) {
  // The holder ends between our open and our flock: it unlinks the file
  // and lets go. A lock on that unlinked file would guard nothing, and a
  // third copy would make a new file and take it too.
  const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(__real_flock(holder, LOCK_EX | LOCK_NB), 0);
  g_before_flock = [&] {
    ::unlink(lock.c_str());
    ::close(holder);
  };
  const HostsLock got = take_hosts_lock(hosts);
  ASSERT_TRUE(got.acquired);
  // Two on the file beside the hosts file; one more on the lock by the
  // file's identity when that could be had (as root).
  const int by_identity = hosts_identity_lock_native_handle() >= 0 ? 1 : 0;
  EXPECT_EQ(g_flock_calls, 2 + by_identity) << "the lock is taken again on the file now at the path";
  EXPECT_FALSE(path_is_free());
  EXPECT_EQ(read_file_bytes(lock), std::to_string(::getpid()) + "\n");
}

bool held_by_another(const std::string& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = __real_flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The held lock files by identity of the file now at `path`: named by its
// device, inode and (where the file system keeps one) birth time, so that a
// reused inode of a file another test still holds is not taken for it.
std::vector<std::string> identity_locks_of(const std::string& path) {
  struct statx sx {};
  std::vector<std::string> out;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return out;
  char name[128];
  if (sx.stx_mask & STATX_BTIME) {
    std::snprintf(name, sizeof name, "/run/tovrendi/%u-%u-%llu-%lld.%09u.lock", sx.stx_dev_major, sx.stx_dev_minor,
                  static_cast<unsigned long long>(sx.stx_ino), static_cast<long long>(sx.stx_btime.tv_sec),
                  static_cast<unsigned>(sx.stx_btime.tv_nsec));
  } else {
    std::snprintf(name, sizeof name, "/run/tovrendi/%u-%u-%llu.lock", sx.stx_dev_major, sx.stx_dev_minor,
                  static_cast<unsigned long long>(sx.stx_ino));
  }
  if (held_by_another(name)) out.push_back(name);
  return out;
}

TEST_F(HostsLockFile, TheLockByIdentityFollowsAReplacedFile) {
  ASSERT_TRUE(take_hosts_lock(hosts).acquired);
  if (hosts_identity_lock_native_handle() < 0) GTEST_SKIP() << "no lock by identity here (it needs root)";
  const auto old_locks = identity_locks_of(hosts);
  ASSERT_EQ(old_locks.size(), 1u);
  // A write by replace: the same name, a new file.
  const std::string fresh = dir.file("hosts.new");
  write_file_bytes(fresh, "127.0.0.1 localhost\n127.0.0.249 x.example\n");
  ASSERT_EQ(::rename(fresh.c_str(), hosts.c_str()), 0);
  EXPECT_TRUE(identity_locks_of(hosts).empty()) << "nothing holds the new file yet";
  follow_hosts_identity(hosts);
  const auto new_locks = identity_locks_of(hosts);
  ASSERT_EQ(new_locks.size(), 1u) << "another name of the new file finds it taken";
  struct stat st {};
  EXPECT_NE(::stat(old_locks[0].c_str(), &st), 0) << "the old identity's lock is gone";
  // The one descriptor, under its new name: the guard, which shares it, has it too.
  struct stat held {};
  ASSERT_EQ(::fstat(static_cast<int>(hosts_identity_lock_native_handle()), &held), 0);
  ASSERT_EQ(::stat(new_locks[0].c_str(), &st), 0);
  EXPECT_EQ(held.st_ino, st.st_ino);
  // Nothing changes when the file did not.
  follow_hosts_identity(hosts);
  EXPECT_EQ(identity_locks_of(hosts), new_locks);
  release_hosts_lock();
  EXPECT_TRUE(identity_locks_of(hosts).empty()) << "release removes what it follows to";
}

TEST_F(HostsLockFile, ReleaseRemovesTheFileAndFreesThePath) {
  ASSERT_TRUE(take_hosts_lock(hosts).acquired);
  EXPECT_FALSE(path_is_free());
  release_hosts_lock();
  struct stat st {};
  EXPECT_NE(::stat(lock.c_str(), &st), 0);
  EXPECT_TRUE(take_hosts_lock(hosts).acquired);
}

TEST_F(HostsLockFile, ReleaseEndsTheWatcherAndATakeAfterItWatchesAgain) {
  // A thread made and ended first: a sanitizer starts its own thread with
  // the first one, and that is then counted in `before`.
  std::thread([] {}).join();
  const int before = thread_count();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(take_hosts_lock(hosts).acquired) << round;
    EXPECT_EQ(thread_count(), before + 1) << "one watcher while the lock is held, round " << round;
    // Somebody removes the lock file: the watcher makes it again and holds it.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    // The pid is written once the new file is locked.
    const std::string pid = std::to_string(::getpid()) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st {};
    auto remade = [&] { return ::stat(lock.c_str(), &st) == 0 && read_file_bytes(lock) == pid; };
    while (!remade() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(remade()) << "not made again, round " << round;
    EXPECT_FALSE(path_is_free()) << round;
    release_hosts_lock();
    // The release waits for the watcher's end: nothing of it is left.
    EXPECT_EQ(thread_count(), before) << round;
    EXPECT_TRUE(path_is_free()) << round;
  }
}

}  // namespace
