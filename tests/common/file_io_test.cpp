#include "common/file_io.h"

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct ReplaceCase {
  const char* name;
  Bytes old_bytes;
  Bytes new_bytes;
};

class WriteWholeFile : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(WriteWholeFile, FileHoldsExactlyTheNewBytesAndNoTemporaryStays) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, GetParam().old_bytes);
  ASSERT_TRUE(write_whole_file(path, GetParam().new_bytes));
  EXPECT_EQ(read_file_bytes(path), GetParam().new_bytes);
  EXPECT_EQ(dir.entries(), "hosts");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteWholeFile,
    ::testing::Values(ReplaceCase{"Shorter", "a much longer old content\r\n", "new\r\n"},
                      ReplaceCase{"Longer", "x", Bytes(300000, 'y')},
                      ReplaceCase{"EmptyResult", "127.0.0.1 localhost\r\n", ""},
                      ReplaceCase{"NulAndCtrlZ", "old", Bytes("a\0b\x1A" "c\r\n", 6)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteWholeFilePieces, FileHoldsThePiecesInOrder) {
  TempFolder dir;
  const Bytes big(300000, 'b');
  std::vector<std::string_view> pieces;
  Bytes expected;
  for (int i = 0; i < 3000; ++i) {
    std::string_view piece = i == 1500 ? std::string_view(big) : (i % 2 ? "line\r\n" : "x");
    pieces.push_back(piece);
    expected.append(piece);
  }
  ASSERT_TRUE(write_whole_file(dir.file("hosts"), pieces));
  EXPECT_EQ(read_file_bytes(dir.file("hosts")), expected);
}

TEST(WriteWholeFileCreate, MissingFileIsCreated) {
  TempFolder dir;
  ASSERT_TRUE(write_whole_file(dir.file("new"), "127.0.0.1 localhost"));
  EXPECT_EQ(read_file_bytes(dir.file("new")), "127.0.0.1 localhost");
  EXPECT_EQ(dir.entries(), "new");
}

TEST(WriteWholeFileCreate, EmptyPathOrMissingFolderFails) {
  TempFolder dir;
  EXPECT_FALSE(write_whole_file("", "x"));
  EXPECT_FALSE(write_whole_file(dir.file("no-such-folder") + "/hosts", "x"));
}

TEST(WriteWholeFileFailure, BlockedReplaceKeepsTheOldBytesAndLeavesNoTemporary) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  const Bytes old_bytes = "127.0.0.1 localhost\r\n10.0.0.1 keep.me\r\n";
  write_file_bytes(path, old_bytes);
  {
    WriteBlocker block(path);
    if (!block.active()) GTEST_SKIP() << block.reason();
    EXPECT_FALSE(write_whole_file(path, "new"));
  }
  EXPECT_EQ(read_file_bytes(path), old_bytes);
  EXPECT_EQ(dir.entries(), "hosts");
}

#ifndef _WIN32

TEST(WriteWholeFilePosix, KeepsModeAndOwner) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Another owner than ours, so that keeping it needs work (root only).
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 12345, 54321), 0);
  }
  ASSERT_TRUE(write_whole_file(path, "new"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 54321u);
  }
}

TEST(WriteWholeFilePosix, SymbolicLinkStaysAndItsTargetIsReplaced) {
  TempFolder dir;
  const std::string target = dir.file("real-hosts");
  const std::string link = dir.file("hosts");
  write_file_bytes(target, "old");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(write_whole_file(link, "new"));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file_bytes(target), "new");
  EXPECT_EQ(dir.entries(), "hosts real-hosts");
}

#endif

}  // namespace
