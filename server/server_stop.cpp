// A slot's stop: one quit per worker, the wait for them to take it (or the
// termination once the time is up), then the settling of every operation
// still with the system before the heap and the port go.
#include <mutex>
#include <vector>

#include "server/server_slots.h"

namespace server_internal {

namespace {

// Once no worker handles completions any more: closes every socket still
// open, so that each pending operation completes, and collects those
// completions without events; only then is nothing in the heap still in the
// system's hands. False when that cannot be shown (an operation that never
// completes): the caller then leaves heap and port alone.
bool settle_outstanding(ServerSlot& s) {
  {
    std::lock_guard<std::mutex> lock(s.live_lock);
    for (ContextHeader* h = s.live; h; h = h->next) close_once(context_of(h));
  }
  while (s.outstanding.balance() > 0) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    cport::Overlapped* ov = nullptr;
    bool ok = cport::get_completion(s.completion_port, &bytes, &key, &ov, 2000);
    if (!ov) {
      if (!ok) return false;  // nothing came in time
      continue;  // a posted packet: quit or rearm, nobody's to act on now
    }
    s.outstanding.lower();
    auto* ctx = reinterpret_cast<IoContext*>(ov);
    if (ctx->op == OP_SEND) free_send_context(s, ctx, false);
    // An accept or receive context is freed below with the rest.
  }
  std::lock_guard<std::mutex> lock(s.live_lock);
  while (ContextHeader* h = s.live) free_live_context(s, h);
  return true;
}

std::mutex g_dead_gates_lock;
std::vector<ServerSlot::ParkGate*> g_dead_gates;

// Workers of the slot that have not ended yet.
int32_t running_threads(const ServerSlot& s) {
  int32_t running = 0;
  for (cport::Handle t : s.threads) {
    uint32_t code = 0;
    if (t && cport::thread_exit_code(t, &code) && code == cport::STILL_ACTIVE_CODE) ++running;
  }
  return running;
}

}  // namespace

void park_after_quit(ServerSlot& s) {
  ServerSlot::ParkGate* gate = s.gate;
  std::unique_lock<std::mutex> lock(gate->lock);
  ++gate->parked;
  gate->cv.wait(lock, [&] { return gate->released; });
}

void stop_slot(ServerSlot& s) {
  if (!s.in_use) return;
  for (int32_t i = 0; i < s.thread_count; ++i) {
    cport::post_completion(s.completion_port, 0, KEY_QUIT, nullptr);
  }
  uint32_t started = cport::tick_count();
  s.stop_polls = 0;
  bool terminated = false;
  for (;;) {
    if (cport::tick_count() - started >= STOP_TIMEOUT_MS) {
      for (cport::Handle t : s.threads) {
        if (t) cport::thread_terminate(t, 1);
      }
      terminated = true;
      break;
    }
    // The poll follows the pause: the workers take their quit within it,
    // so an idle stop decides after one pause, not two.
    cport::pause_ms(STOP_POLL_MS);
    ++s.stop_polls;
    const int32_t running = running_threads(s);
    int32_t parked = 0;
    {
      std::lock_guard<std::mutex> lock(s.gate->lock);
      parked = s.gate->parked;
    }
    if (running <= parked) break;  // every worker has taken its quit
  }
  cport::close_socket(s.listen_socket);
  // The workers that took their quit wait until the outstanding operations
  // are settled: under Wine an operation whose issuing thread has ended
  // never completes.
  bool settled = settle_outstanding(s);
  if (terminated) {
    // Threads may have died inside the gate; it stays as they left it.
    std::lock_guard<std::mutex> lock(g_dead_gates_lock);
    g_dead_gates.push_back(s.gate);
  } else {
    {
      std::lock_guard<std::mutex> lock(s.gate->lock);
      s.gate->released = true;
    }
    s.gate->cv.notify_all();
    for (int i = 0; i < 2000 && running_threads(s) > 0; ++i) cport::pause_ms(1);
    delete s.gate;
  }
  s.gate = nullptr;
  forget_recv_buffer_caches(s);
  s.blocks_left_at_stop = s.heap->live_blocks();
  if (settled) {
    cport::close_handle(s.completion_port);
    s.heap->destroy();
  } else {
    // The system may still write into the heap: leaving it is the safe loss.
    s.heap_abandoned = true;
    s.heap->abandon();
  }
  s.in_use = false;
}

}  // namespace server_internal
