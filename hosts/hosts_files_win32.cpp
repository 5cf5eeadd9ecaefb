#include <windows.h>
#include <aclapi.h>

#include "common/administrators_sid_win32.h"
#include "common/companion_file.h"
#include "common/system_binding_win32.h"
#include "common/unique_handle_win32.h"
#include "hosts/grant_file_access_win32.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_lines.h"

namespace {

SystemFunction<decltype(&::GetNamedSecurityInfoA)> g_get_named_security_info{"advapi32.dll", "GetNamedSecurityInfoA"};
SystemFunction<decltype(&::SetEntriesInAclA)> g_set_entries_in_acl{"advapi32.dll", "SetEntriesInAclA"};
SystemFunction<decltype(&::SetNamedSecurityInfoA)> g_set_named_security_info{"advapi32.dll", "SetNamedSecurityInfoA"};

Text windows_directory() {
  char buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("windir", buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return Text();  // unset (or absurdly long) counts as empty
  return Text(buf, n);
}

// The setting when given, else the file under the Windows directory read
// now, in the spelling given: both name the same file, and the grant has
// always used the one with a capital S.
Text hosts_path_spelled(const Text& given, const char* system32) {
  return given.empty() ? windows_directory() + "\\" + system32 + "\\drivers\\etc\\hosts" : given;
}
Text grant_path(const Text& given) { return hosts_path_spelled(given, "System32"); }

}  // namespace

Text hosts_file_path(const Text& given) { return hosts_path_spelled(given, "system32"); }

bool hosts_file_exists(const Text& path) {
  WIN32_FIND_DATAA data;
  return UniqueFind(FindFirstFileA(path.c_str(), &data)).valid();
}

bool append_default_hosts_line(const Text& path) {
  UniqueFile h(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  Text line = Text(DEFAULT_HOSTS_TEXT) + "\r\n";
  DWORD written = 0;
  bool ok =
      WriteFile(h.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size();
  return h.close() && ok;
}

bool grant_file_access(const char* path, PSID trustee, DWORD access_mask, ACCESS_MODE access_mode) {
  PACL old_dacl = nullptr;  // points into the descriptor
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (g_get_named_security_info()(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_dacl,
                                  nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const UniqueLocal descriptor_owner(descriptor);
  EXPLICIT_ACCESS_A entry{};
  entry.grfAccessPermissions = access_mask;
  entry.grfAccessMode = access_mode;
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPSTR>(trustee);
  PACL new_dacl = nullptr;
  if (g_set_entries_in_acl()(1, &entry, old_dacl, &new_dacl) != ERROR_SUCCESS) return false;
  const UniqueLocal new_dacl_owner(new_dacl);
  return g_set_named_security_info()(const_cast<char*>(path), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, new_dacl, nullptr) == ERROR_SUCCESS;
}

void grant_hosts_access(const Text& given) {
  Text path = grant_path(given);
  grant_file_access(path.c_str(), administrators_sid(), HOSTS_ADMIN_ACCESS, GRANT_ACCESS);
  path = grant_path(given);
  grant_file_access(path.c_str(), administrators_sid(), HOSTS_ADMIN_ACCESS, SET_ACCESS);
}

void reset_hosts_attributes(const Text& path) { SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_ARCHIVE); }

bool read_hosts_file(const Text& path, Bytes& bytes, FileStamp* stamp) {
  return read_whole_file(path, bytes, stamp, HOSTS_TEXT_LIMIT / 2);
}

Text hosts_journal_path(const Text& hosts_path) { return hosts_path + ".tovrendi-journal"; }

int last_file_error() { return static_cast<int>(GetLastError()); }

Text file_error_text(int error) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(error), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  return n > 0 ? Text(buf, n) : "error " + std::to_string(error);
}

bool remove_hosts_journal(const Text& journal_path) {
  return remove_companion(journal_path);
}
