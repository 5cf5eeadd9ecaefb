// Times the hosts editor's whole apply (load, rewrite in mode 0, write) on a
// large hosts file against two anchors over the same file with the ten host
// names, in the same run: `grep -v -F -f` alone, and a crash-safe shell
// rewrite (grep, append our lines, fsync, mv, fsync of the folder), which
// does what a careful replace must. It also reports the peak memory.
//   hosts_rewrite <input> <patterns> <workdir> <runs>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/provider_profiles.h"
#include "common/message_box.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Copies without holding the file in memory, so the peak stays the editor's.
bool copy_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, buf, static_cast<size_t>(n)) == n;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

double time_grep(const std::string& patterns, const std::string& input, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {"grep", "-v", "-F", "-f", patterns, input};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("grep");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(t0);
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

// The shell's careful rewrite of `input` into `target`: the kept lines and
// ours into a temporary file beside it, that file flushed, renamed over the
// target, and the folder flushed so that the rename lasts.
double time_careful(const std::string& patterns, const std::string& input, const std::string& target,
                    const std::string& folder, const std::string& own_lines) {
  const std::string script =
      "grep -v -F -f \"$1\" \"$2\" > \"$3.tmp\"; printf '%s' \"$5\" >> \"$3.tmp\" && sync \"$3.tmp\" && "
      "mv \"$3.tmp\" \"$3\" && sync \"$4\"";
  std::vector<std::string> args = {"sh", "-c", script, "careful", patterns, input, target, folder, own_lines};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("sh");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the careful rewrite failed\n");
    std::exit(1);
  }
  return ms;
}

long count_lines(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  long lines = 0;
  int c;
  while ((c = std::fgetc(f)) != EOF) lines += c == '\n';
  std::fclose(f);
  return lines;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <input> <patterns> <workdir> <runs>\n", argv[0]);
    return 2;
  }
  const std::string input = argv[1], patterns = argv[2], work = argv[3];
  const int runs = std::max(1, std::atoi(argv[4]));
  const std::string hosts = work + "/hosts";

  int boxes = 0;
  set_message_box_sink([&](const Text&, const Text&, unsigned) { ++boxes; });
  HostsEditorHooks hooks;
  hooks.redirected_hosts = [] { return profile_by_radio("wangsu")->redirected_hosts; };
  hooks.set_start_enabled = [](bool) {};
  hooks.handled_hosts.assign(host_table().begin(), host_table().end());
  HostsEditorSettings s;
  s.create_wait_ms = s.grant_wait_ms = s.write_wait_ms = 0;
  HostsEditor editor(hosts, s);
  editor.set_hooks(std::move(hooks));

  struct stat st {};
  stat(input.c_str(), &st);
  rusage before {};
  getrusage(RUSAGE_SELF, &before);

  // The lines the apply adds, with the file's first line break.
  std::string own_lines;
  for (const Text& h : profile_by_radio("wangsu")->redirected_hosts) own_lines += "127.0.0.249 " + h + "\r\n";

  std::vector<double> ours, grep, careful;
  for (int i = 0; i < runs; ++i) {
    if (!copy_file(input, hosts)) return 1;
    auto t0 = Clock::now();
    editor.prepare(HOSTS_APPLY);
    ours.push_back(ms_since(t0));
    grep.push_back(time_grep(patterns, input, work + "/grep.out"));
    if (!copy_file(input, work + "/careful")) return 1;
    careful.push_back(time_careful(patterns, input, work + "/careful", work, own_lines));
    std::printf("run %d: tovrendi %.1f ms, grep %.1f ms, careful %.1f ms\n", i + 1, ours.back(), grep.back(),
                careful.back());
  }
  editor.release_text();
  rusage after {};
  getrusage(RUSAGE_SELF, &after);
  if (boxes != runs) {
    std::fprintf(stderr, "expected %d success boxes, saw %d\n", runs, boxes);
    return 1;
  }
  struct stat out {};
  stat(hosts.c_str(), &out);
  const double file_mb = st.st_size / 1048576.0;
  const double peak_mb = after.ru_maxrss / 1024.0;  // ru_maxrss is in KiB
  std::printf("input %.1f MiB, output %.1f MiB; peak RSS %.1f MiB (%.2f x file; %.1f MiB before the first run)\n",
              file_mb, out.st_size / 1048576.0, peak_mb, peak_mb / file_mb, before.ru_maxrss / 1024.0);
  const double a = median(ours), b = median(grep), c = median(careful);
  std::printf("hosts rewrite %ld lines: tovrendi %.0f ms, grep %.0f ms, careful %.0f ms, ratio %.2f, careful ratio %.2f\n",
              count_lines(input), a, b, c, a / b, a / c);
  return 0;
}
