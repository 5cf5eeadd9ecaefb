#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/careful_write.h"
#include "common/companion_file.h"
#include "common/file_io.h"
#include "common/unique_handle_win32.h"

namespace {

using File = UniqueFile;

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

// One ReadFile from the current position; a call larger than a DWORD
// holds is cut down, as a short read may be anyway.
long read_some(HANDLE h, char* buffer, size_t room) {
  DWORD n = 0;
  const DWORD ask = room > (1u << 24) ? (1u << 24) : static_cast<DWORD>(room);
  if (!ReadFile(h, buffer, ask, &n, nullptr)) return -1;
  return static_cast<long>(n);
}

bool read_rest(HANDLE h, Bytes& data, size_t expected, size_t limit) {
  return read_to_end(data, expected, limit, [h](char* buffer, size_t room) { return read_some(h, buffer, room); });
}

// Whether the bytes of `h` from its current position are exactly the pieces.
bool holds_exactly(HANDLE h, const Pieces& pieces) {
  return reads_exactly(pieces, [h](char* buffer, size_t room) { return read_some(h, buffer, room); });
}

// The check right before a replace: the file at `path` now is what was read.
bool still_as_read(const std::string& path, const Expectation& e) {
  File h(open_for_reading(path));
  if (!h.valid()) return !e.stamp.exists && GetLastError() == ERROR_FILE_NOT_FOUND;
  FileStamp now;
  return e.stamp.exists && stamp_of(h.get(), now) && now == e.stamp && holds_exactly(h.get(), *e.bytes);
}

bool append_to(const std::string& path, std::string_view tail) {
  File h(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr));
  bool ok = h.valid() && write_all(h.get(), tail) && FlushFileBuffers(h.get());
  return h.close() && ok;
}

// After ReplaceFileA the old file lives on under the backup name until we
// remove it; a writer that opened it before the swap may still write to it.
class BackupFile final : public OldFile {
 public:
  BackupFile(HANDLE h, const std::string& path) : h_(h), path_(path) {}
  bool stamp(FileStamp& now) override { return stamp_of(h_, now); }
  bool read(Bytes& bytes, uint64_t size) override {
    return SetFilePointer(h_, 0, nullptr, FILE_BEGIN) == 0 &&
           read_rest(h_, bytes, static_cast<size_t>(size), SIZE_MAX / 2);
  }
  bool append_to_new(std::string_view tail) override { return append_to(path_, tail); }
  // Longer than natively: each file call of the other program may take a
  // round trip to another process (the wine server, a filter driver).
  void pause() override { Sleep(20); }

 private:
  HANDLE h_;
  const std::string& path_;
};

void (*after_replace_watch)(const Text& backup) = nullptr;

// The late look at the old file, under the backup name until we remove it.
LateOutcome look_at_backup(const std::string& path, const std::string& backup, const Expectation& e) {
  LateOutcome out;
  File old(open_for_reading(backup));
  if (!old.valid()) return out;
  FileStamp ours;
  {
    File now(open_for_reading(path));
    if (!now.valid() || !stamp_of(now.get(), ours)) return out;
  }
  if (after_replace_watch) after_replace_watch(backup);
  BackupFile old_file(old.get(), path);
  return carry_over_late_writes(old_file, e, ours);
}

// The temporary file of one write, at its fixed name. Whatever path the
// write takes, the name is removed when the owner goes, unless commit()
// put the file in its place.
class TempFile {
 public:
  explicit TempFile(std::string name) : name_(std::move(name)) {}
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The bytes, flushed to disk. A temporary file of ours left by a killed
  // write goes first; anything else there is left alone, and CREATE_NEW
  // refuses what appears meanwhile, which is then not ours to remove.
  bool write(const Pieces& pieces) {
    if (!remove_companion(name_)) {
      name_.clear();
      return false;
    }
    File h(CreateFileA(name_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      name_.clear();
      return false;
    }
    bool ok = write_gathered(pieces, [&h](std::string_view b) { return write_all(h.get(), b); });
    if (ok) ok = FlushFileBuffers(h.get()) != 0;
    if (!h.close()) ok = false;
    return ok;
  }
  const std::string& name() const { return name_; }
  // The name was put in place (by the caller's move or swap): not ours any more.
  void commit() { name_.clear(); }
  // Removes the name now (GetLastError is kept for the caller).
  void remove() {
    if (name_.empty()) return;
    const DWORD saved = GetLastError();
    DeleteFileA(name_.c_str());
    SetLastError(saved);
    name_.clear();
  }

 private:
  std::string name_;
};

// A failed ReplaceFileA may have moved the old file to the backup name
// already; it goes back. If another program created a file at the path in
// that gap (an `echo >>` does), that file is moved aside first, the old one
// goes back, and what the other program wrote is appended to it, as if it
// had come a moment later. While that program holds its file open, the
// move aside fails and is tried again.
void put_back_after_failed_replace(const std::string& path, const std::string& backup) {
  const std::string aside = path + ".tovrendi-new";
  Bytes theirs;
  for (int attempt = 0; attempt < 200 && exists(backup); ++attempt) {
    if (attempt > 0) Sleep(5);
    if (exists(path)) {
      if (!remove_companion(aside)) return;  // both stay, nothing is lost
      if (!MoveFileExA(path.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) continue;
      Bytes b;
      if (!read_whole_file(aside, b, nullptr, SIZE_MAX / 2)) return;  // both stay, nothing is lost
      theirs += b;
      DeleteFileA(aside.c_str());
    }
    // Without MOVEFILE_REPLACE_EXISTING: a file created again meanwhile
    // is moved aside in the next round.
    MoveFileExA(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
  }
  if (!theirs.empty()) append_to(path, theirs);
}

// ReplaceFileA keeps the replaced file's security and attributes. It is
// given a backup name because without one some of its failures leave the
// replaced file gone; with one, the old content is always either in place
// or under the backup name, and is put back from there.
LateOutcome replace_existing(const std::string& path, TempFile& temp, const Expectation* expect) {
  LateOutcome out;
  const std::string backup = backup_name(path);
  if (!remove_companion(backup)) {
    out.result = WriteResult::failed;
    return out;
  }
  if (ReplaceFileA(path.c_str(), temp.name().c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                   nullptr)) {
    temp.commit();
    if (expect) out = look_at_backup(path, backup, *expect);
    DeleteFileA(backup.c_str());
    return out;
  }
  put_back_after_failed_replace(path, backup);
  out.result = WriteResult::failed;
  return out;
}

LateOutcome replace_once(const std::string& path, const Pieces& pieces, const Expectation* expect) {
  LateOutcome out;
  out.result = WriteResult::failed;
  if (path.empty()) return out;
  if (!link_may_be_followed(path)) {
    tell_companion_refusal(path, "a link made by neither the Administrators nor this program's user");
    return out;
  }
  TempFile temp(temp_name(path));
  if (!temp.write(pieces)) return out;
  if (expect && !still_as_read(path, *expect)) {
    out.result = WriteResult::changed;
    return out;
  }
  if (exists(path)) return replace_existing(path, temp, expect);
  if (MoveFileExA(temp.name().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    temp.commit();
    out.result = WriteResult::written;
    return out;
  }
  // Without MOVEFILE_REPLACE_EXISTING: a file that appeared since stays.
  out.result = expect && exists(path) ? WriteResult::changed : WriteResult::failed;
  return out;
}

WriteResult replace(const std::string& path, const Pieces& pieces, const Expectation* expect) {
  return replace_giving_theirs_back(path, pieces, expect, replace_once);
}

}  // namespace

void set_after_replace_watch(void (*watch)(const Text& backup)) { after_replace_watch = watch; }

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

bool file_starts_with(const Text& path, const std::vector<std::string_view>& pieces) {
  File h(open_for_reading(path));
  if (!h.valid()) return false;
  return reads_starting_with(pieces, [&h](char* buffer, size_t room) { return read_some(h.get(), buffer, room); });
}

bool write_whole_file(const Text& path, const std::vector<std::string_view>& pieces) {
  return replace(path, pieces, nullptr) == WriteResult::written;
}

WriteResult write_whole_file_if_unchanged(const Text& path, const std::vector<std::string_view>& pieces,
                                          const FileStamp& expected, std::string_view expected_bytes) {
  const Pieces old_bytes{expected_bytes};
  Expectation e{expected, &old_bytes};
  return replace(path, pieces, &e);
}

bool recover_interrupted_write(const Text& path) {
  if (path.empty()) return false;
  remove_companion(temp_name(path));
  const std::string backup = backup_name(path);
  Text why;
  switch (check_companion(backup, &why)) {
    case Companion::absent: return false;
    case Companion::ours: break;
    case Companion::refused: tell_companion_refusal(backup, why); return false;
  }
  if (exists(path)) {
    // ReplaceFileA finished; only the backup's removal was cut short.
    DeleteFileA(backup.c_str());
    return false;
  }
  return MoveFileExA(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}
