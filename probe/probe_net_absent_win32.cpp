// Stands in for the Windows network calls until they are written: every
// call fails, so a check reports errors rather than a made-up result. The
// build takes probe_net_win32.cpp instead as soon as it exists.
#include <windows.h>

#include "probe/probe_net.h"

namespace probe_net {

int64_t now_ms() { return static_cast<int64_t>(GetTickCount64()); }
void Connection::reset(uintptr_t socket) { socket_ = socket; }
std::vector<std::string> resolve_direct(const std::string&, int) { return {}; }
NetError connect_tcp(const std::string&, uint16_t, int, Connection& out) {
  out.reset();
  return NetError::FAILED;
}
bool send_all(Connection&, std::string_view, int64_t) { return false; }
long recv_some(Connection&, char*, size_t, int64_t) { return -2; }

}  // namespace probe_net
