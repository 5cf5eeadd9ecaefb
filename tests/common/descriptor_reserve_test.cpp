// With every descriptor in use (the server holds thousands of sockets), the
// reserve is what lets the exit sequence read and write the hosts file.
#include "common/descriptor_reserve.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/file_io.h"
#include "tests/common/temp_folder.h"

namespace {

// Fills the descriptor table (under a low limit) and gives the result of
// `after` as the child's exit code; 1 when the table could not be filled.
int with_table_full(const std::function<int()>& after) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(1);
    hold_descriptor_reserve();
    if (descriptor_reserve_size() != 8) ::_exit(2);
    int opened = 0;
    while (::open("/dev/null", O_RDONLY) >= 0) ++opened;
    if (errno != EMFILE || opened == 0) ::_exit(3);
    ::_exit(after());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(DescriptorReserve, ReleaseLetsTheHostsFileBeReadAndWritten) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "127.0.0.1 localhost\r\n127.0.0.249 st.dl.bscstorage.net\r\n");
  const int code = with_table_full([&] {
    Bytes bytes;
    FileStamp stamp;
    // The fault the reserve is for: with the table full, not even a read.
    if (read_whole_file(path, bytes, &stamp, 1 << 20)) return 10;
    release_descriptor_reserve();
    if (!read_whole_file(path, bytes, &stamp, 1 << 20)) return 11;
    if (write_whole_file_if_unchanged(path, {"127.0.0.1 localhost\r\n"}, stamp, bytes) != WriteResult::written) {
      return 12;
    }
    if (!write_whole_file(path, "127.0.0.1 localhost\r\n")) return 13;
    // Taken again afterwards, for the next time.
    hold_descriptor_reserve();
    return descriptor_reserve_size() == 8 ? 0 : 14;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_file_bytes(path), "127.0.0.1 localhost\r\n");
  EXPECT_EQ(dir.entries(), "hosts");
}

TEST(DescriptorReserve, HoldingTwiceKeepsOneReserveAndReleaseFreesIt) {
  hold_descriptor_reserve();
  hold_descriptor_reserve();
  EXPECT_EQ(descriptor_reserve_size(), 8);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  release_descriptor_reserve();
  EXPECT_EQ(descriptor_reserve_size(), 0);
  release_descriptor_reserve();
  EXPECT_EQ(descriptor_reserve_size(), 0);
}

}  // namespace
