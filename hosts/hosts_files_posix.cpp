#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/companion_file.h"
#include "common/unique_fd.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_lines.h"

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

Text hosts_journal_path(const Text& hosts_path) {
  const size_t slash = hosts_path.rfind('/');
  const Text folder = slash == Text::npos ? Text(".") : hosts_path.substr(0, slash == 0 ? 1 : slash);
  const Text name = slash == Text::npos ? hosts_path : hosts_path.substr(slash + 1);
  return (folder == "/" ? Text() : folder) + "/." + name + ".tovrendi-journal";
}

int last_file_error() { return errno; }

Text file_error_text(int error) { return std::strerror(error); }

bool remove_hosts_journal(const Text& journal_path) {
  return remove_companion(journal_path);
}
