#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/file_io.h"

namespace {

using Pieces = std::vector<std::string_view>;

// An owned file handle: every early return closes it.
class File {
 public:
  explicit File(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h == INVALID_HANDLE_VALUE || CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

// The fixed companions of a target: the next write's temporary file and
// the backup ReplaceFileA keeps while it swaps the two.
std::string temp_name(const std::string& path) { return path + ".tovrendi-tmp"; }
std::string backup_name(const std::string& path) { return path + ".tovrendi-bak"; }

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

HANDLE open_for_reading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool stamp_of(HANDLE h, FileStamp& s) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  s.exists = true;
  s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.mtime = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                 info.ftLastWriteTime.dwLowDateTime);
  s.volume = info.dwVolumeSerialNumber;
  s.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool write_all(HANDLE h, std::string_view bytes) {
  bool ok = true;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (ok && left > 0) {
    DWORD chunk = left > (1u << 24) ? (1u << 24) : static_cast<DWORD>(left);
    DWORD written = 0;
    ok = WriteFile(h, p, chunk, &written, nullptr) && written == chunk;
    p += chunk;
    left -= chunk;
  }
  return ok;
}

bool read_rest(HANDLE h, Bytes& data, size_t expected, size_t limit) {
  data.resize(expected + 1);
  size_t got = 0;
  for (;;) {
    // One byte of room beyond the size seen: the end shows as a read of 0,
    // and only a file that grew since makes the buffer grow.
    if (got == data.size()) data.resize(got + 4096);
    DWORD n = 0;
    if (!ReadFile(h, data.data() + got, static_cast<DWORD>(data.size() - got), &n, nullptr)) return false;
    if (n == 0) break;
    got += n;
    if (got > limit) return false;
  }
  data.resize(got);
  return true;
}

// Whether the bytes of `h` from its start are exactly `bytes`, read in blocks.
bool holds_exactly(HANDLE h, std::string_view bytes) {
  char block[65536];
  size_t at = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, block, sizeof block, &n, nullptr)) return false;
    if (n == 0) return at == bytes.size();
    if (n > bytes.size() - at || std::memcmp(block, bytes.data() + at, n) != 0) return false;
    at += n;
  }
}

// The check right before a replace: the file at `path` now is what was read.
bool still_as_read(const std::string& path, const FileStamp& expected, std::string_view expected_bytes) {
  File h(open_for_reading(path));
  if (!h.valid()) return !expected.exists && GetLastError() == ERROR_FILE_NOT_FOUND;
  FileStamp now;
  return expected.exists && stamp_of(h.get(), now) && now == expected && holds_exactly(h.get(), expected_bytes);
}

bool write_and_flush(const std::string& temp, const Pieces& pieces) {
  // CREATE_ALWAYS: a temporary file left by a killed write is overwritten.
  File h(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return false;
  bool ok = write_gathered(pieces, [&h](std::string_view b) { return write_all(h.get(), b); });
  if (ok) ok = FlushFileBuffers(h.get()) != 0;
  if (!h.close()) ok = false;
  return ok;
}

// ReplaceFileA keeps the replaced file's security and attributes. It is
// given a backup name because without one some of its failures leave the
// replaced file gone; with one, the old content is always either in place
// or under the backup name, and is put back from there.
bool replace_existing(const std::string& path, const std::string& temp) {
  const std::string backup = backup_name(path);
  DeleteFileA(backup.c_str());
  BOOL ok = ReplaceFileA(path.c_str(), temp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr);
  if (ok) {
    DeleteFileA(backup.c_str());
    return true;
  }
  if (!exists(path) && exists(backup)) MoveFileExA(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
  if (exists(path)) DeleteFileA(backup.c_str());
  return false;
}

struct Expectation {
  const FileStamp& stamp;
  std::string_view bytes;
};

WriteResult replace(const std::string& path, const Pieces& pieces, const Expectation* expect) {
  if (path.empty()) return WriteResult::failed;
  const std::string temp = temp_name(path);
  if (!write_and_flush(temp, pieces)) {
    DeleteFileA(temp.c_str());
    return WriteResult::failed;
  }
  if (expect && !still_as_read(path, expect->stamp, expect->bytes)) {
    DeleteFileA(temp.c_str());
    return WriteResult::changed;
  }
  bool ok;
  if (exists(path)) {
    ok = replace_existing(path, temp);
  } else {
    // Without MOVEFILE_REPLACE_EXISTING: a file that appeared since stays.
    ok = MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok && expect && exists(path)) {
      DeleteFileA(temp.c_str());
      return WriteResult::changed;
    }
  }
  if (!ok) {
    DeleteFileA(temp.c_str());
    return WriteResult::failed;
  }
  return WriteResult::written;
}

}  // namespace

bool read_whole_file(const Text& path, Bytes& bytes, FileStamp* stamp, size_t limit) {
  if (stamp) *stamp = FileStamp{};
  File h(open_for_reading(path));
  if (!h.valid()) return false;
  FileStamp s;
  if (!stamp_of(h.get(), s) || s.size > limit) return false;
  Bytes data;
  if (!read_rest(h.get(), data, static_cast<size_t>(s.size), limit)) return false;
  bytes.swap(data);
  if (stamp) *stamp = s;
  return true;
}

bool write_whole_file(const Text& path, const std::vector<std::string_view>& pieces) {
  return replace(path, pieces, nullptr) == WriteResult::written;
}

WriteResult write_whole_file_if_unchanged(const Text& path, const std::vector<std::string_view>& pieces,
                                          const FileStamp& expected, std::string_view expected_bytes) {
  Expectation e{expected, expected_bytes};
  return replace(path, pieces, &e);
}

bool recover_interrupted_write(const Text& path) {
  if (path.empty()) return false;
  DeleteFileA(temp_name(path).c_str());
  const std::string backup = backup_name(path);
  if (!exists(backup)) return false;
  if (exists(path)) {
    // ReplaceFileA finished; only the backup's removal was cut short.
    DeleteFileA(backup.c_str());
    return false;
  }
  return MoveFileExA(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}
