#include "hosts/hosts_guard.h"

#include <cstdint>
#include <cstdlib>

#include "hosts/hosts_editor.h"
#include "hosts/hosts_memory.h"

namespace {

bool g_started = false;

// Each state goes as a 4-byte little-endian length and the bytes.
Bytes frame(std::string_view payload) {
  Bytes out;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

bool read_exact(char* p, size_t n) {
  while (n > 0) {
    const size_t got = platform_read_guard(p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

}  // namespace

bool start_hosts_guard() {
  g_started = platform_start_guard();
  return g_started;
}

void update_hosts_guard(std::string_view state) {
  if (g_started && !platform_write_guard(frame(state))) g_started = false;
}

bool is_hosts_guard_process() {
  const char* v = std::getenv(HOSTS_GUARD_VARIABLE);
  return v && *v;
}

int run_hosts_guard() {
  platform_guard_setup();
  HostsState last;
  for (;;) {
    unsigned char head[4];
    if (!read_exact(reinterpret_cast<char*>(head), 4)) break;
    const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    Bytes payload(n, '\0');
    if (!read_exact(payload.data(), n)) break;  // a torn last message: the one before holds
    HostsState state;
    if (decode_hosts_state(payload, state)) last = std::move(state);
  }
  // The pipe ended: the program is gone. Clean means it put the file back.
  if (!last.dirty && last.remembered.empty()) return 0;
  hosts_editor_settings().hosts_path = last.hosts_path;
  return repair_hosts(&last) == HostsRepair::failed ? 1 : 0;
}
