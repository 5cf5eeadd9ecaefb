// Start and Exit on a hosts file that is written in place (another hard
// link to it, as with a container's bind-mounted /etc/hosts) while another
// program appends a line every few milliseconds without any lock, as
// `echo >>` does. No appended line may be lost, no Start or Exit may fail,
// and no line of ours may stay after Exit. The one exception is the moment
// the file layer cannot close (set_in_place_shrink_watch): a line appended
// in it may be lost, and the test checks that each lost line was written
// while one of those windows was open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "app/provider_profiles.h"
#include "common/file_io.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "tests/common/temp_folder.h"

namespace {

constexpr int ROUNDS = 40;

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Span {  // [from, to] in CLOCK_MONOTONIC ns
  int64_t from, to;
};

// The in-place write's shrink windows, as the file layer reports them.
std::vector<Span> shrink_windows;
int64_t window_opened = 0;

void note_shrink(bool opens) {
  if (opens) {
    window_opened = now_ns();
  } else {
    shrink_windows.push_back({window_opened, now_ns()});
  }
}

struct Writer {
  pid_t pid = -1;
  int stop = -1;     // closed to stop the writer
  int written = -1;  // when it stopped: when each line's write ran
};

// Appends "busy N" lines every 2-30 ms until `stop` closes, then reports
// the span of each line's write system call.
Writer start_writer(const std::string& path) {
  int stop[2], written[2];
  if (::pipe(stop) != 0 || ::pipe(written) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stop[1]);
    ::close(written[0]);
    std::mt19937 rng(19);
    std::uniform_int_distribution<int> pause(2, 30);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    std::vector<Span> spans;
    spans.reserve(1 << 14);
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, pause(rng)) != 0) break;
      const std::string line = "busy " + std::to_string(spans.size()) + "\n";
      const int64_t from = now_ns();
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
      spans.push_back({from, now_ns()});
    }
    const char* at = reinterpret_cast<const char*>(spans.data());
    for (size_t left = spans.size() * sizeof(Span); left > 0;) {
      const ssize_t n = ::write(written[1], at, left);
      if (n <= 0) ::_exit(3);
      at += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(written[1]);
  return {pid, stop[1], written[0]};
}

std::vector<Span> stop_writer(Writer& w) {
  ::close(w.stop);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(w.written, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(w.written);
  int status = 0;
  ::waitpid(w.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<Span> spans(raw.size() / sizeof(Span));
  std::memcpy(spans.data(), raw.data(), spans.size() * sizeof(Span));
  return spans;
}

bool overlaps_a_window(const Span& write) {
  for (const Span& w : shrink_windows) {
    if (write.from <= w.to && w.from <= write.to) return true;
  }
  return false;
}

TEST(BusyWriter, InPlaceStartAndExitKeepEveryAppendedLine) {
  TempFolder dir;
  const std::string path = dir.file("hosts");
  // A 2 MiB file, as in the report that found the loss.
  Bytes filler = "127.0.0.1 localhost\n";
  for (int i = 0; filler.size() < (2u << 20); ++i) filler += "10.1." + std::to_string(i % 250) + ".1 host" + std::to_string(i) + ".lan\n";
  write_file_bytes(path, filler);
  ASSERT_EQ(::link(path.c_str(), dir.file("second-name").c_str()), 0);
  const ino_t inode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }();

  HostsEditorSettings s;
  s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
  HostsEditor editor(path, s);
  std::vector<Text> boxes;
  set_message_box_sink([&](const Text& text, const Text& title, unsigned) { boxes.push_back(title + ": " + text); });
  const ProviderProfile* profile = profile_by_radio("wangsu");
  HostsEditorHooks hooks;
  hooks.redirected_hosts = [profile] { return profile->redirected_hosts; };
  hooks.handled_hosts.assign(host_table().begin(), host_table().end());
  editor.set_hooks(std::move(hooks));

  shrink_windows.clear();
  set_in_place_shrink_watch(note_shrink);
  Writer writer = start_writer(path);
  ASSERT_GT(writer.pid, 0);
  int own_lines_left = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    editor.prepare(HOSTS_APPLY);
    editor.clear_lines();
    editor.prepare(HOSTS_CLEANUP);
    if (read_file_bytes(path).find("127.0.0.249 ") != Bytes::npos) ++own_lines_left;
  }
  const std::vector<Span> writes = stop_writer(writer);
  set_in_place_shrink_watch(nullptr);
  const unsigned appended = static_cast<unsigned>(writes.size());

  // Every line the writer appended is there once, in its order.
  const Bytes after = read_file_bytes(path);
  std::set<unsigned> seen;
  unsigned out_of_order = 0, last = 0;
  bool first = true;
  for (size_t at = 0; (at = after.find("busy ", at)) != Bytes::npos; at += 5) {
    const unsigned n = static_cast<unsigned>(std::stoul(after.substr(at + 5, 12)));
    if (!first && n <= last) ++out_of_order;
    seen.insert(n);
    last = n;
    first = false;
  }
  unsigned lost = 0, lost_in_window = 0;
  for (unsigned n = 0; n < appended; ++n) {
    if (seen.count(n)) continue;
    if (overlaps_a_window(writes[n])) {
      ++lost_in_window;
    } else {
      ++lost;
    }
  }
  std::printf("busy writer: %d rounds of Start and Exit in place, %u lines appended, %u lost, "
              "%u more lost in the %zu shrink windows, %u out of order\n",
              ROUNDS, appended, lost, lost_in_window, shrink_windows.size(), out_of_order);
  RecordProperty("appended", static_cast<int>(appended));
  RecordProperty("lost", static_cast<int>(lost));
  RecordProperty("lost_in_shrink_window", static_cast<int>(lost_in_window));

  EXPECT_GT(appended, 20u) << "the writer hardly ran: the test proves little";
  // Each Exit shortens the file: without windows the check above proves nothing.
  EXPECT_GE(shrink_windows.size(), static_cast<size_t>(ROUNDS));
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(own_lines_left, 0);
  EXPECT_FALSE(editor.write_failed());
  // Only the success box of each Start: no write or removal failed.
  for (const Text& b : boxes) EXPECT_EQ(b.substr(0, 7), "done!: ") << b;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "written in place";
  EXPECT_EQ(st.st_nlink, 2u);

  set_message_box_sink(nullptr);
}

}  // namespace
