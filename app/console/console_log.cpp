/*
 * Builds the one-line reports for a run without a terminal and writes them to two descriptors. The
 * free functions only format GBK text; ServiceLog converts a finished line to the terminal's
 * codeset and sends it out. Call open before logging, as it sets the descriptors and decides
 * whether errors carry the journal's priority prefix.
 */
#include "app/console/console_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/console/console_charset_posix.h"
#include "app/console/terminal_posix.h"
#include "common/message_box.h"

namespace {

// One write per line, so lines from two threads never interleave.
void write_line(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // A signal before any byte was written is no failure, so the same part is tried again; a short
    // write continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that went away: the program goes on
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Text started_line(const ConsoleStatus& s) {
  const Text provider = s.profile ? Text(s.profile->radio) + " → " + s.profile->target_host : Text("no provider");
  return "started: " + provider + " on " + s.address + ":" + int_to_text(s.port) + ", hosts " + s.hosts_path;
}

Text hosts_change_line(const HostsChange& c) {
  struct Part {
    long n;
    const char* what;
  };
  Text counts;
  for (const Part& p : {Part{c.added, "added"}, Part{c.taken_out, "taken out"}, Part{c.put_back, "put back"}}) {
    // Zero is a known count and is printed: added 1, taken_out 0, put_back -1 gives "1 line added,
    // 0 taken out". With all three negative the line says "changed".
    if (p.n < 0) continue;
    // The noun once, after the first count: "9 lines taken out, 2 put back".
    const char* noun = !counts.empty() ? " " : p.n == 1 ? " line " : " lines ";
    if (!counts.empty()) counts += ", ";
    counts += grouped_number(static_cast<unsigned long long>(p.n)) + noun + p.what;
  }
  return "hosts " + c.path + ": " + (counts.empty() ? Text("changed") : counts);
}

Text stopped_line(const ConsoleStatus& s) {
  // Without serving there are no counts worth reporting, so they are left out.
  if (!s.serving) return "stopped";
  return "stopped: " + grouped_number(s.redirected) + " redirected, " + grouped_number(s.passed_through) +
         " passed through";
}

Text box_line(const Text& text, const Text& title) {
  Text one;
  bool gap = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // A break is only remembered, and the space is written when more text follows. Leading and
      // trailing breaks vanish and a run gives one space: "\na\r\n\r\nb\n" becomes "a b".
      gap = !one.empty();
      continue;
    }
    if (gap) one += ' ';
    gap = false;
    one += c;
  }
  return title + ": " + one;
}

bool box_is_error(const Text& title, unsigned style) {
  return (style & MSGBOX_ICON_ERROR) != 0 || title == "Error" || title == "error!" || title == "Failure";
}

bool journal_stream_is(const char* journal_stream, dev_t dev, ino_t ino) {
  if (!journal_stream || !*journal_stream) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it. The second call needs no
  // reset, because the check between them has returned on any nonzero value.
  errno = 0;
  const unsigned long long d = std::strtoull(journal_stream, &end, 10);
  if (errno != 0 || end == journal_stream || *end != ':') return false;
  const char* rest = end + 1;
  const unsigned long long i = std::strtoull(rest, &end, 10);
  if (errno != 0 || end == rest || *end != '\0') return false;
  // Both must match, since an inode number is unique only within its device.
  return d == static_cast<unsigned long long>(dev) && i == static_cast<unsigned long long>(ino);
}

void ServiceLog::open(int out_fd, int err_fd) {
  out_fd_ = out_fd;
  err_fd_ = err_fd;
  struct stat st {};
  // Child processes inherit JOURNAL_STREAM even when their error output is redirected, so the
  // variable alone proves nothing. If fstat fails, errors go out without the prefix.
  journal_ = ::fstat(err_fd, &st) == 0 && journal_stream_is(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

void ServiceLog::info(const Text& gbk) const { write_line(out_fd_, to_terminal(terminal_text(gbk) + "\n")); }

void ServiceLog::error(const Text& gbk) const {
  // The journal reads the prefix at the start of a line, so pass one line at a time, as box_line
  // makes it.
  write_line(err_fd_, (journal_ ? "<3>" : "") + to_terminal(terminal_text(gbk) + "\n"));
}
