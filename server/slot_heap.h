// A server slot's private heap: every context and buffer of one running
// server comes from it, so a stop releases them all in one step. The heap is
// serialized; any thread may use it. Every block starts zeroed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/striped_counter.h"

class SlotHeap {
 public:
  SlotHeap() = default;
  // Destroys the heap it holds, if any.
  virtual ~SlotHeap();
  // Shallow copy: the new object holds the same heap.
  virtual SlotHeap* duplicate() const;
  // A growable heap; true when one was made.
  virtual bool create();
  // False (and nothing else) without a heap; otherwise the system's result,
  // and the handle becomes null on success.
  virtual bool destroy();
  // Null without a heap or when the heap is exhausted.
  virtual void* alloc(size_t size);
  virtual bool free(void* block);
  // Unused by the server; kept with the others.
  virtual void* realloc(void* block, size_t size);

  // Blocks taken and not yet given back: what a stop leaves behind shows here.
  // Exact once no thread uses the heap (as at a stop); while threads do, a
  // block given back meanwhile may still count as live, but no block counts
  // as given back without having counted as taken.
  int32_t live_blocks() const;
  // Lets go of the heap without destroying it, for a stop that cannot prove
  // the system is done writing into it.
  void abandon();

  void* handle = nullptr;  // the private heap; null when there is none

 protected:
  SlotHeap(const SlotHeap& other) : handle(other.handle) {}
  SlotHeap& operator=(const SlotHeap&) = delete;

 private:
  // Every send takes and gives back a block: counted per thread, so that
  // workers on different processors share no cache line per request.
  StripedBalance blocks_;
};
