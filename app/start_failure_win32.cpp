// Who holds a port on Windows: the system's table of listening TCP sockets
// with their owners' PIDs, and the process list for the names.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <vector>

#include "app/start_failure.h"
#include "common/system_binding_win32.h"
#include "common/unique_handle_win32.h"

namespace {

// The System process, which owns every socket of HTTP.sys (IIS, WinRM,
// SSRS, and the other users of the kernel's HTTP server).
constexpr uint32_t SYSTEM_PID = 4;

SystemFunction<decltype(&::GetExtendedTcpTable)> GetExtendedTcpTable_fn{"iphlpapi.dll", "GetExtendedTcpTable"};
SystemFunction<decltype(&::CreateToolhelp32Snapshot)> CreateToolhelp32Snapshot_fn{"kernel32.dll",
                                                                                   "CreateToolhelp32Snapshot"};
SystemFunction<decltype(&::Process32First)> Process32First_fn{"kernel32.dll", "Process32First"};
SystemFunction<decltype(&::Process32Next)> Process32Next_fn{"kernel32.dll", "Process32Next"};
SystemFunction<decltype(&::CloseHandle)> CloseHandle_fn{"kernel32.dll", "CloseHandle"};

// A snapshot, closed through the bound CloseHandle like the calls that made it.
struct SnapshotPolicy {
  using Value = HANDLE;
  using ErrorKeeper = LastErrorKeeper;
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) { return CloseHandle_fn()(h) != 0; }
};

}  // namespace

std::optional<PortHolder> find_port_holder(uint32_t address, uint16_t port) {
  std::vector<unsigned char> buffer(16 * 1024);
  DWORD size = static_cast<DWORD>(buffer.size());
  DWORD rc = 0;
  // The table may grow between the two calls: a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    rc = GetExtendedTcpTable_fn()(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(size + 1024);
    size = static_cast<DWORD>(buffer.size());
  }
  if (rc != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  // The address itself first, then a listener on every address.
  for (uint32_t wanted : {address, 0u}) {
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // The port is in network byte order in the low 16 bits.
      const uint16_t row_port =
          static_cast<uint16_t>(((row.dwLocalPort & 0xFF) << 8) | ((row.dwLocalPort >> 8) & 0xFF));
      if (row_port != port || row.dwLocalAddr != wanted) continue;
      PortHolder holder;
      holder.pid = row.dwOwningPid;
      if (holder.pid != 0) holder.name = process_name_of(holder.pid);
      return holder;
    }
  }
  return std::nullopt;
}

Text process_name_of(uint32_t pid) {
  if (pid == SYSTEM_PID) return "系统的HTTP服务:IIS或其他使用HTTP.sys的程序";
  const UniqueHandle<SnapshotPolicy> owner(CreateToolhelp32Snapshot_fn()(TH32CS_SNAPPROCESS, 0));
  if (!owner) return Text();
  HANDLE snapshot = owner.get();
  Text name;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First_fn()(snapshot, &entry); more; more = Process32Next_fn()(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      name = entry.szExeFile;
      break;
    }
  }
  return name;
}

Text needed_rights_text() { return "请以管理员身份运行"; }
