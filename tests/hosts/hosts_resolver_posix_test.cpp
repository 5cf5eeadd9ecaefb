// The resolver check asks the system's own resolver. In a mount namespace
// of its own, a child sees a hosts file and an nsswitch.conf of the test's:
// with `files` the program's line answers; without it (a resolver that
// skips the hosts file) the same name is not ours. No name ever leaves the
// machine: the only other source named does not exist.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "hosts/hosts_resolver.h"
#include "tests/common/in_child.h"
#include "tests/common/temp_folder.h"

namespace {

constexpr int SKIP = CHILD_CANNOT_SET_UP;

TEST(Resolver, GivesOurAddressOnlyWhenItReadsTheHostsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -m and mount --bind";
  TempFolder dir;
  const std::string hosts = dir.file("hosts"), with_files = dir.file("with"), without = dir.file("without");
  write_file_bytes(hosts, "127.0.0.249 probe.tovrendi.test\n10.1.2.3 other.tovrendi.test\n");
  write_file_bytes(with_files, "hosts: files\n");
  write_file_bytes(without, "hosts: tovrendi-no-such-source\n");
  const int code = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return SKIP;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SKIP;
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return SKIP;
    if (::mount(with_files.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) return SKIP;
    if (!resolves_to_loopback("probe.tovrendi.test")) return 10;
    if (resolves_to_loopback("other.tovrendi.test")) return 11;
    if (::umount("/etc/nsswitch.conf") != 0) return SKIP;
    if (::mount(without.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) return SKIP;
    return resolves_to_loopback("probe.tovrendi.test") ? 12 : 0;
  });
  if (code == SKIP) GTEST_SKIP() << "unshare -m / mount --bind not possible here";
  EXPECT_EQ(code, 0) << "10: the hosts line was not found; 11: another address counted as ours; "
                        "12: a resolver without the hosts file still answered";
}

TEST(Resolver, OnlyThePlatformsOwnFileIsRead) {
  EXPECT_TRUE(resolver_reads("/etc/hosts", "/etc/hosts"));
  EXPECT_FALSE(resolver_reads("/tmp/scratch/hosts", "/tmp/scratch/hosts"));
}

}  // namespace
