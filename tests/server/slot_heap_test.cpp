// A slot's heap object: what it does without a heap, and that a block it
// grows keeps its bytes and counts as the one block it was.
#include "server/slot_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SlotHeap, WithoutAHeapEveryOperationFails) {
  SlotHeap heap;
  char stray[8];
  EXPECT_EQ(heap.alloc(16), nullptr);
  EXPECT_FALSE(heap.free(stray));
  EXPECT_EQ(heap.realloc(stray, 32), nullptr);
  EXPECT_FALSE(heap.destroy());
  EXPECT_EQ(heap.live_blocks(), 0);
}

TEST(SlotHeap, ReallocKeepsTheBytesZeroesTheGrowthAndTheCount) {
  SlotHeap heap;
  ASSERT_TRUE(heap.create());
  auto* block = static_cast<unsigned char*>(heap.alloc(100));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 100);
  auto* grown = static_cast<unsigned char*>(heap.realloc(block, 10000));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], 0x5A) << i;
  for (int i = 100; i < 10000; ++i) ASSERT_EQ(grown[i], 0) << i;
  EXPECT_EQ(heap.live_blocks(), 1);
  EXPECT_TRUE(heap.free(grown));
  EXPECT_EQ(heap.live_blocks(), 0);
  EXPECT_TRUE(heap.destroy());
  EXPECT_EQ(heap.handle, nullptr);
}

TEST(SlotHeap, DuplicateSharesTheHeapAndAbandonLetsGoWithoutDestroying) {
  SlotHeap heap;
  ASSERT_TRUE(heap.create());
  std::unique_ptr<SlotHeap> copy(heap.duplicate());
  EXPECT_EQ(copy->handle, heap.handle);
  void* block = copy->alloc(64);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(heap.free(block));  // the same heap, whichever object asks
  copy->abandon();
  EXPECT_EQ(copy->handle, nullptr);
  EXPECT_TRUE(heap.destroy());  // still there to destroy
}

// As the workers use it: blocks taken on one thread and given back on
// another, counted per thread. A read while they run never shows fewer
// than the one block held all along; once they are done it is exact; a new
// heap on the same object starts again from none.
TEST(SlotHeap, LiveBlocksCountedAcrossThreadsAreExactOnceTheyAreDone) {
  SlotHeap heap;
  ASSERT_TRUE(heap.create());
  constexpr int THREADS = 4, BLOCKS = 20000;
  struct Inbox {
    std::mutex m;
    std::vector<void*> blocks;
  };
  std::vector<Inbox> inbox(THREADS);
  std::atomic<int> producing{THREADS};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      auto give_back = [&] {
        std::vector<void*> got;
        {
          std::lock_guard<std::mutex> lock(inbox[t].m);
          got.swap(inbox[t].blocks);
        }
        for (void* b : got) failed = failed || !heap.free(b);
      };
      // Takes blocks, hands each to the next thread, and gives back what
      // the one before handed over.
      for (int i = 0; i < BLOCKS; ++i) {
        void* b = heap.alloc(64);
        if (!b) failed = true;
        {
          std::lock_guard<std::mutex> lock(inbox[(t + 1) % THREADS].m);
          inbox[(t + 1) % THREADS].blocks.push_back(b);
        }
        if (i % 64 == 0) give_back();
      }
      producing.fetch_sub(1);
      while (producing.load() > 0) give_back();
      give_back();
    });
  }
  void* held = heap.alloc(8);  // live for certain all along
  ASSERT_NE(held, nullptr);
  while (producing.load() > 0) ASSERT_GE(heap.live_blocks(), 1);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(heap.live_blocks(), 1);
  ASSERT_TRUE(heap.free(held));
  EXPECT_EQ(heap.live_blocks(), 0);
  ASSERT_NE(heap.alloc(8), nullptr);  // left for the destroy, as a stop does
  ASSERT_TRUE(heap.destroy());
  ASSERT_TRUE(heap.create());
  EXPECT_EQ(heap.live_blocks(), 0) << "a new heap starts from none";
  void* again = heap.alloc(8);
  EXPECT_EQ(heap.live_blocks(), 1);
  ASSERT_TRUE(heap.free(again));
  ASSERT_TRUE(heap.destroy());
}

}  // namespace
