/*
 * Checks the lines the service log writes for a start, a hosts change, a stop and a message box,
 * and which boxes count as errors. The later tests cover the journal: an error gets a priority
 * prefix only if JOURNAL_STREAM names the very stream being written to. run_log sends one line
 * through a real ServiceLog into a pipe and returns what came out.
 */
#include "app/console/console_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/console/terminal_posix.h"
#include "app/provider_profiles.h"
#include "common/message_box.h"

namespace {

TEST(ServiceLogLines, StartedNamesProviderTargetAddressAndHostsFile) {
  ConsoleStatus s;
  s.profile = profile_by_radio("baishan");
  s.address = "127.0.0.249";
  s.port = 80;
  s.hosts_path = "/etc/hosts";
  EXPECT_EQ(started_line(s), "started: baishan → st.dl.eccdnx.com on 127.0.0.249:80, hosts /etc/hosts");
}

// -1 means the count is not known and its part is left out, while 0 is known and printed. The
// first count shown carries the word "lines": -1, 9, 2 gives "9 lines taken out, 2 put back". With
// no count known the line just says "changed".
TEST(ServiceLogLines, HostsChangeShowsOnlyTheKnownCounts) {
  struct Case {
    long added, taken_out, put_back;
    const char* line;
  };
  const Case cases[] = {
      {9, -1, -1, "hosts /etc/hosts: 9 lines added"},
      {1, -1, -1, "hosts /etc/hosts: 1 line added"},
      {9, 2, -1, "hosts /etc/hosts: 9 lines added, 2 taken out"},
      {-1, 9, 2, "hosts /etc/hosts: 9 lines taken out, 2 put back"},
      {-1, -1, 0, "hosts /etc/hosts: 0 lines put back"},
      {-1, -1, -1, "hosts /etc/hosts: changed"},
      {1204, -1, -1, "hosts /etc/hosts: 1,204 lines added"},
  };
  for (const Case& c : cases) {
    HostsChange change;
    change.path = "/etc/hosts";
    change.added = c.added;
    change.taken_out = c.taken_out;
    change.put_back = c.put_back;
    EXPECT_EQ(hosts_change_line(change), c.line);
  }
}

// Without serving set there was no run to count, so the line is the bare word.
TEST(ServiceLogLines, StoppedCountsTheTrafficOfARunThatStarted) {
  ConsoleStatus s;
  EXPECT_EQ(stopped_line(s), "stopped");
  s.serving = true;
  s.redirected = 1204;
  s.passed_through = 3;
  EXPECT_EQ(stopped_line(s), "stopped: 1,204 redirected, 3 passed through");
}

// A run of line ends becomes one space and those at the end vanish, which keeps one box to one log
// entry.
TEST(ServiceLogLines, ABoxIsOneLine) {
  EXPECT_EQ(box_line("a\r\n\r\nb\r\nc", "done!"), "done!: a b c");
  EXPECT_EQ(box_line("a\r\n", "Tips"), "Tips: a");
  EXPECT_EQ(box_line("", "Tips"), "Tips: ");
}

// "error!" and "done!" come with the same style, so the title has to decide between them. "Error"
// counts even under the information icon.
TEST(ServiceLogLines, FailuresAreTheErrorBoxes) {
  EXPECT_TRUE(box_is_error("error!", MSGBOX_OK | MSGBOX_TASKMODAL));
  EXPECT_TRUE(box_is_error("Error", MSGBOX_ICON_INFORMATION | MSGBOX_TASKMODAL));
  EXPECT_TRUE(box_is_error("Failure", MSGBOX_ICON_ERROR | MSGBOX_TASKMODAL));
  EXPECT_FALSE(box_is_error("done!", MSGBOX_OK | MSGBOX_TASKMODAL));
  EXPECT_FALSE(box_is_error("Tips", MSGBOX_ICON_INFORMATION | MSGBOX_TASKMODAL));
}

// Both numbers must match in full, with nothing before or after them; a null value, the unset
// variable, matches nothing.
TEST(JournalStream, MatchesOnlyItsOwnDeviceAndInode) {
  struct Case {
    const char* value;
    bool match;
  };
  const Case cases[] = {
      {"12:345", true},   {"12:346", false}, {"13:345", false}, {"12:345x", false}, {"12", false},
      {":345", false},    {"12:", false},    {"", false},       {nullptr, false},   {"x12:345", false},
      {"12:345:1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(journal_stream_is(c.value, 12, 345), c.match) << (c.value ? c.value : "(unset)");
  }
}

// Reads what a log wrote to a pipe standing in for the journal's stream.
std::string run_log(bool journal_set, bool to_error) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  struct stat st {};
  EXPECT_EQ(::fstat(fds[1], &st), 0);
  // systemd gives the stream as device:inode. Built from the pipe's own write end, the value makes
  // the pipe pass for the journal.
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (journal_set) {
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  ServiceLog log;
  // Both descriptors are the pipe's write end, so info and error lines reach the same reader.
  log.open(fds[1], fds[1]);
  if (to_error) {
    log.error("could not");
  } else {
    log.info("fine");
  }
  ::close(fds[1]);
  char buf[256];
  // One read is enough for a line this short. With the write end closed, an empty pipe gives 0
  // instead of blocking.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::unsetenv("JOURNAL_STREAM");
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(ServiceLogOutput, ErrorsCarryTheJournalsPriorityOnlyInTheJournal) {
  EXPECT_EQ(run_log(true, true), "<3>could not\n");
  EXPECT_EQ(run_log(false, true), "could not\n");
  EXPECT_EQ(run_log(true, false), "fine\n");
}

}  // namespace
