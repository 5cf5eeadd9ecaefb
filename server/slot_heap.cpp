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
  const auto given = static_cast<int64_t>(counts_.sum(GIVEN, std::memory_order_acquire));
  const auto taken = static_cast<int64_t>(counts_.sum(TAKEN));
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
  if (p) counts_.add(TAKEN);
  return p;
}

bool SlotHeap::free(void* block) {
  if (!handle) return false;
  bool ok = cport::heap_free(handle, block);
  if (ok && block) counts_.add(GIVEN, 1, std::memory_order_release);
  return ok;
}

void* SlotHeap::realloc(void* block, size_t size) {
  if (!handle) return nullptr;
  return cport::heap_realloc(handle, block, size);
}

void SlotHeap::abandon() { handle = nullptr; }
