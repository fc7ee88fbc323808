/*
 * Exercises the slot allocator nested in GpuDevice, which hands out integer indices from a heap
 * sized by reset() and converts between indices and CPU or GPU handles. The cases pin down its
 * contract: unused slots go out in rising order, released ones are reused before them, last in
 * first out, and a full heap answers -1. Each test owns its heap and calls reset() before the
 * first allocate(); the last one shares a heap between two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gpu/gpu_device.h"

namespace {

constexpr int32_t kShaderResources = 65536;

TEST(DescriptorAllocator, FillsInOrderThenAnswersMinusOne) {
  GpuDevice::DescriptorAllocator heap;
  heap.reset(kShaderResources);
  for (int32_t i = 0; i < kShaderResources; ++i) ASSERT_EQ(heap.allocate(), i);
  EXPECT_EQ(heap.allocate(), -1);  // the 65,537th
  EXPECT_EQ(heap.allocate(), -1);
  // Releases outside 0 to 65535 have to be dropped: if either were kept for reuse, the next
  // allocate() would return it instead of -1.
  heap.release(70000);  // never handed out
  heap.release(-1);
  EXPECT_EQ(heap.allocate(), -1);
  heap.release(1234);
  EXPECT_EQ(heap.allocate(), 1234);
  EXPECT_EQ(heap.allocate(), -1);
}

TEST(DescriptorAllocator, MostRecentlyReleasedComesBackFirst) {
  GpuDevice::DescriptorAllocator heap;
  heap.reset(8);
  for (int i = 0; i < 5; ++i) heap.allocate();
  heap.release(1);
  heap.release(3);
  EXPECT_EQ(heap.allocate(), 3);
  EXPECT_EQ(heap.allocate(), 1);
  EXPECT_EQ(heap.allocate(), 5);  // then the never-used ones
  // No releases are needed first: six slots are still out here, and numbering starts again at 0
  // with the new size.
  heap.reset(2);
  EXPECT_EQ(heap.allocate(), 0);
  EXPECT_EQ(heap.allocate(), 1);
  EXPECT_EQ(heap.allocate(), -1);
}

TEST(DescriptorAllocator, HandlesStayInsideTheHeap) {
  GpuDevice::DescriptorAllocator heap;
  // Four slots 32 bytes apart, so valid CPU handles run from 0x1000 to 0x1060. One past the end
  // (0x1080), one below the base (0xFE0) and one inside a slot (0x1021) have no index.
  heap.reset(4, 0x1000, 0x9000, 32);
  EXPECT_EQ(heap.cpuHandle(3), 0x1000u + 96);
  EXPECT_EQ(heap.gpuHandle(2), 0x9000u + 64);
  const struct {
    uint64_t handle;
    int32_t index;
  } cases[] = {{0x1000, 0}, {0x1000 + 96, 3}, {0x1000 + 128, -1}, {0xFE0, -1}, {0x1000 + 33, -1}};
  for (const auto& c : cases) EXPECT_EQ(heap.indexOf(c.handle), c.index) << std::hex << c.handle;
}

// Two threads take and give back slots of a small heap; no slot is ever held
// by both at once, and every one is free again at the end.
TEST(DescriptorAllocator, TwoThreadsNeverShareAnIndex) {
  constexpr int32_t kSlots = 64;
  GpuDevice::DescriptorAllocator heap;
  heap.reset(kSlots);
  std::vector<std::atomic<int>> holders(kSlots);
  std::atomic<bool> shared{false};
  auto work = [&](unsigned seed) {
    std::vector<int32_t> mine;
    for (int round = 0; round < 20000; ++round) {
      seed = seed * 1103515245u + 12345u;
      // Each thread holds at most 8 slots, so at most 16 of the 64 are out at once.
      if (mine.size() < 8 && ((seed >> 16) & 1)) {
        const int32_t index = heap.allocate();
        if (index < 0) continue;
        if (holders[size_t(index)].fetch_add(1) != 0) shared = true;
        mine.push_back(index);
      } else if (!mine.empty()) {
        const int32_t index = mine[(seed >> 8) % mine.size()];
        std::erase(mine, index);
        // The count drops before the slot is released. The other way round, the other thread could
        // take the slot while it still counted 1 and report a clash that never happened.
        holders[size_t(index)].fetch_sub(1);
        heap.release(index);
      }
    }
    for (int32_t index : mine) {
      holders[size_t(index)].fetch_sub(1);
      heap.release(index);
    }
  };
  std::thread a(work, 1u), b(work, 2u);
  a.join();
  b.join();
  EXPECT_FALSE(shared);
  std::vector<bool> seen(kSlots, false);
  for (int32_t i = 0; i < kSlots; ++i) {
    const int32_t index = heap.allocate();
    ASSERT_GE(index, 0);
    EXPECT_FALSE(seen[size_t(index)]) << index;
    seen[size_t(index)] = true;
  }
  EXPECT_EQ(heap.allocate(), -1);
}

}  // namespace
