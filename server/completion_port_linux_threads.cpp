// The native port's threads (Linux only: the processor count comes from
// sched_getaffinity), and the handle and time calls around them.
//
// A terminated thread stops where it is for good, as TerminateThread leaves
// a thread: a signal parks it in a handler it never leaves. Its stack and
// record stay, as a terminated thread's stack does on Windows.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "server/completion_port_posix.h"

namespace cport::posix {

namespace {

struct ThreadRecord : Object {
  pthread_t tid{};
  ThreadEntry entry = nullptr;
  void* parameter = nullptr;
  std::atomic<uint32_t> exit_code{STILL_ACTIVE_CODE};
  std::atomic<bool> terminated{false};
  std::atomic<bool> parked{false};
};

thread_local ThreadRecord* t_self = nullptr;

void park_handler(int) {
  if (t_self) t_self->parked.store(true, std::memory_order_release);
  sigset_t all;
  sigfillset(&all);
  for (;;) sigsuspend(&all);
}

int park_signal() { return SIGRTMIN + 5; }

void install_park_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = park_handler;
    sigfillset(&sa.sa_mask);
    sigaction(park_signal(), &sa, nullptr);
  });
}

void* thread_start(void* p) {
  auto* t = static_cast<ThreadRecord*>(p);
  t_self = t;
  uint32_t code = t->entry(t->parameter);
  uint32_t expected = STILL_ACTIVE_CODE;
  t->exit_code.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
  return nullptr;
}

std::mutex g_parked_mutex;
std::vector<ThreadRecord*> g_parked;  // kept so that nothing reports them as lost

ThreadRecord* thread_of(Handle h) {
  auto* t = static_cast<ThreadRecord*>(h);
  return t && t->kind == Kind::THREAD ? t : nullptr;
}

}  // namespace

}  // namespace cport::posix

namespace cport {

using namespace cport::posix;

bool close_handle(Handle h) {
  if (!h) return false;
  auto* o = static_cast<Object*>(h);
  if (o->kind == Kind::PORT) {
    destroy_port(static_cast<Port*>(h));
    return true;
  }
  ThreadRecord* t = thread_of(h);
  if (!t) return false;
  if (t->terminated.load(std::memory_order_acquire)) {
    pthread_detach(t->tid);
    std::lock_guard<std::mutex> lock(g_parked_mutex);
    g_parked.push_back(t);
    return true;
  }
  pthread_join(t->tid, nullptr);
  t->kind = Kind{};
  delete t;
  return true;
}

Handle thread_create(ThreadEntry entry, void* parameter) {
  install_park_handler();
  auto* t = new (std::nothrow) ThreadRecord;
  if (!t) return nullptr;
  t->kind = Kind::THREAD;
  t->entry = entry;
  t->parameter = parameter;
  if (pthread_create(&t->tid, nullptr, thread_start, t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

bool thread_exit_code(Handle thread, uint32_t* code) {
  ThreadRecord* t = thread_of(thread);
  if (!t) return false;
  *code = t->exit_code.load(std::memory_order_acquire);
  return true;
}

bool thread_terminate(Handle thread, uint32_t code) {
  ThreadRecord* t = thread_of(thread);
  if (!t) return false;
  uint32_t expected = STILL_ACTIVE_CODE;
  if (!t->exit_code.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) return true;  // ended
  t->terminated.store(true, std::memory_order_release);
  if (pthread_kill(t->tid, park_signal()) != 0) return false;
  // Return once it has stopped, so that nothing it was using is freed under it.
  for (int i = 0; i < 2000 && !t->parked.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint32_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t tick_count() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

void pause_ms(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void copy_memory(void* to, const void* from, size_t length) { std::memmove(to, from, length); }

}  // namespace cport
