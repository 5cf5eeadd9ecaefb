// Start and Exit on a hosts file that is written in place (another hard
// link to it, as with a container's bind-mounted /etc/hosts) while another
// program appends a line every few milliseconds without any lock, as
// `echo >>` does. No appended line may be lost, no Start or Exit may fail,
// and no line of ours may stay after Exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "app/provider_profiles.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"
#include "tests/common/temp_folder.h"

namespace {

constexpr int ROUNDS = 40;

struct Writer {
  pid_t pid = -1;
  int stop = -1;   // closed to stop the writer
  int count = -1;  // the writer's total, when it stopped
};

// Appends "busy N" lines every 2-30 ms until `stop` closes, then reports N.
Writer start_writer(const std::string& path) {
  int stop[2], count[2];
  if (::pipe(stop) != 0 || ::pipe(count) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stop[1]);
    ::close(count[0]);
    std::mt19937 rng(19);
    std::uniform_int_distribution<int> pause(2, 30);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    unsigned n = 0;
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, pause(rng)) != 0) break;
      const std::string line = "busy " + std::to_string(n) + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
      ++n;
    }
    const std::string total = std::to_string(n);
    if (::write(count[1], total.data(), total.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(count[1]);
  return {pid, stop[1], count[0]};
}

unsigned stop_writer(Writer& w) {
  ::close(w.stop);
  char buf[32] = {};
  const ssize_t n = ::read(w.count, buf, sizeof buf - 1);
  ::close(w.count);
  int status = 0;
  ::waitpid(w.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return n > 0 ? static_cast<unsigned>(std::stoul(buf)) : 0;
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

  set_hosts_file_path(path);
  HostsEditorSettings& s = hosts_editor_settings();
  s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
  std::vector<Text> boxes;
  set_message_box_sink([&](const Text& text, const Text& title, unsigned) { boxes.push_back(title + ": " + text); });
  const ProviderProfile* profile = profile_by_radio("wangsu");
  HostsEditorHooks hooks;
  hooks.redirected_hosts = [profile] { return profile->redirected_hosts; };
  hooks.handled_hosts.assign(host_table().begin(), host_table().end());
  set_hosts_editor_hooks(std::move(hooks));
  reset_hosts_run_state();

  Writer writer = start_writer(path);
  ASSERT_GT(writer.pid, 0);
  int own_lines_left = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    prepare_hosts(HOSTS_APPLY);
    clear_hosts_lines();
    prepare_hosts(HOSTS_CLEANUP);
    if (read_file_bytes(path).find("127.0.0.249 ") != Bytes::npos) ++own_lines_left;
  }
  const unsigned appended = stop_writer(writer);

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
  unsigned lost = 0;
  for (unsigned n = 0; n < appended; ++n) lost += seen.count(n) ? 0 : 1;
  std::printf("busy writer: %d rounds of Start and Exit in place, %u lines appended, %u lost, %u out of order\n",
              ROUNDS, appended, lost, out_of_order);
  RecordProperty("appended", static_cast<int>(appended));
  RecordProperty("lost", static_cast<int>(lost));

  EXPECT_GT(appended, 20u) << "the writer hardly ran: the test proves little";
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(own_lines_left, 0);
  EXPECT_FALSE(hosts_write_failed());
  // Only the success box of each Start: no write or removal failed.
  for (const Text& b : boxes) EXPECT_EQ(b.substr(0, 7), "done!: ") << b;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "written in place";
  EXPECT_EQ(st.st_nlink, 2u);

  reset_hosts_run_state();
  set_message_box_sink(nullptr);
  set_hosts_editor_hooks({});
  hosts_editor_settings() = {};
  set_hosts_file_path(Text());
  release_hosts_text();
}

}  // namespace
