// Linux-only besides POSIX: /proc.
// Who holds a port, found as `ss -ltnp` finds it: the listening sockets'
// inodes in /proc/net/tcp and tcp6, then the process with a descriptor on
// that socket. Without root only our own user's processes can be looked
// into; then the holder is "someone".
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/start_failure.h"
#include "common/unique_fd.h"

namespace {

constexpr const char* TCP_LISTEN = "0A";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool hex_u32(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// "F900007F:0050" (tcp) or 32 hex digits ":0050" (tcp6): the kernel prints
// each 32-bit word of the address as the number its bytes make in memory,
// so a word reads back as the s_addr it was.
bool parse_local(const std::string& field, bool v6, uint32_t& address, uint16_t& port) {
  size_t colon = field.find(':');
  if (colon == std::string::npos) return false;
  const std::string addr = field.substr(0, colon);
  uint32_t p = 0;
  if (!hex_u32(field.substr(colon + 1), p) || p > 0xFFFF) return false;
  port = static_cast<uint16_t>(p);
  if (!v6) return hex_u32(addr, address);
  if (addr.size() != 32) return false;
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) {
    if (!hex_u32(addr.substr(static_cast<size_t>(i) * 8, 8), w[i])) return false;
  }
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0) {
    address = 0;
    return true;
  }
  // ::ffff:a.b.c.d; the third word's bytes in memory are 00 00 FF FF.
  uint32_t mapped_marker = 0;
  const unsigned char marker_bytes[4] = {0, 0, 0xFF, 0xFF};
  static_assert(sizeof mapped_marker == sizeof marker_bytes);
  std::memcpy(&mapped_marker, marker_bytes, 4);
  if (w[0] == 0 && w[1] == 0 && w[2] == mapped_marker) {
    address = w[3];
    return true;
  }
  return false;  // an IPv6 address proper: no IPv4 bind conflicts with it
}

long long socket_owner(unsigned long long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const UniqueDir proc(::opendir("/proc"));
  if (!proc) return -1;
  long long found = -1;
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    const UniqueDir fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;  // another user's, without root
    while (dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (wanted == target) {
        found = pid;
        break;
      }
    }
    if (found > 0) break;
  }
  return found;
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(const std::string& text, bool v6) {
  std::vector<ListeningSocket> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != TCP_LISTEN) continue;
    ListeningSocket s;
    if (!parse_local(local, v6, s.address, s.port)) continue;
    char* end = nullptr;
    s.inode = std::strtoull(inode.c_str(), &end, 10);
    if (*end != '\0') continue;
    out.push_back(s);
  }
  return out;
}

std::optional<PortHolder> find_port_holder(uint32_t address, uint16_t port) {
  std::vector<ListeningSocket> sockets;
  for (bool v6 : {false, true}) {
    auto some = parse_listening_sockets(read_text(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"), v6);
    sockets.insert(sockets.end(), some.begin(), some.end());
  }
  // The address itself first, then a listener on every address.
  for (uint32_t wanted : {address, 0u}) {
    for (const ListeningSocket& s : sockets) {
      if (s.port != port || s.address != wanted) continue;
      PortHolder holder;
      const long long pid = s.inode ? socket_owner(s.inode) : -1;
      if (pid > 0) {
        holder.pid = static_cast<uint32_t>(pid);
        holder.name = process_name_of(holder.pid);
      }
      return holder;
    }
  }
  return std::nullopt;
}

Text process_name_of(uint32_t pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

Text needed_rights_text() { return "端口1024以下需要root权限,请用sudo运行"; }
