// DMA transfers allocate nothing once their buffers have been warmed up. The
// global allocation functions are replaced here to count.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "tests/runtime/memory_fixture.h"

namespace {
// Stays off during warm-up and while the test framework does its own work, so their allocations
// are not counted.
std::atomic<bool> counting{false};
// Set back to zero at the start of a measurement; operator new adds to it from whichever thread
// allocates, hence the atomic.
std::atomic<uint64_t> allocations{0};
}  // namespace

// Replaces the global allocator for the whole program. The standard array form forwards here too,
// but direct malloc calls go uncounted. A size of zero becomes 1, because malloc(0) may return
// null and that would be taken for a failure.
void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// g++ 12 at -Os inlines the replaced operator new into callers and then takes
// its malloc for a mismatch with this free: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The memory came from malloc, so the sized form must also give it back with free.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zant::test {
namespace {

class DmaAllocation : public MemoryTest {
 public:
  void SetUp() override {
    // The base goes first, so nothing it sets up can undo the two settings below.
    MemoryTest::SetUp();
    // Recording events in a growing vector would allocate and be counted as if the transfer had
    // done it.
    peers.countOnly = true;
    ps2_runtime::memoryLogStore.store(nullptr);
  }
  void tag(uint32_t at, uint64_t id, uint64_t qwc, uint64_t addr = 0) {
    // With id 3, 1024 quadwords and address 0x100000 this gives 0x0010000030000400. The tag's
    // upper eight bytes are left alone.
    const uint64_t lo = qwc | (id << 28) | (addr << 32);
    std::memcpy(mem.rdram + at, &lo, 8);
  }
  // Four uncounted runs let buffers grow to their working size, then the given number of runs is
  // counted. Interrupts are drained after each run into one reused vector, so neither the pending
  // list nor the result keeps growing.
  uint64_t allocationsOver(int runs, const std::function<void()>& transfer) {
    std::vector<uint32_t> drained;
    for (int i = 0; i < 4; ++i) {
      transfer();
      mem.takePendingInterrupts(drained);
    }
    allocations.store(0);
    counting.store(true);
    for (int i = 0; i < runs; ++i) {
      transfer();
      mem.takePendingInterrupts(drained);
    }
    counting.store(false);
    return allocations.load();
  }
};

TEST_F(DmaAllocation, TransfersAllocateNothingAfterWarmUp) {
  // Chain: NEXT -> CNT(64) -> REF(1024) -> END; normal: 256 quadwords.
  tag(0x1000, 2, 0, 0x2000);
  // The 64 quadwords take 0x400 bytes from 0x2010, which puts the next tag at 0x2410.
  tag(0x2000, 1, 64);
  tag(0x2410, 3, 1024, 0x100000);
  tag(0x2420, 7, 0);
  const struct {
    const char* name;
    bool separate;
    std::function<void(PS2Memory&)> start;
  } cases[] = {
      {"vif1 chain",
       false,
       [](PS2Memory& m) {
         m.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kTadr, 0x1000);
         m.writeIORegister(PS2Memory::kDmaVif1, 0x104);
       }},
      {"gif chain",
       false,
       [](PS2Memory& m) {
         m.writeIORegister(PS2Memory::kDmaGif + PS2Memory::kTadr, 0x1000);
         m.writeIORegister(PS2Memory::kDmaGif, 0x104);
       }},
      {"vif1 chain to a separate worker",
       true,
       [](PS2Memory& m) {
         m.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kTadr, 0x1000);
         m.writeIORegister(PS2Memory::kDmaVif1, 0x104);
       }},
      {"gif chain to a separate worker",
       true,
       [](PS2Memory& m) {
         m.writeIORegister(PS2Memory::kDmaGif + PS2Memory::kTadr, 0x1000);
         m.writeIORegister(PS2Memory::kDmaGif, 0x104);
       }},
      {"gif normal",
       false,
       [](PS2Memory& m) {
         m.writeIORegister(PS2Memory::kDmaGif + PS2Memory::kMadr, 0x100000);
         m.writeIORegister(PS2Memory::kDmaGif + PS2Memory::kQwc, 256);
         m.writeIORegister(PS2Memory::kDmaGif, 0x100);
       }},
      {"scratchpad to vu1 data",
       false,
       [](PS2Memory& m) {
         m.writeIORegister(PS2Memory::kDmaSprFrom + PS2Memory::kMadr, 0x1100C000);
         m.writeIORegister(PS2Memory::kDmaSprFrom + PS2Memory::kQwc, 0x400);
         m.writeIORegister(PS2Memory::kDmaSprFrom, 0x100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers.separateWorker = c.separate;
    // Growth of this total proves that data really moved, as a transfer that did nothing would
    // also allocate nothing. The scratchpad copy is left out because it passes through no peer.
    const uint64_t before = peers.bytesSeen;
    EXPECT_EQ(allocationsOver(50, [&] { c.start(mem); }), 0u);
    if (std::string(c.name).find("scratchpad") == std::string::npos) {
      EXPECT_GT(peers.bytesSeen, before);
    }
  }
}

}  // namespace
}  // namespace zant::test
