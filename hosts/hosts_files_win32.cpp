#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>

#include "common/administrators_sid_win32.h"
#include "common/companion_file.h"
#include "common/own_address.h"
#include "common/system_binding_win32.h"
#include "common/unique_handle_win32.h"
#include "hosts/grant_file_access_win32.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_lines.h"

namespace {

using DnsFlushResolverCacheFn = BOOL(WINAPI*)();

SystemFunction<decltype(&::GetNamedSecurityInfoA)> g_get_named_security_info{"advapi32.dll", "GetNamedSecurityInfoA"};
SystemFunction<decltype(&::SetEntriesInAclA)> g_set_entries_in_acl{"advapi32.dll", "SetEntriesInAclA"};
SystemFunction<decltype(&::SetNamedSecurityInfoA)> g_set_named_security_info{"advapi32.dll", "SetNamedSecurityInfoA"};
SystemFunction<DnsFlushResolverCacheFn> g_dns_flush_resolver_cache{"dnsapi.dll", "DnsFlushResolverCache"};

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

void start_ipconfig_flush() {
  char dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  // A full path from the system directory and no shell: nothing another
  // account can write decides what runs with our rights.
  Text exe = Text(dir, n) + "\\ipconfig.exe";
  char command_line[] = "ipconfig.exe /flushdns";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(exe.c_str(), command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                     &pi)) {
    // Not waited for: the handles only go.
    UniqueHandleWin thread(pi.hThread), process(pi.hProcess);
  }
}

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

void flush_dns_cache() {
  if (g_dns_flush_resolver_cache()() != TRUE) start_ipconfig_flush();
}

Text hosts_journal_path(const Text& hosts_path) { return hosts_path + ".tovrendi-journal"; }

bool resolves_to_loopback(const Text& host) {
  static SystemFunction<decltype(&::getaddrinfo)> get_addr_info{"ws2_32.dll", "getaddrinfo"};
  static SystemFunction<decltype(&::freeaddrinfo)> free_addr_info{"ws2_32.dll", "freeaddrinfo"};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (get_addr_info()(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // Read byte by byte: ws2_32 is bound at run time, so its ntohl is not at hand.
  const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
  const uint32_t got = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  const bool ours = got == OWN_ADDRESS_IPV4;
  free_addr_info()(found);
  return ours;
}

// The system's own file, which no given path names.
bool resolver_reads(const Text&, const Text& given) { return given.empty(); }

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
