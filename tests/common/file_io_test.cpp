#include "common/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/careful_write.h"
#include "tests/common/temp_folder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// The fixed name of the temporary file beside a file called "hosts".
#ifdef _WIN32
const std::string TEMP_OF_HOSTS = "hosts.tovrendi-tmp";
#else
const std::string TEMP_OF_HOSTS = ".hosts.tovrendi-tmp";
#endif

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

// Random files written over random files, under the expectation of the
// bytes read: the file then holds exactly the new pieces laid end to end,
// and nothing else is left beside it.
TEST(WriteIfUnchangedRandom, HoldsThePiecesOfEveryRound) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  std::mt19937 rng(20261221);
  Bytes old_bytes;
  write_file_bytes(path, old_bytes);
  for (int round = 0; round < 12; ++round) {
    std::vector<Bytes> parts(1 + rng() % 40);
    for (Bytes& p : parts) {
      const size_t size = rng() % 8 == 0 ? rng() % 400000 : rng() % 200;
      p.resize(size);
      for (char& c : p) c = static_cast<char>(rng());
    }
    std::vector<std::string_view> pieces(parts.begin(), parts.end());
    Bytes model;
    for (const Bytes& p : parts) model += p;
    Bytes read;
    FileStamp stamp;
    ASSERT_TRUE(read_whole_file(path, read, &stamp, SIZE_MAX / 2));
    ASSERT_EQ(read, old_bytes);
    ASSERT_EQ(write_whole_file_if_unchanged(path, pieces, stamp, read), WriteResult::written) << "round " << round;
    ASSERT_EQ(read_file_bytes(path), model) << "round " << round;
    ASSERT_EQ(dir.entries(), "hosts");
    old_bytes.swap(model);
  }
}

// What a late look at the old file decides: only bytes that grow what was
// seen are an append; the first look compares with the bytes we read.
struct LateCase {
  const char* name;
  Bytes theirs;
  uint64_t seen_size;
  Bytes seen_bytes;
  LateWrite expected;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
class LateWriteDecision : public ::testing::TestWithParam<LateCase> {};
TEST_P(LateWriteDecision, AppendedOnlyWhenItGrowsWhatWasSeen) {
  const Pieces expected{"ab", "c\n"};
  EXPECT_EQ(classify_late_write(GetParam().theirs, GetParam().seen_size, GetParam().seen_bytes, expected),
            GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, LateWriteDecision,
    ::testing::Values(LateCase{"AppendedToTheRead", "abc\nx\n", 4, "", LateWrite::appended},
                      LateCase{"SameSizeIsAChange", "abd\n", 4, "", LateWrite::other},
                      LateCase{"ShorterIsAChange", "ab", 4, "", LateWrite::other},
                      LateCase{"EditedThenGrownIsAChange", "xbc\nmore\n", 4, "", LateWrite::other},
                      LateCase{"AppendedToTheSecondLook", "abc\nx\ny\n", 6, "abc\nx\n", LateWrite::appended},
                      LateCase{"SecondLookNotAPrefix", "abc\nz\ny\n", 6, "abc\nx\n", LateWrite::other}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program rewrites the old file in the moment after our replace
// put the new one in place, and keeps its size and puts its time back: only
// its bytes show the edit. Its bytes go back in place of ours, and the
// write says "changed" so the caller redoes its edit on them, as for any
// other edit that is no append.
int g_late_edits = 0;

// The other program's edit: "old" becomes "Old", its time as it was.
#ifdef _WIN32
void edit_keeping_time(const Text& backup) {
  if (++g_late_edits > 1) return;  // once: the put-back is a checked replace too
  HANDLE h = CreateFileA(backup.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  FILETIME created, accessed, written;
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "O", 1, &n, nullptr) && n == 1);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
  CloseHandle(h);
}
#else
void edit_keeping_time(int old_fd) {
  if (++g_late_edits > 1) return;  // once: the put-back is a checked rename too
  // The old file has no name now: the other program holds it open.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(old_fd)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::pwrite(fd, "O", 1, 0), 1);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}
#endif

TEST(LateEditOfTheOldFile, AnEditKeepingSizeAndTimeGivesTheirBytesBack) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  Bytes bytes;
  FileStamp stamp;
  ASSERT_TRUE(read_whole_file(path, bytes, &stamp, 1000));
  g_late_edits = 0;
#ifdef _WIN32
  set_after_replace_watch(edit_keeping_time);
#else
  set_after_rename_watch(edit_keeping_time);
#endif
  const WriteResult got = write_whole_file_if_unchanged(path, {"new\r\n"}, stamp, bytes);
#ifdef _WIN32
  set_after_replace_watch(nullptr);
#else
  set_after_rename_watch(nullptr);
#endif
  EXPECT_EQ(g_late_edits, 2) << "ours, then theirs put back, each by a checked replace";
  EXPECT_EQ(got, WriteResult::changed);
  EXPECT_EQ(read_file_bytes(path), "Old\r\n");
  EXPECT_EQ(dir.entries(), "hosts");
}

// Whatever the sizes, the bytes handed on are the pieces in their order; a
// large piece must not overtake small ones still waiting in the buffer.
// Sizes sit on both sides of where gathering changes its way (64 KiB, a
// piece written as it lies; 256 KiB, a full buffer).
TEST(WriteGathered, KeepsTheOrderAcrossEverySizeBoundary) {
  const size_t sizes[] = {0, 1, 2, 100, 65535, 65536, 65537, 262143, 262144, 262145, 300000};
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> storage;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Each piece its own byte, so a piece out of place shows.
      storage.emplace_back(sizes[rng() % std::size(sizes)], static_cast<char>('A' + i));
    }
    std::vector<std::string_view> pieces(storage.begin(), storage.end());
    std::string expected, got;
    for (const auto& p : storage) expected += p;
    size_t calls = 0;
    ASSERT_TRUE(write_gathered(pieces, [&](std::string_view b) {
      got.append(b);
      ++calls;
      return true;
    }));
    ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    ASSERT_TRUE(got == expected) << "round " << round << ": pieces out of order";
    EXPECT_LE(calls, static_cast<size_t>(n) + 1);
  }
}

TEST(WriteGathered, StopsAtTheFirstFailedWrite) {
  const std::string big(70000, 'x');
  size_t calls = 0;
  EXPECT_FALSE(write_gathered({"a", big, "b"}, [&](std::string_view) { return ++calls > 5; }));
  EXPECT_EQ(calls, 1u);
}

// One fixed temporary name per target: a temporary file left by a write
// that was killed is replaced by the next write and is gone after it, and
// recover_interrupted_write removes it without touching the file.
TEST(TemporaryFile, LeftoverFromAKilledWriteIsGoneAfterTheNextWrite) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  write_file_bytes(dir.file(TEMP_OF_HOSTS), Bytes(100000, 'z'));
  ASSERT_TRUE(write_whole_file(path, "new\r\n"));
  EXPECT_EQ(read_file_bytes(path), "new\r\n");
  EXPECT_EQ(dir.entries(), "hosts");
}

TEST(TemporaryFile, RecoveryRemovesALeftoverAndKeepsTheFile) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "old\r\n");
  write_file_bytes(dir.file(TEMP_OF_HOSTS), "half a wri");
  EXPECT_FALSE(recover_interrupted_write(path));
  EXPECT_EQ(read_file_bytes(path), "old\r\n");
  EXPECT_EQ(dir.entries(), "hosts");
  EXPECT_FALSE(recover_interrupted_write(path));  // nothing left to do
}

#ifdef _WIN32
// ReplaceFileA's backup name: the old file lives there for a moment.
TEST(TemporaryFile, RecoveryPutsBackAFileLeftOnlyUnderTheBackupName) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(dir.file("hosts.tovrendi-bak"), "old\r\n");
  EXPECT_TRUE(recover_interrupted_write(path));
  EXPECT_EQ(read_file_bytes(path), "old\r\n");
  EXPECT_EQ(dir.entries(), "hosts");
  // Both names present: the swap was done, only the removal was cut short.
  write_file_bytes(dir.file("hosts.tovrendi-bak"), "older\r\n");
  EXPECT_FALSE(recover_interrupted_write(path));
  EXPECT_EQ(read_file_bytes(path), "old\r\n");
  EXPECT_EQ(dir.entries(), "hosts");
}
#endif

TEST(ReadWholeFile, GivesBytesAndAStampThatFollowsChanges) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, Bytes("a\0b\r\n", 5));
  Bytes bytes;
  FileStamp first, again;
  ASSERT_TRUE(read_whole_file(path, bytes, &first, 1000));
  EXPECT_EQ(bytes, Bytes("a\0b\r\n", 5));
  EXPECT_TRUE(first.exists);
  EXPECT_EQ(first.size, 5u);
  ASSERT_TRUE(read_whole_file(path, bytes, &again, 1000));
  EXPECT_EQ(again, first);
  ASSERT_TRUE(write_whole_file(path, "other"));
  ASSERT_TRUE(read_whole_file(path, bytes, &again, 1000));
  EXPECT_NE(again.index, first.index);  // a replace gives a new file
  Bytes kept = "kept";
  FileStamp missing;
  EXPECT_FALSE(read_whole_file(dir.file("none"), kept, &missing, 1000));
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(kept, "kept");
  EXPECT_FALSE(read_whole_file(path, kept, nullptr, 4));  // over the limit
  EXPECT_EQ(kept, "kept");
}

// What another program may do between our read and our write, and what
// the stamp-checked write must then answer. Each change is made so that
// only one of size, mtime, identity and bytes gives it away.
struct ChangeCase {
  const char* name;
  bool exists_at_read;
  void (*change)(const std::string& path, const std::string& folder);
  WriteResult result;
  const char* after;  // the file's bytes afterwards, nullptr for no file
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

void keep_mtime(const std::string& path, void (*edit)(const std::string&)) {
  const auto mtime = fs::last_write_time(path);
  edit(path);
  fs::last_write_time(path, mtime);
}

const ChangeCase CHANGE_CASES[] = {
    {"Unchanged", true, [](const std::string&, const std::string&) {}, WriteResult::written, "new\r\n"},
    {"Appended", true,
     [](const std::string& p, const std::string&) {
       std::ofstream(p, std::ios::binary | std::ios::app) << "9.9.9.9 theirs\r\n";
     },
     WriteResult::changed, "a 1\r\n9.9.9.9 theirs\r\n"},
    // Same size and the mtime put back: only the bytes show it.
    {"SameSizeSameMtime", true,
     [](const std::string& p, const std::string&) {
       keep_mtime(p, [](const std::string& q) { write_file_bytes(q, "b 2\r\n"); });
     },
     WriteResult::changed, "b 2\r\n"},
    // Same bytes, same mtime, another file: only the identity shows it.
    {"ReplacedBySameBytes", true,
     [](const std::string& p, const std::string& folder) {
       const auto mtime = fs::last_write_time(p);
       const std::string other = folder + "/other";
       write_file_bytes(other, "a 1\r\n");
       fs::last_write_time(other, mtime);
       fs::rename(other, p);
     },
     WriteResult::changed, "a 1\r\n"},
    {"Deleted", true, [](const std::string& p, const std::string&) { fs::remove(p); }, WriteResult::changed, nullptr},
    {"CreatedWhileMissing", false,
     [](const std::string& p, const std::string&) { write_file_bytes(p, "theirs\r\n"); }, WriteResult::changed,
     "theirs\r\n"},
    {"StillMissing", false, [](const std::string&, const std::string&) {}, WriteResult::written, "new\r\n"},
};

class WriteIfUnchanged : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(WriteIfUnchanged, WritesOnlyWhatWasRead) {
  const ChangeCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir.file("hosts");
  if (c.exists_at_read) write_file_bytes(path, "a 1\r\n");
  Bytes bytes;
  FileStamp stamp;
  ASSERT_EQ(read_whole_file(path, bytes, &stamp, 1 << 20), c.exists_at_read);
  c.change(path, dir.path());
  EXPECT_EQ(write_whole_file_if_unchanged(path, {"new\r\n"}, stamp, bytes), c.result);
  if (c.after) {
    EXPECT_EQ(read_file_bytes(path), c.after);
    EXPECT_EQ(dir.entries(), "hosts");
  } else {
    EXPECT_EQ(dir.entries(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteIfUnchanged, ::testing::ValuesIn(CHANGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// One append as `echo >>` makes it: open, write at the end, close. The
// write is an atomic append (O_APPEND; FILE_APPEND_DATA on Windows, where
// msvcrt's append mode would seek first and could write over a line that
// another writer appended in between).
bool append_line(const std::string& path, const std::string& line) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size();
  return CloseHandle(h) && ok;
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && ok;
#endif
}

// Another program appends lines while we read, edit and write again and
// again, retrying on `changed` as the editor does: no append may be lost.
// The appender opens the file for each line, as `echo >>` does.
TEST(WriteIfUnchanged, RacingAppenderLosesNothing) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  write_file_bytes(path, "127.0.0.1 localhost\r\n");
#ifdef _WIN32
  // Each file call is a round trip to the wine server: a slower appender
  // and fewer edits give the same mix of races.
  const int max_pause_us = 20000, edits = 30;
#else
  const int max_pause_us = 3000, edits = 100;
#endif
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::atomic<int> failed_appends{0};
  std::thread appender([&] {
    // Pauses of random length: some land inside our read-to-replace window,
    // some leave room for a write to get through.
    std::mt19937 rng(5);
    for (int i = 0; !stop.load(); ++i) {
      // An append that fails is the appender's to see (Windows: the file is
      // held or briefly absent during a swap); it tries again, as a careful
      // program does. Only an append that reported success must stay.
      const std::string line = "10.0.0.1 appended-" + std::to_string(i) + "\r\n";
      while (!append_line(path, line)) failed_appends.fetch_add(1);
      appended.store(i + 1);
      if (rng() % 4) std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_pause_us));
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Stop() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } stop_on_exit{stop, appender};
  const std::string mine = "127.0.0.249 mine\r\n";
  int changed = 0, failed = 0;
  for (int edit = 0; edit < edits; ++edit) {
    WriteResult r = WriteResult::changed;
    for (int attempt = 0; attempt < 500 && r != WriteResult::written; ++attempt) {
      Bytes bytes;
      FileStamp stamp;
      ASSERT_TRUE(read_whole_file(path, bytes, &stamp, 1 << 26));
      // The edit: our line goes in or out, everything else stays.
      Bytes edited = bytes;
      size_t at = edited.find(mine);
      if (at == Bytes::npos) {
        edited += mine;
      } else {
        edited.erase(at, mine.size());
      }
      r = write_whole_file_if_unchanged(path, {edited}, stamp, bytes);
      changed += r == WriteResult::changed;
      failed += r == WriteResult::failed;
#ifdef _WIN32
      // The appender's open handle makes ReplaceFileA fail for a moment.
      if (r == WriteResult::failed) r = WriteResult::changed;
#endif
    }
    ASSERT_EQ(r, WriteResult::written) << "edit " << edit << " (" << changed << " changed, " << failed << " failed)";
  }
  stop = true;
  appender.join();
  const Bytes final_bytes = read_file_bytes(path);
  int lost = 0, twice = 0;
  std::string which;
  for (int i = 0; i < appended.load(); ++i) {
    const std::string line = "10.0.0.1 appended-" + std::to_string(i) + "\r\n";
    size_t found = final_bytes.find(line);
    if (found == Bytes::npos) {
      ++lost;
      which += ' ';
      which += std::to_string(i);
    } else {
      twice += final_bytes.find(line, found + 1) != Bytes::npos;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << appended.load() << " appends (" << which << "); " << changed << " writes retried, " << failed_appends.load() << " appends failed";
  EXPECT_EQ(twice, 0);
  EXPECT_GT(changed, 0) << "the appender never raced the writer: the test proved nothing";
#ifndef _WIN32
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(failed_appends.load(), 0);  // a rename never makes an append fail
#endif
  EXPECT_EQ(dir.entries(), "hosts");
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

// The check a stamped write and the editor's "nothing would change" rest on:
// bytes arriving in blocks of any size against pieces of any size.
TEST(PieceMatcher, MatchesExactlyThePiecesLaidEndToEnd) {
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    Bytes bytes;
    bool same;
  };
  const Case cases[] = {
      {"equal", {"ab", "", "cde"}, "abcde", true},
      {"longer", {"ab", "cd"}, "abcde", false},
      {"shorter", {"ab", "cde"}, "abcd", false},
      {"differs_at_a_boundary", {"ab", "cd"}, "abxd", false},
      {"no_pieces_no_bytes", {}, "", true},
      {"no_pieces_some_bytes", {}, "x", false},
      {"only_empty_pieces", {"", ""}, "", true},
      {"nul_bytes", {std::string_view("a\0", 2), "b"}, Bytes("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    for (size_t block = 1; block <= 4; ++block) {
      PieceMatcher match(c.pieces);
      bool ok = true;
      for (size_t at = 0; ok && at < c.bytes.size(); at += block) ok = match.feed(std::string_view(c.bytes).substr(at, block));
      EXPECT_EQ(ok && match.complete(), c.same) << c.name << " in blocks of " << block;
    }
  }
}

// The one read loop both platforms use, fed by a reader that gives short,
// random blocks: the bytes come out whole whether the size seen was right,
// too small (the file grew since) or too large (it shrank), and an error or
// a file past the limit is no success.
TEST(ReadToEnd, GivesEveryByteWhateverTheBlocksAndTheSizeSeen) {
  std::mt19937 rng(7);
  // Sizes on both sides of where the loop changes its way: the 4 KiB it
  // grows by past the size seen, and the 64 KiB block the compare reads.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8193, 65535, 65536, 65537, 131073, 300000};
  for (int round = 0; round < 400; ++round) {
    Bytes source(round % 2 ? sizes[rng() % std::size(sizes)] : rng() % 20000, '\0');
    for (char& c : source) c = static_cast<char>(rng());
    size_t at = 0;
    const size_t most = 1 + rng() % (round % 3 ? 9000 : 200000);
    const ReadSome reader = [&](char* buffer, size_t room) -> long {
      const size_t n = std::min({room, source.size() - at, 1 + static_cast<size_t>(rng()) % most});
      std::copy_n(source.data() + at, n, buffer);
      at += n;
      return static_cast<long>(n);
    };
    const size_t seen[] = {source.size(), source.size() / 2, source.size() + 5000, 0};
    const size_t expected = seen[round % 4];
    Bytes got;
    ASSERT_TRUE(read_to_end(got, expected, SIZE_MAX / 2, reader)) << "round " << round;
    ASSERT_EQ(got.size(), source.size()) << "round " << round << ", size seen " << expected;
    ASSERT_TRUE(got == source) << "round " << round;

    // Against the same bytes in pieces of random sizes, and with one byte
    // changed, one added or one short.
    std::vector<std::string_view> pieces;
    for (size_t p = 0; p < source.size();) {
      const size_t n = std::min(source.size() - p, static_cast<size_t>(rng() % 7000));
      pieces.push_back(std::string_view(source).substr(p, n));
      p += n;
    }
    at = 0;
    EXPECT_TRUE(reads_exactly(pieces, reader)) << "round " << round;
    at = 0;
    EXPECT_TRUE(reads_starting_with(pieces, reader)) << "round " << round;
    if (source.empty()) continue;
    const Bytes whole = source;
    source[rng() % source.size()] ^= 0x20;
    at = 0;
    EXPECT_FALSE(reads_exactly({whole}, reader)) << "a changed byte, round " << round;
    at = 0;
    EXPECT_FALSE(reads_starting_with({whole}, reader)) << "a changed byte, round " << round;
    source = whole + "x";
    at = 0;
    EXPECT_FALSE(reads_exactly({whole}, reader)) << "a byte more, round " << round;
    at = 0;
    EXPECT_TRUE(reads_starting_with({whole}, reader)) << "a byte more, round " << round;
    source = whole.substr(0, whole.size() - 1);
    at = 0;
    EXPECT_FALSE(reads_exactly({whole}, reader)) << "a byte short, round " << round;
    at = 0;
    EXPECT_FALSE(reads_starting_with({whole}, reader)) << "a byte short, round " << round;
  }
}

TEST(ReadToEnd, AnErrorOrTooMuchIsNoSuccess) {
  int calls = 0;
  Bytes got;
  EXPECT_FALSE(read_to_end(got, 10, 100, [&](char* buffer, size_t) -> long {
    buffer[0] = 'a';
    return ++calls < 3 ? 1 : -1;
  }));
  EXPECT_EQ(calls, 3) << "the error ends it at once";
  EXPECT_FALSE(read_to_end(got, 10, 100, [](char* buffer, size_t room) -> long {
    std::fill_n(buffer, room, 'b');
    return static_cast<long>(room);
  })) << "a file that never ends stops past the limit";
  EXPECT_FALSE(reads_exactly({"ab"}, [](char*, size_t) -> long { return -1; }));
  EXPECT_FALSE(reads_starting_with({"ab"}, [](char*, size_t) -> long { return -1; }));
}

// The read-back after a write: the file must start with what was written;
// what another program appended since is its own.
TEST(FileStartsWith, TheFileBeginsWithThePiecesOrItIsNoMatch) {
  TempFolder dir;
  const Text path = dir.file("hosts");
  ASSERT_TRUE(write_whole_file(path, std::string_view("127.0.0.1 localhost\r\n1.2.3.4 a\r\n")));
  const std::vector<std::string_view> written = {"127.0.0.1 localhost\r\n", "1.2.3.4 a\r\n"};
  EXPECT_TRUE(file_starts_with(path, written));
  EXPECT_TRUE(file_starts_with(path, {"127.0.0.1 localhost\r\n"})) << "appended since";
  EXPECT_FALSE(file_starts_with(path, {"127.0.0.1 localhost\r\n", "1.2.3.4 b\r\n"})) << "a byte differs";
  EXPECT_FALSE(file_starts_with(path, {"127.0.0.1 localhost\r\n1.2.3.4 a\r\n", "x"})) << "the file is shorter";
  EXPECT_FALSE(file_starts_with(dir.file("missing"), written));
  EXPECT_FALSE(file_starts_with(dir.path(), written)) << "a folder";
}
