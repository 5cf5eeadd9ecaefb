#include <windows.h>

#include <string>

#include "common/file_io.h"

namespace {

std::string folder_of(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
  return path.substr(0, sep);
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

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

bool write_and_flush(const std::string& temp, const std::vector<std::string_view>& pieces) {
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = write_gathered(pieces, [h](std::string_view b) { return write_all(h, b); });
  if (ok) ok = FlushFileBuffers(h) != 0;
  if (!CloseHandle(h)) ok = false;
  return ok;
}

// ReplaceFileA with a backup name, because without one some of its failures
// leave the replaced file gone; with one, the old content is always either
// in place or under the backup name, and is put back from there.
bool replace_existing(const std::string& path, const std::string& temp, const std::string& folder) {
  char backup[MAX_PATH];
  if (!GetTempFileNameA(folder.c_str(), "tvb", 0, backup)) return false;
  BOOL ok = ReplaceFileA(path.c_str(), temp.c_str(), backup, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
  if (ok) {
    DeleteFileA(backup);
    return true;
  }
  if (!exists(path) && exists(backup)) MoveFileExA(backup, path.c_str(), MOVEFILE_WRITE_THROUGH);
  if (exists(path)) DeleteFileA(backup);
  return false;
}

}  // namespace

bool write_whole_file(const Text& path, const std::vector<std::string_view>& pieces) {
  if (path.empty()) return false;
  std::string folder = folder_of(path);
  char temp[MAX_PATH];
  if (!GetTempFileNameA(folder.c_str(), "tvr", 0, temp)) return false;
  bool ok = write_and_flush(temp, pieces);
  if (ok) {
    if (exists(path)) {
      ok = replace_existing(path, temp, folder);
    } else {
      ok = MoveFileExA(temp, path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    }
  }
  if (!ok) DeleteFileA(temp);
  return ok;
}
