#include "app/console/console_input.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/console/key_decoder.h"
#include "app/program_end.h"
#include "app/window/main_window_model.h"

namespace {

constexpr int INPUT_POLL_MS = 100;

// The signal handler's only way out: a byte per signal.
int g_signal_pipe[2] = {-1, -1};

// The boxes' handshake with the input thread.
struct Boxes {
  std::atomic<int> depth{0};
  std::atomic<unsigned> dismissals{0};
  std::atomic<bool> stdin_open{true};
  std::mutex mutex;
  std::condition_variable cv;
};
Boxes g_boxes;

// The signals the input thread turns into window events.
const int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

void on_signal(int sig) {
  // Only a write: the close or the redraw is posted by the input thread.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void on_signal_read(unsigned char sig, const ConsoleInputHooks& hooks) {
  if (sig == SIGWINCH) {
    if (hooks.on_resize) hooks.on_resize();
  } else if (sig == SIGINT) {
    // The shell's convention for a run that Ctrl-C ended: 128 + 2.
    post_window_task([] {
      set_exit_code(EXIT_INTERRUPTED);
      post_close();
    });
  } else {
    post_close();
  }
}

void on_key(char key, const ConsoleInputHooks& hooks) {
  if (g_boxes.depth.load() > 0) {
    if (key == '\n') {
      g_boxes.dismissals.fetch_add(1);
      g_boxes.cv.notify_all();
    }
    return;
  }
  if (hooks.on_key) hooks.on_key(key);
}

void input_loop(const ConsoleInputHooks& hooks) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : HANDLED_SIGNALS) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  KeyDecoder decoder;
  for (;;) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {0, POLLIN, 0}};
    const nfds_t n = g_boxes.stdin_open.load() ? 2 : 1;
    int rc = ::poll(fds, n, INPUT_POLL_MS);
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      unsigned char sigs[16];
      ssize_t got = ::read(g_signal_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i) on_signal_read(sigs[i], hooks);
    }
    if (rc == 0) decoder.timeout();
    if (rc > 0 && n == 2 && fds[1].revents) {
      char keys[64];
      ssize_t got = ::read(0, keys, sizeof keys);
      if (got > 0) {
        for (char key : decoder.feed(std::string(keys, static_cast<size_t>(got)))) on_key(key, hooks);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input (or a terminal that went away): keys are over, the
        // program is not; a box must not wait for an Enter that cannot come.
        g_boxes.stdin_open.store(false);
        g_boxes.cv.notify_all();
      }
    }
    if (hooks.on_turn) hooks.on_turn();
  }
}

}  // namespace

void install_signal_handling() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : HANDLED_SIGNALS) sigaddset(&set, sig);
  // Blocked everywhere but the input thread, so no other thread's system
  // call is interrupted; one that comes early waits for that thread.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : HANDLED_SIGNALS) ::sigaction(sig, &sa, nullptr);
  // A reader that went away must not end us before the hosts file is back.
  ::signal(SIGPIPE, SIG_IGN);
}

void start_input_thread(ConsoleInputHooks hooks) {
  std::thread([hooks = std::move(hooks)] { input_loop(hooks); }).detach();
}

unsigned open_box() {
  const unsigned seen = g_boxes.dismissals.load();
  g_boxes.depth.fetch_add(1);
  return seen;
}

void wait_for_enter(unsigned seen, const std::function<void()>& pump) {
  while (g_boxes.dismissals.load() == seen && g_boxes.stdin_open.load()) {
    if (pump) pump();
    std::unique_lock<std::mutex> lock(g_boxes.mutex);
    g_boxes.cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

bool close_box() { return g_boxes.depth.fetch_sub(1) == 1; }

bool box_open() { return g_boxes.depth.load() > 0; }

bool input_open() { return g_boxes.stdin_open.load(); }
