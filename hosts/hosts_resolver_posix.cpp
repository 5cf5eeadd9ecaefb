#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/own_address.h"
#include "hosts/hosts_resolver.h"

extern char** environ;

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

bool resolves_to_loopback(const Text& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ours = ntohl(in->sin_addr.s_addr) == OWN_ADDRESS_IPV4;
  ::freeaddrinfo(found);
  return ours;
}

bool resolver_reads(const Text& path, const Text&) { return path == "/etc/hosts"; }
