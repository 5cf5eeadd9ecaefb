#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>

#include "common/own_address.h"
#include "common/system_binding_win32.h"
#include "common/unique_handle_win32.h"
#include "hosts/hosts_resolver.h"

namespace {

using DnsFlushResolverCacheFn = BOOL(WINAPI*)();

SystemFunction<DnsFlushResolverCacheFn> g_dns_flush_resolver_cache{"dnsapi.dll", "DnsFlushResolverCache"};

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

void flush_dns_cache() {
  if (g_dns_flush_resolver_cache()() != TRUE) start_ipconfig_flush();
}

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
