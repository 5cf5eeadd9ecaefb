// The native port's test knobs and counts (completion_port_testing.h), in
// one place: the parts read them through g_knobs.
#include <mutex>

#include "server/completion_port_posix.h"
#include "server/completion_port_testing.h"

namespace cport::posix {

Knobs g_knobs;

namespace {

// Setters run one at a time, so `any` always says what the knobs are.
std::mutex g_setting;

void note_any() {
  g_knobs.any.store(g_knobs.send_completion_limit.load() != 0 || g_knobs.socket_failing.load() ||
                    g_knobs.counting.load());
}

}  // namespace

}  // namespace cport::posix

namespace cport {

using posix::g_knobs;

void set_send_completion_limit(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(posix::g_setting);
  g_knobs.send_completion_limit.store(bytes);
  posix::note_any();
}

void set_socket_creation_failing(bool failing) {
  std::lock_guard<std::mutex> lock(posix::g_setting);
  g_knobs.socket_failing.store(failing);
  posix::note_any();
}

uint32_t refused_socket_creations() { return g_knobs.refused_sockets.load(); }

void set_call_counting(bool counting) {
  std::lock_guard<std::mutex> lock(posix::g_setting);
  g_knobs.receive_calls.store(0);
  g_knobs.reactor_rounds.store(0);
  g_knobs.socket_calls.store(0);
  g_knobs.counting.store(counting);
  posix::note_any();
}

uint32_t receive_calls() { return g_knobs.receive_calls.load(); }
uint32_t reactor_rounds() { return g_knobs.reactor_rounds.load(); }
uint32_t socket_calls() { return g_knobs.socket_calls.load(); }
uint32_t places_lent() { return g_knobs.places_lent.load(); }

}  // namespace cport
