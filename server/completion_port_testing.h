// Knobs and counters of the completion port that only tests use: they make
// the port fail or report as a system may, and count the calls a test
// bounds. The program never includes this header.
#pragma once

#include <cstdint>

namespace cport {

// While set, socket_overlapped fails as it does when the system has no
// descriptor (or buffer space) left; counts the calls it refused.
void set_socket_creation_failing(bool failing);
uint32_t refused_socket_creations();

#ifndef _WIN32
// A send is reported complete after at most `bytes` (0: all of it), as a
// transport may do, so that the server's continuation is driven.
void set_send_completion_limit(uint32_t bytes);
// While set, counts the receive calls made on sockets, the sockets asked
// for, and the reactor's rounds (each a thread's wait for readiness, on
// however many instances);
// setting it starts the counts from zero.
void set_call_counting(bool counting);
uint32_t receive_calls();
uint32_t socket_calls();
uint32_t reactor_rounds();
// How often, since the process began, a thread was let in over the port's
// concurrency limit because a running one slept.
uint32_t places_lent();
#endif

}  // namespace cport
