// Linux-only besides POSIX: inotify, eventfd, statx and /proc/locks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/companion_file.h"
#include "common/unique_fd.h"
#include "hosts/hosts_lock.h"

namespace {

// The lock, its path and their mutex are never destroyed: a run that
// exits holding the lock (an error after Start) still has the watcher
// below reading them while the exit's destructors run.
UniqueFd& g_lock = *new UniqueFd;
std::string& g_lock_path = *new std::string;
UniqueFd g_identity_lock;
std::string g_identity_lock_path;
// Guards g_lock and g_lock_path against the watcher below.
std::mutex& g_lock_mutex = *new std::mutex;

// The thread that makes the lock file again, with its inotify descriptor
// and the eventfd that ends it; the release ends it and waits for it.
struct Watcher {
  UniqueFd inotify;
  UniqueFd stop;
  std::thread thread;
};
Watcher* g_watcher = nullptr;  // the taking thread's only

// How long a newcomer waits for the guard's repair of a run that died.
constexpr int REPAIR_WAIT_MS = 5000;
constexpr int REPAIR_POLL_MS = 20;
constexpr std::string_view REPAIR_MARK = "repair ";

// Beside the file's real path, so two spellings of one file share a lock.
std::string lock_path_for(const std::string& hosts) {
  char resolved[PATH_MAX];
  std::string real = ::realpath(hosts.c_str(), resolved) ? std::string(resolved) : hosts;
  const size_t slash = real.rfind('/');
  std::string folder = slash == std::string::npos ? "." : real.substr(0, slash);
  const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
  if (folder != "." && ::realpath(folder.c_str(), resolved)) folder = resolved;
  return (folder == "/" ? "" : folder) + "/." + name + ".tovrendi-lock";
}

// What the holder wrote: its pid, or the guard's mark while it repairs.
struct Holder {
  long pid = 0;
  bool repairing = false;
};

Holder read_holder(int fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  Holder h;
  if (n <= 0) return h;
  std::string_view text(buf, static_cast<size_t>(n));
  if (text.substr(0, REPAIR_MARK.size()) == REPAIR_MARK) {
    h.repairing = true;
    text.remove_prefix(REPAIR_MARK.size());
  }
  h.pid = std::strtol(std::string(text).c_str(), nullptr, 10);
  return h;
}

bool alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// A process of another user that holds a lock on the file `st`, from the
// kernel's own list (the pid in the file is only what the holder wrote).
long foreign_holder(const struct stat& st, uid_t& uid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, advisory, mode, pid, where;
    in >> number >> kind;
    if (kind == "->") continue;  // a waiter, not a holder
    in >> advisory >> mode >> pid >> where;
    if (kind != "FLOCK" || where != want) continue;
    struct stat proc {};
    const std::string dir = "/proc/" + pid;
    if (std::atol(pid.c_str()) > 0 && ::stat(dir.c_str(), &proc) == 0 && proc.st_uid != ::geteuid()) {
      uid = proc.st_uid;
      return std::atol(pid.c_str());
    }
  }
  return 0;
}

// Opens the lock file of ours at `path`, making it (mode 0600, so that no
// other user can open it, let alone hold it) when there is none.
int open_lock(const std::string& path, HostsLock& result) {
  Text why;
  if (check_companion(path, &why) == Companion::refused) {
    result.foreign = true;
    result.why = why;
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      result.foreign = true;  // a link appeared since the look
      result.why = "a symbolic link";
    } else {
      result.unavailable = true;
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) {
    ::close(fd);
    result.foreign = true;
    result.why = "not a file of this program's user";
    return -1;
  }
  // A lock file an older version made readable by all: closed to others
  // from now on.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

void pause_ms(int ms) {
  timespec t{0, static_cast<long>(ms) * 1000 * 1000};
  nanosleep(&t, nullptr);
}

}  // namespace

namespace {

// Takes the lock file at `path` (made when missing); -1 when it is held or
// cannot be had, and `result` says which.
int take_one(const std::string& path, HostsLock& result) {
  result.lock_path = path;
  bool told = false;
  int waited = 0;
  for (int attempt = 0; attempt < 10;) {
    const int fd = open_lock(path, result);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      struct stat st {};
      uid_t uid = 0;
      const long stranger = error == EWOULDBLOCK && ::fstat(fd, &st) == 0 ? foreign_holder(st, uid) : 0;
      const Holder holder = read_holder(fd);
      ::close(fd);
      if (error != EWOULDBLOCK) {
        result.unavailable = true;
        return -1;
      }
      if (stranger) {
        result.foreign = true;
        result.holder_pid = stranger;
        result.why = "held by a process of user " + std::to_string(uid);
        return -1;
      }
      result.holder_pid = holder.pid;
      // A holder that is gone left its guard holding the lock: the guard
      // is putting the file back, which takes a moment; that is waited for.
      const bool repair = holder.repairing || (holder.pid > 0 && !alive(holder.pid));
      if (!repair || waited >= REPAIR_WAIT_MS) return -1;
      if (holder.repairing && !told) {
        std::fprintf(stderr, "tovrendi: the last run is being repaired (pid %ld)\n", holder.pid);
        std::fflush(stderr);
        told = true;
      }
      pause_ms(REPAIR_POLL_MS);
      waited += REPAIR_POLL_MS;
      continue;
    }
    // The holder before us may have removed the file after we opened it: a
    // lock on a file no longer at the path guards nothing.
    struct stat mine {}, there {};
    if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &there) != 0 || mine.st_ino != there.st_ino ||
        mine.st_dev != there.st_dev) {
      ::close(fd);
      ++attempt;
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      // The pid is only for the message of a second copy.
    }
    result.holder_pid = 0;
    return fd;
  }
  return -1;
}

// Where the lock by identity lives: a folder of the administrator's that
// nobody else may write. Empty when there is none to be had (a user who
// is not root): the lock beside the file is then all there is.
std::string identity_lock_path(const std::string& hosts) {
  struct stat st {};
  if (::stat(hosts.c_str(), &st) != 0) return {};
  const char* const folder = "/run/tovrendi";
  if (::mkdir(folder, 0700) != 0 && errno != EEXIST) return {};
  struct stat dir {};
  if (::lstat(folder, &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() || (dir.st_mode & 022)) {
    return {};
  }
  // The inode number alone is not the file: once Start's rename frees it,
  // a new file can get the same number while this run still holds the lock
  // named by it, and that file would be refused. Its birth time tells the
  // two apart, where the file system keeps one.
  char name[128];
  struct statx sx {};
  if (::statx(AT_FDCWD, hosts.c_str(), 0, STATX_INO | STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
      sx.stx_ino == st.st_ino) {
    std::snprintf(name, sizeof name, "/%u-%u-%llu-%lld.%09u.lock", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(sx.stx_btime.tv_sec),
                  static_cast<unsigned>(sx.stx_btime.tv_nsec));
  } else {
    std::snprintf(name, sizeof name, "/%u-%u-%llu.lock", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  }
  return folder + std::string(name);
}

// The lock file is made again when somebody removes it while the program
// serves (a clean-up script, a hand): else a second copy would make a new
// one, take it, and strip this copy's lines at its Exit. Said on standard
// error. Anything else at the name now is left alone and said.
void remake_lock_file() {
  std::lock_guard<std::mutex> hold(g_lock_mutex);
  if (!g_lock) return;
  struct stat mine {}, there {};
  if (::fstat(g_lock.get(), &mine) == 0 && ::lstat(g_lock_path.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
      mine.st_dev == there.st_dev) {
    return;  // still ours at its name
  }
  HostsLock result;
  const int fd = take_one(g_lock_path, result);
  if (fd < 0) {
    std::fprintf(stderr, "tovrendi: the lock %s was removed while serving and could not be made again\n",
                 g_lock_path.c_str());
    std::fflush(stderr);
    return;
  }
  // The old descriptor stays open: a guard may hold the same lock through it.
  const int old = g_lock.release();
  (void)old;
  g_lock.reset(fd);
  std::fprintf(stderr, "tovrendi: the lock %s was removed while serving; made again\n", g_lock_path.c_str());
  std::fflush(stderr);
}

void watch_lock_file(int inotify, int stop) {
  char events[4096];
  for (;;) {
    pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (::read(inotify, events, sizeof events) <= 0) continue;
    remake_lock_file();
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    if (!g_lock) return;
    ::inotify_add_watch(inotify, g_lock_path.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB);
  }
}

void start_watching(const std::string& path) {
  auto* w = new Watcher;
  w->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  w->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->inotify || !w->stop ||
      ::inotify_add_watch(w->inotify.get(), path.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB) < 0) {
    delete w;
    return;
  }
  w->thread = std::thread(watch_lock_file, w->inotify.get(), w->stop.get());
  g_watcher = w;
}

// Ends the watcher and waits for it: none outlives the lock it watched,
// and none is left reading anything the exit destroys.
void stop_watching() {
  Watcher* w = std::exchange(g_watcher, nullptr);
  if (!w) return;
  const uint64_t one = 1;
  if (::write(w->stop.get(), &one, sizeof one) < 0) {
    // An eventfd takes a write until its count is full; it never is here.
  }
  w->thread.join();
  delete w;
}

}  // namespace

HostsLock take_hosts_lock(const Text& hosts_path) {
  HostsLock result;
  if (hosts_lock_native_handle() >= 0) {
    result.acquired = true;
    return result;
  }
  const std::string path = lock_path_for(hosts_path);
  const int fd = take_one(path, result);
  if (fd < 0) return result;
  UniqueFd held(fd);
  // The same file under another name (a hard link, a bind mount) has the
  // same identity, and finds this second lock taken.
  const std::string by_identity = identity_lock_path(hosts_path);
  if (!by_identity.empty()) {
    HostsLock second;
    const int id_fd = take_one(by_identity, second);
    if (id_fd < 0 && !second.unavailable) {
      ::unlink(path.c_str());
      return second;
    }
    if (id_fd >= 0) {
      g_identity_lock.reset(id_fd);
      g_identity_lock_path = by_identity;
    }
  }
  {
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    g_lock = std::move(held);
    g_lock_path = path;
  }
  start_watching(path);
  result = HostsLock();
  result.lock_path = path;
  result.acquired = true;
  return result;
}

void release_hosts_lock() {
  if (g_identity_lock) {
    ::unlink(g_identity_lock_path.c_str());
    g_identity_lock.reset();
  }
  {
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    if (g_lock) {
      // Removed by us: no longer watched for.
      g_lock.reset();
      ::unlink(g_lock_path.c_str());
    }
  }
  stop_watching();
}

void follow_hosts_identity(const Text& hosts_path) {
  if (!g_identity_lock) return;
  const std::string next = identity_lock_path(hosts_path);
  if (next.empty() || next == g_identity_lock_path) return;
  // The held file under the new name first: from then on a newcomer by the
  // new identity finds it taken. Only then does the old name go.
  if (::link(g_identity_lock_path.c_str(), next.c_str()) == 0) {
    ::unlink(g_identity_lock_path.c_str());
    g_identity_lock_path = next;
    return;
  }
  // A name left by a run that is gone: taken as a newcomer takes it (a
  // lock of its own, which the guard does not share), then the old goes.
  HostsLock taken;
  const int fd = take_one(next, taken);
  if (fd < 0) {
    std::fprintf(stderr, "tovrendi: the lock %s for the hosts file as written could not be taken\n", next.c_str());
    std::fflush(stderr);
    return;
  }
  ::unlink(g_identity_lock_path.c_str());
  g_identity_lock.reset(fd);
  g_identity_lock_path = next;
}

long hosts_lock_native_handle() {
  std::lock_guard<std::mutex> hold(g_lock_mutex);
  return g_lock.get();
}

long hosts_identity_lock_native_handle() { return g_identity_lock ? g_identity_lock.get() : -1; }

void adopt_hosts_lock(long handle, long identity_handle) {
  if (handle >= 0 && ::fcntl(static_cast<int>(handle), F_GETFD) >= 0) g_lock.reset(static_cast<int>(handle));
  if (identity_handle >= 0 && ::fcntl(static_cast<int>(identity_handle), F_GETFD) >= 0) {
    g_identity_lock.reset(static_cast<int>(identity_handle));
  }
}

void mark_hosts_lock_repairing() {
  const std::string mark = std::string(REPAIR_MARK) + std::to_string(::getpid()) + "\n";
  for (const UniqueFd* lock : {&g_lock, &g_identity_lock}) {
    if (*lock && ::ftruncate(lock->get(), 0) == 0 && ::pwrite(lock->get(), mark.data(), mark.size(), 0) < 0) {
      // Only for the message of a newcomer.
    }
  }
}
