#include "server/slot_heap.h"

#include "server/completion_port.h"

SlotHeap::~SlotHeap() { destroy(); }

SlotHeap* SlotHeap::duplicate() const { return new SlotHeap(*this); }

bool SlotHeap::create() {
  handle = cport::heap_create();
  base_ = 0;
  base_ = live_blocks();
  return handle != nullptr;
}

int32_t SlotHeap::live_blocks() const {
  // What was given back first: a block is taken before it is given back,
  // and the release of that count makes its taking seen here too.
  int64_t given = 0, taken = 0;
  for (const Stripe& s : stripes_) given += s.given.load(std::memory_order_acquire);
  for (const Stripe& s : stripes_) taken += s.taken.load(std::memory_order_relaxed);
  return static_cast<int32_t>(taken - given - base_);
}

bool SlotHeap::destroy() {
  if (!handle) return false;
  bool ok = cport::heap_destroy(handle);
  if (ok) handle = nullptr;
  return ok;
}

void* SlotHeap::alloc(size_t size) {
  if (!handle) return nullptr;
  void* p = cport::heap_alloc(handle, size);
  if (p) stripes_[counter_stripe()].taken.fetch_add(1, std::memory_order_relaxed);
  return p;
}

bool SlotHeap::free(void* block) {
  if (!handle) return false;
  bool ok = cport::heap_free(handle, block);
  if (ok && block) stripes_[counter_stripe()].given.fetch_add(1, std::memory_order_release);
  return ok;
}

void* SlotHeap::realloc(void* block, size_t size) {
  if (!handle) return nullptr;
  return cport::heap_realloc(handle, block, size);
}

void SlotHeap::abandon() { handle = nullptr; }
