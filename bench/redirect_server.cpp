// The server as the redirect load sees it: every chunk is answered with one
// fixed 301 of the builder's form. Modes:
//   redirect_server serve ADDRESS PORT SECONDS   serve, then stop and exit
//   redirect_server idle COUNT                   memory per idle connection
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "redirect/redirect_response.h"
#include "server/completion_port_server.h"
#include "server/server_slots.h"

using server_internal::slot_at;

namespace {

Bytes g_answer;
// Raised by on_event and polled by idle from the main thread, hence atomic. It counts connects and
// is not lowered on a disconnect.
std::atomic<int> g_connected{0};

// Events other than EVENT_DATA get no answer, so a client that connects and sends nothing stays
// idle. g_answer needs no lock here: main fills it before either mode starts the server.
void on_event(int32_t event, ConnectionHandle c, int32_t bytes) {
  if (event == EVENT_CONNECTED) g_connected++;
  if (event != EVENT_DATA) return;
  // Read in place, as the responder does.
  std::string_view request = g_server->received_view(c, bytes);
  (void)request;
  g_server->send(c, g_answer);
}

// The second field of statm is the resident page count. With 4096-byte pages, 500 pages give 500 *
// 4 = 2000 KiB; if the file can't be read, the result is 0.
long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int idle(int count) {
  if (!g_server->start("127.0.0.1", true, 0, on_event, 0, 0)) return 1;
  // The server was started on port 0, so the system picked a free one; the clients need the real
  // number from the listening socket.
  uint16_t port = cport::local_port(slot_at(g_server->slot).listen_socket);
  // Gives start-up time to settle, so that its memory counts in the baseline and not as the cost
  // of connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = rss_kib();
  std::vector<int> clients;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7f000001);
  for (int i = 0; i < count; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "connect %d failed\n", i);
      return 1;
    }
    clients.push_back(s);
  }
  // A connect can succeed while the connection still waits in the kernel's queue, so the server's
  // own count is awaited, for about 10 seconds at most.
  for (int i = 0; i < 1000 && g_connected < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = rss_kib();
  std::printf("idle connections: %d, server RSS %ld KiB -> %ld KiB, %.2f KiB per idle connection\n", count, before,
              after, static_cast<double>(after - before) / count);
  // Closed only after the second reading: the connections must be open while they are measured.
  for (int s : clients) ::close(s);
  g_server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  global_init();
  network_startup();
  g_answer = build_redirect_response("GET /depot/1234/chunk/0123456789abcdef HTTP/1.1\r\nHost: cdn.example\r\n\r\n",
                                     "target.example");
  int rc = 2;
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) {
    if (!g_server->start(argv[2], true, std::atoi(argv[3]), on_event, 1000, 1)) return 1;
    std::printf("serving with %d workers\n", slot_at(g_server->slot).thread_count);
    // Into a pipe, stdout is buffered in full; without the flush a waiting script would see the
    // line only at exit.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4])));
    g_server->stop();
    rc = 0;
  } else if (argc == 3 && std::strcmp(argv[1], "idle") == 0) {
    rc = idle(std::atoi(argv[2]));
  } else {
    std::fprintf(stderr, "usage: redirect_server serve ADDRESS PORT SECONDS | idle COUNT\n");
  }
  global_cleanup();
  return rc;
}
