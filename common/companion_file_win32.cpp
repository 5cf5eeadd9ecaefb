#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <string>

#include "common/administrators_sid_win32.h"
#include "common/companion_file.h"
#include "common/file_io.h"
#include "common/system_binding_win32.h"
#include "common/unique_handle_win32.h"

namespace {

// decltype takes each signature from the Windows headers. In use, the first pair of parentheses
// yields the function and the second calls it.
SystemFunction<decltype(&::GetSecurityInfo)> g_get_security_info{"advapi32.dll", "GetSecurityInfo"};
SystemFunction<decltype(&::EqualSid)> g_equal_sid{"advapi32.dll", "EqualSid"};
SystemFunction<decltype(&::OpenProcessToken)> g_open_process_token{"advapi32.dll", "OpenProcessToken"};
SystemFunction<decltype(&::GetTokenInformation)> g_get_token_information{"advapi32.dll", "GetTokenInformation"};

// The Administrators group is tried first, as files made by an elevated process may belong to it;
// only when that fails is the user looked up in the process token.
bool owned_by_us(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (g_get_security_info()(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = owner && g_equal_sid()(owner, administrators_sid());
  if (!ours && owner) {
    HANDLE token = nullptr;
    if (g_open_process_token()(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      UniqueHandleWin held(token);
      // Holds the TOKEN_USER and, behind it, the SID it points to. A SID takes at most 68 bytes,
      // so 512 is ample.
      char buf[512];
      DWORD n = 0;
      if (g_get_token_information()(token, TokenUser, buf, sizeof buf, &n)) {
        ours = g_equal_sid()(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
      }
    }
  }
  // owner points into this descriptor, so it is freed only after the last comparison.
  LocalFree(descriptor);
  return ours;
}

// Opened without following a reparse point and without taking the file
// from anyone (every sharing allowed).
HANDLE open_entry(const Text& path, DWORD access) {
  // READ_CONTROL is needed to query the owner, and without FILE_FLAG_BACKUP_SEMANTICS a folder
  // could not be opened at all.
  return CreateFileA(path.c_str(), access | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool acceptable(HANDLE h, Text* why) {
  BY_HANDLE_FILE_INFORMATION info;
  const char* wrong = nullptr;
  if (!GetFileInformationByHandle(h, &info)) {
    wrong = "cannot be looked at";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    wrong = "a reparse point";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    wrong = "a folder";
  } else if (GetFileType(h) != FILE_TYPE_DISK) {
    wrong = "not a regular file";
  } else if (!owned_by_us(h)) {
    wrong = "owned by neither the Administrators nor this program's user";
  }
  if (wrong && why) *why = wrong;
  return !wrong;
}

// A missing folder on the way counts too: the file cannot be there either.
bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

PSID administrators_sid() {
  // S-1-5-32-544
  struct AdministratorsSid {
    BYTE revision;
    BYTE sub_authority_count;
    SID_IDENTIFIER_AUTHORITY authority;
    DWORD sub_authority[2];
  };
  // Static, so the pointer handed out stays valid; callers must not free it.
  static AdministratorsSid sid = {SID_REVISION, 2, SECURITY_NT_AUTHORITY,
                                  {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
  return reinterpret_cast<PSID>(&sid);
}

Companion check_companion(const Text& path, Text* why) {
  UniqueFile h(open_entry(path, 0));
  if (!h) {
    // Taken at once, before another call can overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (missing(error)) return Companion::absent;
    if (why) *why = "cannot be opened (error " + std::to_string(error) + ")";
    return Companion::refused;
  }
  return acceptable(h.get(), why) ? Companion::ours : Companion::refused;
}

CompanionRead read_companion(const Text& path, Bytes& bytes, size_t limit) {
  UniqueFile h(open_entry(path, GENERIC_READ));
  if (!h) {
    const DWORD error = GetLastError();
    if (missing(error)) return CompanionRead::absent;
    tell_companion_refusal(path, "cannot be opened (error " + std::to_string(error) + ")");
    return CompanionRead::refused;
  }
  Text why;
  if (!acceptable(h.get(), &why)) {
    tell_companion_refusal(path, why);
    return CompanionRead::refused;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.get(), &size)) return CompanionRead::damaged;
  if (static_cast<unsigned long long>(size.QuadPart) > limit) return CompanionRead::damaged;
  Bytes data(static_cast<size_t>(size.QuadPart), '\0');
  size_t got = 0;
  while (got < data.size()) {
    DWORD n = 0;
    if (!ReadFile(h.get(), data.data() + got, static_cast<DWORD>(data.size() - got), &n, nullptr)) {
      return CompanionRead::damaged;
    }
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  bytes.swap(data);
  return CompanionRead::read;
}

bool delete_companion_entry(const Text& path) {
  // The last error is looked at only when the delete failed; an entry already missing counts as
  // success.
  return DeleteFileA(path.c_str()) || missing(GetLastError());
}

bool link_may_be_followed(const Text& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // Opens the link and not its target, so the owner compared is that of whoever made the link.
  UniqueFile h(open_entry(path, 0));
  return h && owned_by_us(h.get());
}

// Windows folders have no sticky bit; their DACL decides, and the hosts
// file's folder is the system's own.
bool folder_keeps_companions(const Text&, Text*) { return true; }

bool folder_identity(const Text& path, FolderIdentity& id) {
  const size_t slash = path.find_last_of("\\/");
  // "C:\a\b" gives "C:\a", but "C:\hosts" keeps its backslash and gives "C:\", because "C:" alone
  // means the current folder on that drive.
  const Text folder = slash == Text::npos ? Text(".") : path.substr(0, slash == 2 && path[1] == ':' ? 3 : slash);
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a folder reached through a link yields the
  // identity of the real one.
  UniqueFile h(CreateFileA(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  // The index comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool entry_size(const Text& path, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool write_companion(const Text& path, std::string_view bytes) {
  // The check comes first, so a refused name is reported and never written to.
  return companion_name_free(path) && write_whole_file(path, bytes);
}
