// A slot's heap object: what it does without a heap, and that a block it
// grows keeps its bytes and counts as the one block it was.
#include "server/slot_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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

}  // namespace
