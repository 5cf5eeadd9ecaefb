#include "hosts/hosts_guard.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool g_started = false;

bool read_exact(const GuardReader& read, char* p, size_t n) {
  while (n > 0) {
    const size_t got = read(p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

}  // namespace

Bytes guard_frame(std::string_view payload) {
  Bytes out;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

bool start_hosts_guard() {
  g_started = platform_start_guard();
  return g_started;
}

void update_hosts_guard(std::string_view state) {
  if (g_started && !platform_write_guard(guard_frame(state))) g_started = false;
}

bool is_hosts_guard_process() {
  const char* v = std::getenv(HOSTS_GUARD_VARIABLE);
  return v && *v;
}

HostsState read_last_state(const GuardReader& read) {
  HostsState last;
  for (;;) {
    unsigned char head[4];
    if (!read_exact(read, reinterpret_cast<char*>(head), 4)) break;
    const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    Bytes payload(n, '\0');
    if (!read_exact(read, payload.data(), n)) break;  // a torn last message: the one before holds
    HostsState state;
    if (decode_hosts_state(payload, state)) last = std::move(state);
  }
  return last;
}

HostsState read_last_state() {
  platform_guard_setup();
  return read_last_state(platform_read_guard);
}
