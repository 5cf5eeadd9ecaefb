// Linux-only besides POSIX: renameat2 (RENAME_NOREPLACE, with a plain rename where the kernel lacks it),
// statx (a mount's root), the extended-attribute calls and F_SETLEASE (who still writes the replaced file).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "common/careful_write.h"
#include "common/companion_file.h"
#include "common/file_io.h"
#include "common/unique_fd.h"

namespace {

using Fd = UniqueFd;

// The file a write is aimed at, its fixed companions and what it was.
struct Target {
  std::string path;  // a symbolic link resolved
  std::string folder;
  std::string temp;  // the next write's temporary file
  std::string copy;  // the old bytes kept during an in-place write
  bool exists = false;
};

bool resolve(const std::string& path_in, Target& t) {
  if (path_in.empty()) return false;
  t.path = path_in;
  Text why;
  if (!folder_keeps_companions(t.path, &why)) {
    tell_companion_refusal(t.path, why);
    return false;
  }
  struct stat link {};
  if (::lstat(t.path.c_str(), &link) == 0) {
    if (S_ISLNK(link.st_mode)) {
      if (!link_may_be_followed(t.path)) {
        tell_companion_refusal(t.path, "a symbolic link made by user " + std::to_string(link.st_uid));
        return false;
      }
      // Renaming over the link would turn it into a plain file; the user
      // pointed it somewhere on purpose, so the target is what gets replaced.
      char resolved[PATH_MAX];
      if (!::realpath(t.path.c_str(), resolved)) return false;
      t.path = resolved;
    }
    struct stat st {};
    if (::stat(t.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    t.exists = true;
  } else if (errno != ENOENT) {
    return false;
  }
  size_t slash = t.path.rfind('/');
  std::string base = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
  t.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : t.path.substr(0, slash);
  t.temp = t.folder + "/." + base + ".tovrendi-tmp";
  t.copy = t.folder + "/." + base + ".tovrendi-old";
  return true;
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.exists = true;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.volume = static_cast<uint64_t>(st.st_dev);
  s.index = static_cast<uint64_t>(st.st_ino);
  return s;
}

bool stamp_of(int fd, FileStamp& s) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  s = stamp_of(st);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left > (1u << 30) ? (1u << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool write_pieces(int fd, const Pieces& pieces) {
  return write_gathered(pieces, [fd](std::string_view b) { return write_all(fd, b); });
}

// One read from the current offset, again when a signal cut it short.
long read_some(int fd, char* buffer, size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, room);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads from the current offset to the end.
bool read_rest(int fd, Bytes& data, size_t expected, size_t limit) {
  return read_to_end(data, expected, limit, [fd](char* buffer, size_t room) { return read_some(fd, buffer, room); });
}

// The file at `path` opened to be read, with its stat, if it is a regular
// file. Never waits on a FIFO or a device planted at the name; for what is
// not a regular file errno says why, so the caller may name the error.
Fd open_regular_file(const std::string& path, struct stat& st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Fd();
  }
  return fd;
}

// Whether the bytes of `fd` from offset 0 are exactly the pieces.
bool holds_exactly(int fd, const Pieces& pieces) {
  off_t offset = 0;
  return reads_exactly(pieces, [fd, &offset](char* buffer, size_t room) -> long {
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, room, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) offset += n;
      return n;
    }
  });
}

// The check right before a replace: `fd` (the file at the path now, or -1
// when there is none) is still what was read.
bool still_as_read(int fd, const Expectation& e) {
  if (fd < 0) return !e.stamp.exists;
  FileStamp now;
  return e.stamp.exists && stamp_of(fd, now) && now == e.stamp && holds_exactly(fd, *e.bytes);
}

void sync_folder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// The temporary file of one write, at its fixed name. Whatever path the
// write takes, the name is removed when the owner goes, unless commit() put
// the file in its place.
class TempFile {
 public:
  explicit TempFile(std::string name) : name_(std::move(name)) {}
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // A fresh file at the name: a leftover one of ours goes first (anything
  // else there is left alone and refused), and O_EXCL refuses whatever
  // appears there meanwhile (a link included), which is then not ours to
  // remove. Private until it gets the old file's mode; a new file gets the
  // usual mode under the umask.
  bool create(bool replaces_a_file) {
    if (!remove_companion(name_)) {
      name_.clear();
      return false;
    }
    fd_.reset(::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     replaces_a_file ? 0600 : 0666));
    if (!fd_) name_.clear();
    return fd_.valid();
  }
  int fd() const { return fd_.get(); }
  // Closes the file; false when the close reports a late write error.
  bool close() { return fd_.close(); }
  // Puts the file at `to` (with `no_replace`, only while nothing is there:
  // EEXIST otherwise). From then on the name is not ours; errno tells why not.
  bool commit(const std::string& to, bool no_replace = false) {
    fd_.reset();
    int rc;
    if (no_replace) {
      rc = ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(name_.c_str(), to.c_str());
    } else {
      rc = ::rename(name_.c_str(), to.c_str());
    }
    if (rc == 0) name_.clear();
    return rc == 0;
  }
  // Removes the name now (errno is kept for the caller).
  void remove() {
    fd_.reset();
    if (name_.empty()) return;
    const int saved = errno;
    ::unlink(name_.c_str());
    errno = saved;
    name_.clear();
  }

 private:
  std::string name_;
  Fd fd_;
};

// The names of `fd`'s extended attributes; empty when it has none or the
// file system keeps none.
std::vector<std::string> xattr_names(int fd) {
  std::vector<std::string> names;
  std::string buf;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n <= 0) return names;
    buf.resize(static_cast<size_t>(n));
    n = ::flistxattr(fd, buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return names;
    buf.resize(static_cast<size_t>(n));
    break;
  }
  for (size_t at = 0; at < buf.size();) {
    size_t end = buf.find('\0', at);
    if (end == std::string::npos) end = buf.size();
    if (end > at) names.emplace_back(buf, at, end - at);
    at = end + 1;
  }
  return names;
}

bool xattr_value(int fd, const std::string& name, std::string& value) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    value.resize(static_cast<size_t>(n));
    n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return false;
    value.resize(static_cast<size_t>(n));
    return true;
  }
  return false;
}

// Gives the new file `to` everything of `from` that a rename would drop:
// owner, extended attributes (user.*, security.selinux, the ACL in
// system.posix_acl_access) and mode. False when one of them cannot be
// given; the caller then writes in place, which keeps them all. An attribute
// we cannot even read (security.* as non-root) is none we could keep.
bool copy_metadata(int from, const struct stat& old, int to) {
  struct stat mine {};
  if (::fstat(to, &mine) != 0) return false;
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(to, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  const std::vector<std::string> names = xattr_names(from);
  std::string value, present;
  for (const std::string& name : names) {
    if (!xattr_value(from, name, value)) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    // A label the new file got anyway (the folder's SELinux default) is kept.
    if (!xattr_value(to, name, present) || present != value) return false;
  }
  // What the new file got on its own (a default ACL of the folder) but the
  // old one had not.
  for (const std::string& name : xattr_names(to)) {
    bool had = false;
    for (const std::string& n : names) had = had || n == name;
    if (had || ::fremovexattr(to, name.c_str()) == 0) continue;
    if (name.rfind("security.", 0) != 0) return false;
  }
  // Last: a chown may clear set-id bits, and an ACL sets the group bits.
  return ::fchmod(to, old.st_mode & 07777) == 0;
}

bool rename_cannot_replace(int error) { return error == EBUSY || error == EXDEV; }

// Whether the open file is the root of a mount (a bind-mounted file).
bool mounted_at(int fd) {
  struct statx sx {};
  return ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Reads [from, end of file) with pread; false on an error.
bool read_from(int fd, off_t from, Bytes& out) {
  out.clear();
  char block[65536];
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(block, static_cast<size_t>(n));
    at += n;
  }
}

bool pwrite_all(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

// Takes an exclusive flock on the file for the write, so writers that
// lock (as we do) wait for it. Most tools do not lock, so it is tried for
// a moment only: the carrying over below is what keeps their lines.
void lock_for_the_write(int fd) {
  for (int wait_ms = 1; wait_ms <= 64; wait_ms *= 2) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    timespec pause{0, wait_ms * 1000 * 1000L};
    nanosleep(&pause, nullptr);
  }
}

enum class InPlace { written, changed, failed };

// Writes `head` then `late` from offset 0, never over a byte not yet read:
// the file's first `known` bytes are ours to overwrite with pwrite, and
// what lies beyond them goes through the appending descriptor, so it lands
// after whatever another program appended meanwhile. Their bytes, found
// between the known end and ours, are then laid after ours (all of that
// region has been read by then).
bool write_over_known(int fd, int append_fd, std::string_view head, std::string_view late, off_t known) {
  Bytes whole;
  whole.reserve(head.size() + late.size());
  whole.append(head).append(late);
  const off_t inside = std::min<off_t>(known, static_cast<off_t>(whole.size()));
  if (!pwrite_all(fd, std::string_view(whole).substr(0, static_cast<size_t>(inside)), 0)) return false;
  if (static_cast<off_t>(whole.size()) <= known) return true;
  const std::string_view beyond = std::string_view(whole).substr(static_cast<size_t>(inside));
  if (!write_all(append_fd, beyond)) return false;
  const off_t after = ::lseek(append_fd, 0, SEEK_CUR);
  const off_t landed = after - static_cast<off_t>(beyond.size());
  if (after < 0 || landed < known) return false;
  if (landed == known) return true;
  Bytes theirs(static_cast<size_t>(landed - known), '\0');
  if (::pread(fd, theirs.data(), theirs.size(), known) != static_cast<ssize_t>(theirs.size())) return false;
  return pwrite_all(fd, Bytes(beyond) + theirs, known);
}

void (*shrink_watch)(bool opens) = nullptr;
void (*after_rename_watch)(int old_fd) = nullptr;

void watch_shrink(bool opens) {
  if (shrink_watch) shrink_watch(opens);
}

// One try of the in-place write. Writers that do not lock append at the
// end while it runs: what they added since the read is carried over after
// the new bytes, and nothing they wrote is ever written over unread. One
// moment is left where a write by another program can still be lost (no
// file system offers better without its lock): an append between the last
// look at the end and the final ftruncate that shortens the file, two
// system calls apart (see set_in_place_shrink_watch).
InPlace write_in_place_once(int fd, int append_fd, const Target& t, const Pieces& pieces, const Expectation* expect) {
  Bytes now;
  if (!read_from(fd, 0, now)) return InPlace::failed;
  // Lines appended to what the caller read are no edit to redo: they stay.
  Bytes carried;
  if (expect) {
    size_t expected_size = 0;
    for (std::string_view p : *expect->bytes) expected_size += p.size();
    if (!expect->stamp.exists || !starts_with(now, *expect->bytes)) return InPlace::changed;
    carried = now.substr(expected_size);
  }
  // A synced full copy of the bytes about to be overwritten goes beside the
  // file first (under the temporary name, then renamed, so the copy's name
  // only ever holds a whole copy): a kill from here on leaves it for
  // recover_interrupted_write, which the next start runs. The window in
  // which the file is not whole is the pwrite and ftruncate below.
  {
    TempFile copy(t.temp);
    bool ok = copy.create(true) && write_all(copy.fd(), now) && ::fsync(copy.fd()) == 0;
    if (!copy.close()) ok = false;
    if (!ok || !companion_name_free(t.copy) || !copy.commit(t.copy)) return InPlace::failed;
    sync_folder(t.folder);
  }
  Bytes head;
  for (std::string_view p : pieces) head.append(p);
  head += carried;
  // What came since the read, looked at last thing before the write.
  Bytes late;
  off_t known = static_cast<off_t>(now.size());
  if (!read_from(fd, known, late)) return InPlace::failed;
  known += static_cast<off_t>(late.size());
  bool ok = write_over_known(fd, append_fd, head, late, known);
  const off_t end = static_cast<off_t>(head.size() + late.size());
  // Lines appended meanwhile sit beyond what was known; they move down
  // right after the new bytes, then the old bytes left past them go.
  off_t from = std::max(known, end), to = end;
  while (ok) {
    Bytes more;
    if (to < from) watch_shrink(true);
    ok = read_from(fd, from, more);
    if (!ok) break;
    if (more.empty()) {
      if (to < from) {
        ok = ::ftruncate(fd, to) == 0;
        watch_shrink(false);
      }
      break;
    }
    if (to != from) ok = pwrite_all(fd, more, to);
    from += static_cast<off_t>(more.size());
    to += static_cast<off_t>(more.size());
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) {
    // Back to the old bytes; if even that fails the copy stays for the next run.
    const bool back = ::ftruncate(fd, 0) == 0 && pwrite_all(fd, now, 0) && ::fsync(fd) == 0;
    if (back) ::unlink(t.copy.c_str());
    return InPlace::failed;
  }
  ::unlink(t.copy.c_str());
  sync_folder(t.folder);
  return InPlace::written;
}

// Writes the pieces into the file itself, so its inode, links, mount and
// metadata stay (a hard link, a bind-mounted file such as a container's
// /etc/hosts). Lines that other programs append meanwhile are kept after
// ours, so a busy appender never makes the caller redo its edit; any other
// change since the read does (`changed`).
WriteResult write_in_place(const Target& t, const Pieces& pieces, const Expectation* expect) {
  Fd fd(::open(t.path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return WriteResult::failed;
  Fd append_fd(::open(t.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!append_fd.valid()) return WriteResult::failed;
  lock_for_the_write(fd.get());
  switch (write_in_place_once(fd.get(), append_fd.get(), t, pieces, expect)) {
    case InPlace::written: return WriteResult::written;
    case InPlace::changed: return WriteResult::changed;
    case InPlace::failed: break;
  }
  return WriteResult::failed;
}

WriteResult replace(const Target& t, const Pieces& pieces, const Expectation* expect);

// The file the rename replaced, through the descriptor the check before it
// read: it has no name any more, but a writer that opened it before may
// still be writing to it.
class ReplacedFile final : public OldFile {
  static constexpr int MIN_PAUSE_MS = 2, MAX_WRITER_WAIT_MS = 200;

 public:
  ReplacedFile(int fd, const std::string& path) : fd_(fd), path_(path) {}
  bool stamp(FileStamp& now) override { return stamp_of(fd_, now); }
  bool read(Bytes& bytes, uint64_t) override { return read_from(fd_, 0, bytes); }
  bool append_to_new(std::string_view tail) override {
    Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const bool ok = fd.valid() && write_all(fd.get(), tail) && ::fsync(fd.get()) == 0;
    return fd.close() && ok;
  }
  // A writer that opened the old file just before the rename may be slow to
  // write (preempted between its open and its write): its lines land in the
  // old file after any fixed pause. So, past the first 2 ms, wait until no
  // descriptor anywhere holds the old file open for writing: a read lease is
  // granted only then (and, the path naming the new file now, nobody can
  // open the old one again). Held that long at most; where leases are not
  // ours to take (another owner's file without CAP_LEASE, a file system
  // without them) the 2 ms alone stand.
  void pause() override {
    const timespec step{0, 1000 * 1000};
    for (int ms = 0; ms < MAX_WRITER_WAIT_MS; ++ms) {
      nanosleep(&step, nullptr);
      if (ms + 1 < MIN_PAUSE_MS) continue;
      if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        return;
      }
      if (errno != EAGAIN) return;
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

LateOutcome replace_once(const Target& t_in, const Pieces& pieces, const Expectation* expect) {
  auto done = [](WriteResult r) {
    LateOutcome out;
    out.result = r;
    return out;
  };
  Target t = t_in;
  Fd old_fd;
  struct stat old {};
  if (t.exists) {
    old_fd.reset(::open(t.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!old_fd.valid() && errno == ENOENT) {
      t.exists = false;  // removed since it was looked at: created afresh
    } else if (!old_fd.valid()) {
      return done(WriteResult::failed);
    }
  }
  if (t.exists) {
    if (::fstat(old_fd.get(), &old) != 0 || !S_ISREG(old.st_mode)) return done(WriteResult::failed);
    // Renaming over a file with other names would cut them off, and a file
    // mounted at its path cannot be renamed over: both are written in place,
    // where lines appended meanwhile are carried over and need no redo.
    if (old.st_nlink > 1 || mounted_at(old_fd.get())) return done(write_in_place(t, pieces, expect));
    // Cheap early look: a file that changed already is not worth writing.
    FileStamp s = stamp_of(old);
    if (expect && s != expect->stamp) return done(WriteResult::changed);
  } else if (expect && expect->stamp.exists) {
    return done(WriteResult::changed);
  }

  TempFile temp(t.temp);
  if (!temp.create(t.exists)) return done(WriteResult::failed);
  bool ok = write_pieces(temp.fd(), pieces);
  if (ok && t.exists && !copy_metadata(old_fd.get(), old, temp.fd())) {
    temp.remove();
    return done(write_in_place(t, pieces, expect));
  }
  if (ok) ok = ::fsync(temp.fd()) == 0;
  FileStamp ours;
  if (ok) ok = stamp_of(temp.fd(), ours);
  if (!temp.close() || !ok) return done(WriteResult::failed);

  // Right before the replace: the file at the path now, not the one opened
  // above (it may have been replaced meanwhile).
  Fd check;
  if (expect) {
    check.reset(::open(t.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!check.valid() && errno != ENOENT) return done(WriteResult::failed);
    if (!still_as_read(check.get(), *expect)) return done(WriteResult::changed);
  }
  // A file that appeared since must not be overwritten unseen.
  if (!temp.commit(t.path, !t.exists)) {
    const int error = errno;
    temp.remove();
    if (!t.exists && error == EEXIST) return done(expect ? WriteResult::changed : WriteResult::failed);
    if (t.exists && rename_cannot_replace(error)) return done(write_in_place(t, pieces, expect));
    return done(WriteResult::failed);
  }
  // The rename itself must survive a power cut too.
  sync_folder(t.folder);
  // Compared with the stamp that was checked, not one taken after the
  // bytes were compared, so a write in between is seen too.
  if (check.valid() && after_rename_watch) after_rename_watch(check.get());
  if (check.valid()) {
    ReplacedFile old_file(check.get(), t.path);
    return carry_over_late_writes(old_file, *expect, ours);
  }
  return done(WriteResult::written);
}

WriteResult replace(const Target& t, const Pieces& pieces, const Expectation* expect) {
  return replace_giving_theirs_back(t, pieces, expect, replace_once);
}

}  // namespace

void set_in_place_shrink_watch(void (*watch)(bool opens)) { shrink_watch = watch; }
void set_after_rename_watch(void (*watch)(int old_fd)) { after_rename_watch = watch; }

bool read_whole_file(const Text& path, Bytes& bytes, FileStamp* stamp, size_t limit) {
  if (stamp) *stamp = FileStamp{};
  struct stat st {};
  Fd fd = open_regular_file(path, st);
  if (!fd.valid()) return false;
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    errno = EFBIG;
    return false;
  }
  Bytes data;
  if (!read_rest(fd.get(), data, static_cast<size_t>(st.st_size), limit)) return false;
  bytes.swap(data);
  if (stamp) *stamp = stamp_of(st);
  return true;
}

bool file_starts_with(const Text& path, const std::vector<std::string_view>& pieces) {
  struct stat st {};
  const Fd fd = open_regular_file(path, st);
  return fd.valid() &&
         reads_starting_with(pieces, [&fd](char* buffer, size_t room) { return read_some(fd.get(), buffer, room); });
}

bool write_whole_file(const Text& path, const std::vector<std::string_view>& pieces) {
  Target t;
  return resolve(path, t) && replace(t, pieces, nullptr) == WriteResult::written;
}

WriteResult write_whole_file_if_unchanged(const Text& path, const std::vector<std::string_view>& pieces,
                                          const FileStamp& expected, std::string_view expected_bytes) {
  Target t;
  if (!resolve(path, t)) return WriteResult::failed;
  const Pieces old_bytes{expected_bytes};
  Expectation e{expected, &old_bytes};
  return replace(t, pieces, &e);
}

bool recover_interrupted_write(const Text& path) {
  Target t;
  if (!resolve(path, t)) return false;
  remove_companion(t.temp);
  Bytes old;
  // No copy of ours: nothing was cut short.
  if (read_companion(t.copy, old, SIZE_MAX / 2) != CompanionRead::read) return false;
  if (!t.exists) {
    // Only a copy is left: it becomes the file again.
    bool back = ::rename(t.copy.c_str(), t.path.c_str()) == 0;
    if (back) sync_folder(t.folder);
    return back;
  }
  Fd fd(::open(t.path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (holds_exactly(fd.get(), Pieces{old})) {
    // Killed after the file was put back or before it was touched.
    ::unlink(t.copy.c_str());
    sync_folder(t.folder);
    return false;
  }
  bool back = ::ftruncate(fd.get(), 0) == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0 && write_all(fd.get(), old) &&
              ::fsync(fd.get()) == 0;
  if (back) {
    ::unlink(t.copy.c_str());
    sync_folder(t.folder);
  }
  return back;
}
