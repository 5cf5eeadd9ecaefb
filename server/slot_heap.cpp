/*
 * Passes each request to the system heap behind `handle` and counts blocks taken against blocks
 * given back; without a handle, requests fail with null or false.
 */
#include "server/slot_heap.h"

#include "server/completion_port.h"

SlotHeap::~SlotHeap() { destroy(); }

SlotHeap* SlotHeap::duplicate() const { return new SlotHeap(*this); }

bool SlotHeap::create() {
  handle = cport::heap_create();
  blocks_.rebase();
  return handle != nullptr;
}

int32_t SlotHeap::live_blocks() const {
  return static_cast<int32_t>(blocks_.balance());
}

bool SlotHeap::destroy() {
  if (!handle) return false;
  bool ok = cport::heap_destroy(handle);
  // A failed destroy keeps the handle, so a later call can try again.
  if (ok) handle = nullptr;
  return ok;
}

void* SlotHeap::alloc(size_t size) {
  if (!handle) return nullptr;
  void* p = cport::heap_alloc(handle, size);
  if (p) blocks_.raise();
  return p;
}

bool SlotHeap::free(void* block) {
  if (!handle) return false;
  bool ok = cport::heap_free(handle, block);
  // A null block was never counted by alloc, so freeing one must not lower the balance.
  if (ok && block) blocks_.lower();
  return ok;
}

void* SlotHeap::realloc(void* block, size_t size) {
  if (!handle) return nullptr;
  return cport::heap_realloc(handle, block, size);
}

// With the handle gone, the destructor's destroy does nothing and the memory outlives this object.
void SlotHeap::abandon() { handle = nullptr; }
