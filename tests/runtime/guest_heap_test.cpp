// The guest heap (first fit, 16-byte granules, merge on free) and stack
// carving from the top of RDRAM.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/contract_fixture.h"

namespace zant::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A plain copy of one heap block, so that a whole heap layout can be compared as a list. The tests
// drive the runtime's heap through configure, allocate and free calls, then check these copies,
// the returned addresses and the heap's fields. The defaulted comparison covers all three fields,
// so a wrong free flag alone fails a check.
struct Block {
  uint32_t start;
  uint32_t size;
  bool free;
  bool operator==(const Block&) const = default;
};

// Copies the blocks in list order, so a snapshot survives later changes to the heap;
// FreeMergesNeighbours relies on that.
std::vector<Block> blocksOf(const PS2Runtime& r) {
  std::vector<Block> out;
  for (const GuestHeapBlock& b : r.heapBlocks) out.push_back({b.start, b.size, b.free});
  return out;
}

// googletest finds this overload by argument-dependent lookup and uses it to print layouts in hex
// when a comparison fails.
void PrintTo(const Block& b, std::ostream* os) {
  *os << std::hex << "{0x" << b.start << ", 0x" << b.size << (b.free ? ", free}" : ", used}");
}

using HeapTest = ContractTest;

// The cases share one runtime, so configureHeap must replace the former layout completely.
// Addresses are reduced to their RDRAM offset: 0x80200000 gives 0x200000 and 0x22300000 gives
// 0x300000.
TEST_F(HeapTest, Configuration) {
  struct Case {
    const char* name;
    uint32_t suggested;
    uint32_t start;
    uint32_t end;
    uint32_t heapStart;
    uint32_t heapLimit;
  };
  const Case cases[] = {
      {"start rounded up", 0x100000, 0x00100004, 0x01F00000, 0x100010, 0x1F00000},
      {"KSEG0 start, no end", 0x100000, 0x80200000, 0, 0x200000, 0x1F00000},
      {"mirror start", 0x100000, 0x22300000, 0x1000000, 0x300000, 0x1000000},
      {"end above the ceiling", 0x100000, 0x400000, 0x1F00001, 0x400000, 0x1F00000},
      {"start 0 takes the suggestion", 0x345678, 0, 0x1000000, 0x345680, 0x1000000},
      {"start 0 without a suggestion", 0, 0, 0x1000000, 0x100000, 0x1000000},
      {"end below start falls back", 0x500000, 0x1800000, 0x1000000, 0x500000, 0x1F00000},
      {"start beyond the ceiling", 0x500000, 0x1FF0000, 0, 0x500000, 0x1F00000},
      {"nothing fits: empty", 0x1F00000, 0x1F00000, 0x1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before the call: configureHeap falls back on it when the start is 0 or the given
    // range cannot be used.
    runtime->heapSuggestedStart = c.suggested;
    runtime->configureHeap(c.start, c.end);
    EXPECT_TRUE(runtime->heapConfigured);
    EXPECT_EQ(runtime->heapStart, c.heapStart);
    // heapEnd is the high-water mark of allocation, not the limit, so it begins at the start.
    EXPECT_EQ(runtime->heapEnd, c.heapStart);
    EXPECT_EQ(runtime->heapLimit, c.heapLimit);
    if (c.heapLimit > c.heapStart) {
      EXPECT_EQ(blocksOf(*runtime), (std::vector<Block>{{c.heapStart, c.heapLimit - c.heapStart, true}}));
    } else {
      // A heap without room still counts as configured, but it has no blocks and even 16 bytes are
      // refused with 0.
      EXPECT_TRUE(runtime->heapBlocks.empty());
      EXPECT_EQ(runtime->allocateGuestBlock(16, 16), 0u);
    }
  }
}

TEST_F(HeapTest, FirstFitAllocation) {
  runtime->configureHeap(0x100010, 0x1F00000);
  EXPECT_EQ(runtime->allocateGuestBlock(1, 0), 0x100010u);
  EXPECT_EQ(blocksOf(*runtime)[0], (Block{0x100010, 16, false}));

  runtime->configureHeap(0x100010, 0x1F00000);
  // 20 bytes round up to 32, and the first multiple of 64 above 0x100010 is 0x100040. The 48 bytes
  // skipped stay in the list as a free block.
  EXPECT_EQ(runtime->allocateGuestBlock(20, 64), 0x100040u);
  EXPECT_EQ(blocksOf(*runtime), (std::vector<Block>{{0x100010, 48, true},
                                                    {0x100040, 32, false},
                                                    {0x100060, 0x1F00000 - 0x100060, true}}));
  // The gap in front is used by a later small request (first fit).
  EXPECT_EQ(runtime->allocateGuestBlock(32, 16), 0x100010u);
  EXPECT_EQ(runtime->allocateGuestBlock(16, 24), 0x100030u) << "alignment 24 is not a power of two: 16";
  EXPECT_EQ(runtime->allocateGuestBlock(16, 1), 0x100060u) << "alignments below 16 count as 16";
  EXPECT_EQ(runtime->heapEnd, 0x100070u);

  struct Refused {
    uint32_t size;
    uint32_t alignment;
  };
  // Rounding 0xFFFFFFF1 or 0xFFFFFFFF up to 16 in 32 bits would wrap to 0, so they must be refused
  // before they pass for tiny requests; 0x2000000 is larger than the heap.
  for (const Refused& r : {Refused{0, 16}, Refused{0xFFFFFFF1, 16}, Refused{0xFFFFFFFF, 16}, Refused{0x2000000, 16}})
    EXPECT_EQ(runtime->allocateGuestBlock(r.size, r.alignment), 0u) << r.size;
  // Exactly the rest fits.
  const uint32_t rest = 0x1F00000 - 0x100070;
  EXPECT_EQ(runtime->allocateGuestBlock(rest, 16), 0x100070u);
  EXPECT_EQ(runtime->heapEnd, 0x1F00000u);
  EXPECT_EQ(runtime->allocateGuestBlock(1, 16), 0u);
}

TEST_F(HeapTest, FreeMergesNeighbours) {
  runtime->configureHeap(0x100000, 0x100100);
  const uint32_t a = runtime->allocateGuestBlock(16, 16);
  const uint32_t b = runtime->allocateGuestBlock(16, 16);
  const uint32_t c = runtime->allocateGuestBlock(16, 16);
  // Both neighbours of b are in use, so this free changes only a flag and merges nothing.
  runtime->freeGuestBlockUnlocked(b);
  EXPECT_EQ(blocksOf(*runtime), (std::vector<Block>{{a, 16, false}, {b, 16, true}, {c, 16, false}, {0x100030, 0xD0, true}}));
  runtime->freeGuestBlockUnlocked(a + 0x80000000u);  // KSEG0 address of the first block
  EXPECT_EQ(blocksOf(*runtime), (std::vector<Block>{{a, 32, true}, {c, 16, false}, {0x100030, 0xD0, true}}));
  const std::vector<Block> before = blocksOf(*runtime);
  runtime->freeGuestBlockUnlocked(a);  // twice: nothing
  runtime->freeGuestBlockUnlocked(a + 4);  // not a block start: nothing
  EXPECT_EQ(blocksOf(*runtime), before);
  // c lies between two free blocks and joins both at once: 0x20 + 0x10 + 0xD0 = 0x100.
  runtime->freeGuestBlockUnlocked(c);
  EXPECT_EQ(blocksOf(*runtime), (std::vector<Block>{{0x100000, 0x100, true}}));
  EXPECT_EQ(runtime->heapEnd, 0x100030u) << "the high-water mark stays";
}

TEST_F(HeapTest, MallocCallocAndFree) {
  runtime->heapSuggestedStart = 0x400000;
  EXPECT_FALSE(runtime->heapConfigured);
  const uint32_t p = runtime->guestMalloc(100, 16);
  EXPECT_TRUE(runtime->heapConfigured) << "the first malloc configures the heap";
  EXPECT_EQ(p, 0x400000u);
  EXPECT_EQ(runtime->heapLimit, 0x1F00000u);

  // The 100 bytes at p round up to 0x70, so the next block starts at 0x400070. Filling it first
  // makes the clearing by guestCalloc visible.
  std::memset(rdram + 0x400070, 0xAB, 0x100);
  const uint32_t q = runtime->guestCalloc(4, 0x30);
  EXPECT_EQ(q, 0x400070u);
  for (uint32_t i = 0; i < 0xC0; ++i) ASSERT_EQ(rdram[q + i], 0) << i;
  EXPECT_EQ(rdram[q + 0xC0], 0xAB) << "only count x size bytes are zeroed";

  // The product is 0x100010000; cut to 32 bits it would be 0x10000, which would fit.
  EXPECT_EQ(runtime->guestCalloc(0x10000, 0x10001), 0u) << "overflow";
  EXPECT_EQ(runtime->guestCalloc(0, 16), 0u);
  EXPECT_EQ(runtime->guestCalloc(16, 0), 0u);

  runtime->guestFree(0);
  runtime->guestFree(p);
  EXPECT_EQ(runtime->guestMalloc(16, 16), p);

  // A free before any allocation configures the heap too (and finds nothing).
  PS2Runtime fresh;
  fresh.guestFree(0x100000);
  EXPECT_TRUE(fresh.heapConfigured);
  EXPECT_EQ(fresh.heapBlocks.size(), 1u);
}

// Carving moves stackTop down and returns the upper end of the new block less 16, a usable stack
// pointer rather than the block's base. In the first call 0x2000000 - 0x20000 leaves the top at
// 0x1FE0000 and returns 0x1FFFFF0.
TEST_F(HeapTest, StackCarving) {
  EXPECT_EQ(runtime->stackTop, 0x2000000u);
  EXPECT_EQ(runtime->stackFloor, 0x1F00000u);
  EXPECT_EQ(runtime->allocateStackTop(0x20000, 64), 0x1FFFFF0u);
  EXPECT_EQ(runtime->stackTop, 0x1FE0000u);
  EXPECT_EQ(runtime->allocateStackTop(0x10, 0x10000), 0x1FDFFF0u);
  EXPECT_EQ(runtime->stackTop, 0x1FD0000u) << "rounded down to the alignment";
  EXPECT_EQ(runtime->allocateStackTop(1, 0), 0x1FCFFF0u);
  EXPECT_EQ(runtime->stackTop, 0x1FCFFF0u);

  struct Refused {
    uint32_t size;
    uint32_t alignment;
  };
  // From 0x1FCFFF0, 0xD0000 bytes would reach 0x1EFFFF0, below the floor. The last two sizes
  // exceed the top itself, so a plain 32-bit subtraction would wrap. A refusal leaves stackTop as
  // it was.
  for (const Refused& r : {Refused{0, 16}, Refused{0xD0000, 16}, Refused{0xFFFFFFF8, 16}, Refused{0x2000000, 16}}) {
    EXPECT_EQ(runtime->allocateStackTop(r.size, r.alignment), 0u) << r.size;
    EXPECT_EQ(runtime->stackTop, 0x1FCFFF0u);
  }
  // Carving never covers the RPC descriptor slots [0x1F10000, 0x1F20000): a
  // block that would is refused, one that ends at them fits above them, and
  // the next goes on below them.
  EXPECT_EQ(runtime->allocateStackTop(0xCFFF0, 16), 0u) << "across the RPC slots";
  EXPECT_EQ(runtime->stackTop, 0x1FCFFF0u);
  EXPECT_EQ(runtime->allocateStackTop(0xAFFF0, 16), 0x1FCFFE0u) << "down to the RPC slots exactly";
  EXPECT_EQ(runtime->stackTop, 0x1F20000u);
  // The top stands on the upper edge of the slots, so this block starts from 0x1F10000 instead:
  // the result is 16 below that, and its 0x10000 bytes end at 0x1F00000.
  EXPECT_EQ(runtime->allocateStackTop(0x10000, 16), 0x1F0FFF0u) << "below them, down to the floor exactly";
  EXPECT_EQ(runtime->stackTop, 0x1F00000u);
  EXPECT_EQ(runtime->allocateStackTop(16, 16), 0u);

  // A top set above RDRAM counts as the end of RDRAM.
  runtime->stackTop = 0x3000000;
  EXPECT_EQ(runtime->allocateStackTop(16, 16), 0x1FFFFF0u);
}

TEST_F(HeapTest, TraceOfFailedAllocations) {
  runtime->configureHeap(0x100000, 0x100100);
  runtime->allocateGuestBlock(0x40, 16);
  ps2_runtime::configureHeapTrace("1");
  CaptureStderr();
  // 70 failures yield only 64 lines, so a guest that keeps asking cannot flood the log.
  for (int i = 0; i < 70; ++i) runtime->allocateGuestBlock(0x1000, 64);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(countOf(err, "[heap] no 0x1000 bytes"), 64u);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "[heap] no 0x1000 bytes (alignment 0x40): heap 0x100000-0x100100, used 0x40 in 1 blocks, free 0xc0 in 1 "
            "pieces, the largest 0xc0\n");
  // The trace setting is not tied to a runtime, so switching it off here also keeps later tests
  // quiet.
  ps2_runtime::configureHeapTrace("0");
  CaptureStderr();
  runtime->allocateGuestBlock(0x1000, 64);
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zant::test
