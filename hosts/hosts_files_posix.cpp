#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/companion_file.h"
#include "common/own_address.h"
#include "common/unique_fd.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_lines.h"

extern char** environ;

Text hosts_file_path(const Text& given) { return given.empty() ? Text("/etc/hosts") : given; }

bool hosts_file_exists(const Text& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool append_default_hosts_line(const Text& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return false;
  Text line = Text(DEFAULT_HOSTS_TEXT) + "\r\n";
  bool ok = ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return fd.close() && ok;
}

void grant_hosts_access(const Text&) {}

void reset_hosts_attributes(const Text&) {}

bool read_hosts_file(const Text& path, Bytes& bytes, FileStamp* stamp) {
  return read_whole_file(path, bytes, stamp, HOSTS_TEXT_LIMIT / 2);
}

void flush_dns_cache() {
  // Fixed places only: the program runs as root, so a search of PATH could
  // start whatever an unprivileged user put first in it.
  const char* tool = nullptr;
  for (const char* p : {"/usr/bin/resolvectl", "/bin/resolvectl"}) {
    if (::access(p, X_OK) == 0) {
      tool = p;
      break;
    }
  }
  if (!tool) return;  // no resolver cache to flush
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "resolvectl";
  char arg1[] = "flush-caches";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Bounded: a resolver that hangs must not hold the window thread.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    timespec ten_ms{0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Text hosts_journal_path(const Text& hosts_path) {
  const size_t slash = hosts_path.rfind('/');
  const Text folder = slash == Text::npos ? Text(".") : hosts_path.substr(0, slash == 0 ? 1 : slash);
  const Text name = slash == Text::npos ? hosts_path : hosts_path.substr(slash + 1);
  return (folder == "/" ? Text() : folder) + "/." + name + ".tovrendi-journal";
}

bool resolves_to_loopback(const Text& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ours = ntohl(in->sin_addr.s_addr)  == OWN_ADDRESS_IPV4;
  ::freeaddrinfo(found);
  return ours;
}

bool resolver_reads(const Text& path, const Text&) { return path == "/etc/hosts"; }

int last_file_error() { return errno; }

Text file_error_text(int error) { return std::strerror(error); }

bool remove_hosts_journal(const Text& journal_path) {
  return remove_companion(journal_path);
}
