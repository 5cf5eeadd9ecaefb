#include "app/open_page_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

const char* non_empty(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return v && *v ? v : nullptr;
}

// The invoking user behind sudo or pkexec; only a plain number counts.
bool invoking_uid(const EnvLookup& env, uid_t& uid) {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* v = non_empty(env, name);
    if (!v) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0' || end == v || n == 0 || n > 0x7fffffffUL) return false;
    uid = static_cast<uid_t>(n);
    return true;
  }
  return false;
}

// What a desktop browser needs to find the session; nothing else of root's
// environment goes to the user's process.
const char* const SESSION_VARS[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION", "LANG", "LC_ALL", "BROWSER",
};

}  // namespace

std::optional<PageLaunch> plan_page_launch(const Text& url, const EnvLookup& env, uid_t euid,
                                           const std::string& tool) {
  if (!non_empty(env, "DISPLAY") && !non_empty(env, "WAYLAND_DISPLAY")) return std::nullopt;
  PageLaunch launch;
  launch.tool = tool;
  if (launch.tool.empty()) {
    for (const char* p : {"/usr/bin/xdg-open", "/bin/xdg-open"}) {
      if (::access(p, X_OK) == 0) {
        launch.tool = p;
        break;
      }
    }
  }
  if (launch.tool.empty()) return std::nullopt;
  launch.argv = {"xdg-open", url};

  if (euid != 0) {
    // Already the user: the environment goes through as it is.
    extern char** environ;
    for (char** e = environ; e && *e; ++e) launch.env.emplace_back(*e);
    return launch;
  }
  uid_t uid = 0;
  if (!invoking_uid(env, uid)) return std::nullopt;  // never a browser as root
  const passwd* pw = ::getpwuid(uid);
  if (!pw) return std::nullopt;
  launch.drop_privileges = true;
  launch.uid = uid;
  launch.gid = pw->pw_gid;
  int count = 32;
  launch.groups.resize(static_cast<size_t>(count));
  if (::getgrouplist(pw->pw_name, pw->pw_gid, launch.groups.data(), &count) < 0) {
    launch.groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, launch.groups.data(), &count) < 0) count = 0;
  }
  launch.groups.resize(static_cast<size_t>(count));
  if (launch.groups.empty()) launch.groups.push_back(pw->pw_gid);

  launch.env = {std::string("HOME=") + pw->pw_dir, std::string("USER=") + pw->pw_name,
                std::string("LOGNAME=") + pw->pw_name, "PATH=/usr/local/bin:/usr/bin:/bin"};
  bool runtime_dir = false;
  for (const char* name : SESSION_VARS) {
    if (const char* v = non_empty(env, name)) {
      launch.env.push_back(std::string(name) + "=" + v);
      if (std::string(name) == "XDG_RUNTIME_DIR") runtime_dir = true;
    }
  }
  if (!runtime_dir) {
    std::string dir = "/run/user/" + std::to_string(uid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) launch.env.push_back("XDG_RUNTIME_DIR=" + dir);
  }
  return launch;
}

bool run_page_launch(const PageLaunch& launch) {
  // Everything the child needs is made here: between fork and exec a
  // threaded process may only make plain system calls.
  std::vector<char*> argv, envp;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* tool = launch.tool.c_str();

  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    if (launch.drop_privileges) {
      // Groups first, then the group, then the user: after setuid the
      // others can no longer be changed. Any failure stops the launch.
      if (::setgroups(launch.groups.size(), launch.groups.data()) != 0) ::_exit(126);
      if (::setgid(launch.gid) != 0) ::_exit(126);
      if (::setuid(launch.uid) != 0) ::_exit(126);
      if (::setuid(0) == 0) ::_exit(126);  // root must be gone for good
    }
    // Detached: the intermediate child ends at once, so the browser is
    // nobody's zombie and we wait for nothing longer than a fork.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execve(tool, argv.data(), envp.data());
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 125 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void open_page_in_desktop(const Text& url) {
  auto launch = plan_page_launch(url, [](const char* name) { return std::getenv(name); }, ::geteuid());
  if (launch) run_page_launch(*launch);
}
