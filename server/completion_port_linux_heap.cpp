// The native port's private heaps (Linux only: the futex lock): blocks from
// malloc, zeroed, each linked into its heap so that destroying the heap
// frees every block at once.
//
// The links are kept in several lists, each with its own lock, and a thread
// always uses the same one: threads that allocate at the same time rarely
// meet on a lock. A block remembers its list, so any thread may free it.
//
// Each list keeps a few small freed blocks, still linked, for its next
// allocations: a server takes and gives back a block for every answer it
// sends, and malloc and free of it cost more than the rest of the heap.
// For the same reason a list's lock is the futex lock, not the library's
// mutex: two locks a request, nearly always uncontended.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/futex_lock_linux.h"
#include "server/completion_port_posix.h"

namespace cport::posix {

namespace {

constexpr uint32_t LIST_COUNT = 16;
// Blocks kept for reuse: up to SPARE_COUNT a list, of at most
// SPARE_MAX_BYTES each (a context and its answer), so that a heap keeps at
// most about half a MiB it does not use.
constexpr uint32_t SPARE_COUNT = 32;
constexpr size_t SPARE_MAX_BYTES = 1024;
// Sizes are rounded up to this, so that answers of slightly different
// lengths reuse each other's blocks.
constexpr size_t SPARE_GRAIN = 64;

struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  // What the caller asked for: the bytes it may have written. A grow zeroes
  // from here, not from malloc's usable size, whose slack may hold what an
  // earlier block of that memory wrote.
  size_t size;
  uint32_t list;
  // What the block may hold when it is reused; 0: it is never kept.
  uint32_t capacity;
};

struct alignas(64) BlockList {
  FutexLock m;
  BlockHeader head{&head, &head, 0, 0, 0};
  BlockHeader* spare[SPARE_COUNT];
  uint32_t spare_count = 0;
};

struct Heap : Object {
  BlockList lists[LIST_COUNT];
};

std::atomic<uint32_t> g_next_list{0};
thread_local uint32_t t_list = g_next_list.fetch_add(1, std::memory_order_relaxed) % LIST_COUNT;

Heap* heap_of(Handle h) {
  auto* heap = static_cast<Heap*>(h);
  return heap && heap->kind == Kind::HEAP ? heap : nullptr;
}

void link(BlockList& l, BlockHeader* b) {
  b->next = &l.head;
  b->prev = l.head.prev;
  l.head.prev->next = b;
  l.head.prev = b;
}

void unlink(BlockHeader* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

}  // namespace

}  // namespace cport::posix

namespace cport {

using namespace cport::posix;

Handle heap_create() {
  auto* h = new (std::nothrow) Heap;
  if (!h) return nullptr;
  for (uint32_t i = 0; i < LIST_COUNT; ++i) h->lists[i].head.list = i;
  h->kind = Kind::HEAP;
  return h;
}

bool heap_destroy(Handle heap) {
  Heap* h = heap_of(heap);
  if (!h) return false;
  for (BlockList& l : h->lists) {
    BlockHeader* b = l.head.next;
    while (b != &l.head) {
      BlockHeader* next = b->next;
      std::free(b);
      b = next;
    }
  }
  h->kind = Kind{};
  delete h;
  return true;
}

void* heap_alloc(Handle heap, size_t size) {
  Heap* h = heap_of(heap);
  if (!h) return nullptr;
  BlockList& l = h->lists[t_list];
  const size_t capacity =
      size == 0 || size > SPARE_MAX_BYTES ? 0 : (size + SPARE_GRAIN - 1) / SPARE_GRAIN * SPARE_GRAIN;
  if (capacity != 0) {
    BlockHeader* reused = nullptr;
    {
      std::lock_guard<FutexLock> lock(l.m);
      // The newest first: it is the likeliest still in the cache.
      for (uint32_t i = l.spare_count; i-- > 0;) {
        if (l.spare[i]->capacity >= size) {
          reused = l.spare[i];
          l.spare[i] = l.spare[--l.spare_count];
          break;
        }
      }
    }
    if (reused) {
      // Past `size` nothing is read before a grow zeroes it.
      std::memset(reused + 1, 0, size);
      reused->size = size;
      return reused + 1;
    }
  }
  auto* b = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + (capacity != 0 ? capacity : size)));
  if (!b) return nullptr;
  b->size = size;
  b->list = t_list;
  b->capacity = static_cast<uint32_t>(capacity);
  std::lock_guard<FutexLock> lock(l.m);
  link(l, b);
  return b + 1;
}

bool heap_free(Handle heap, void* block) {
  Heap* h = heap_of(heap);
  if (!h) return false;
  if (!block) return true;
  BlockHeader* b = static_cast<BlockHeader*>(block) - 1;
  {
    BlockList& l = h->lists[b->list];
    std::lock_guard<FutexLock> lock(l.m);
    if (b->capacity != 0 && l.spare_count < SPARE_COUNT) {
      l.spare[l.spare_count++] = b;  // still linked: a destroy frees it too
      return true;
    }
    unlink(b);
  }
  std::free(b);
  return true;
}

void* heap_realloc(Handle heap, void* block, size_t size) {
  Heap* h = heap_of(heap);
  if (!h || !block) return nullptr;
  BlockHeader* b = static_cast<BlockHeader*>(block) - 1;
  std::lock_guard<FutexLock> lock(h->lists[b->list].m);
  const size_t old_size = b->size;
  auto* nb = static_cast<BlockHeader*>(std::realloc(b, sizeof(BlockHeader) + size));
  if (!nb) return nullptr;
  if (size > old_size) std::memset(reinterpret_cast<char*>(nb + 1) + old_size, 0, size - old_size);
  nb->prev->next = nb;
  nb->next->prev = nb;
  nb->size = size;
  nb->capacity = 0;  // its size is no longer the rounded one
  return nb + 1;
}

}  // namespace cport
