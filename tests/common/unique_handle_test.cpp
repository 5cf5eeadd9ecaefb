// The owner closes once, reports a failed close only when asked, and leaves
// the caller's error as it was when it lets go on the way out.
#include "common/unique_handle.h"

#include <gtest/gtest.h>

#include <cerrno>

#ifdef _WIN32
#include "common/unique_handle_win32.h"
#else
#include <fcntl.h>

#include "common/unique_fd.h"
#endif

namespace {

// Shared by the tests that count closes; each sets it to 0 first, so their order does not matter.
int g_closes = 0;

// A close that fails and sets the error, as closing a bad handle does.
struct FailingPolicy {
  using Value = int;
  // 0 means nothing is held, so the tests use nonzero values such as 5, 7 and 8 as handles.
  static constexpr int empty() { return 0; }
  static bool close(int) {
    ++g_closes;
    errno = EBADF;
#ifdef _WIN32
    SetLastError(ERROR_INVALID_HANDLE);
#endif
    return false;
  }
};
#ifdef _WIN32
// Inherits the failing close and adds the keeper for the Windows last error, which is separate
// from errno.
struct FailingWinPolicy : FailingPolicy {
  using ErrorKeeper = LastErrorKeeper;
};
#endif

TEST(UniqueHandle, LettingGoKeepsTheCallersErrno) {
  g_closes = 0;
  {
    UniqueHandle<FailingPolicy> h(7);
    errno = ENOENT;
    // Closes 7, whose failing close sets EBADF, then holds 8. The end of the scope closes 8,
    // making two closes in all.
    h.reset(8);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(h.get(), 8);
    errno = EACCES;
  }
  EXPECT_EQ(errno, EACCES) << "the destructor's close";
  EXPECT_EQ(g_closes, 2);
}

TEST(UniqueHandle, CloseReportsTheFailureAndClosesOnce) {
  g_closes = 0;
  UniqueHandle<FailingPolicy> h(7);
  EXPECT_FALSE(h.close());
  EXPECT_EQ(errno, EBADF) << "close() is asked for the outcome: its error stays";
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(h.close()) << "nothing held";
  // The failed close() already gave up the value, so neither the second close() nor this reset()
  // reaches the policy again.
  h.reset();
  EXPECT_EQ(g_closes, 1);
}

TEST(UniqueHandle, MovedHandleIsClosedByItsNewOwnerOnly) {
  g_closes = 0;
  {
    UniqueHandle<FailingPolicy> a(5);
    UniqueHandle<FailingPolicy> b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), 5);
    // Moves 5 back into the emptied owner, with nothing to close there. At the end of the scope b
    // goes first, empty, and then a closes 5: one close in total.
    a = std::move(b);
    EXPECT_EQ(a.get(), 5);
  }
  EXPECT_EQ(g_closes, 1);
}

#ifdef _WIN32
TEST(UniqueHandle, LettingGoKeepsGetLastErrorOnWindows) {
  {
    UniqueHandle<FailingWinPolicy> h(7);
    // Set after construction and different from the ERROR_INVALID_HANDLE of the failing close, so
    // an overwritten value would show.
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(UniqueHandle, FindHandleIsClosedWithFindClose) {
  WIN32_FIND_DATAA data;
  char dir[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(dir, MAX_PATH), 0u);
  UniqueFind find(FindFirstFileA((std::string(dir) + "\\*").c_str(), &data));
  ASSERT_TRUE(find.valid());
  EXPECT_TRUE(find.close()) << "FindClose, not CloseHandle, accepts a find handle";
}
#else
TEST(UniqueHandle, FolderStreamIsClosed) {
  UniqueDir dir(::opendir("/"));
  ASSERT_TRUE(dir.valid());
  // Taken while the stream is open, since dirfd() needs a live one; the bare number can still be
  // probed after the close.
  const int fd = ::dirfd(dir.get());
  EXPECT_TRUE(dir.close());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "its descriptor is gone";
}
#endif

}  // namespace
