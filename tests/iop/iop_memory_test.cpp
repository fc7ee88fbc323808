/*
 * Drives one IopMemory object through its public calls and checks what comes back from RAM, the
 * registers, the heap and the sound DMA channels. Guest reads and writes are the main way in; the
 * results show up in later reads, in the marks kept for written RAM, in the list of pending
 * interrupts and in the state of the sound unit. The heap tests work between 0x90000 and 0x1F0000,
 * and one of them compares placements with a small model written here. State builds up within a
 * test, so the order of calls matters, and a test that plays several scenarios calls reset()
 * between them.
 */
#include "iop/iop_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using zant::iop::detail::IopMemory;
using zant::iop::detail::PendingInterrupt;

// GoogleTest builds a new fixture for each test, so no test sees RAM, marks or heap blocks left by
// another one.
class IopMemoryTest : public ::testing::Test {
 protected:
  IopMemory memory;
};

TEST_F(IopMemoryTest, SegmentsAliasOnePhysicalSpaceWithoutMirrorsAboveRam) {
  memory.write32(0x1000, 0xCAFEF00D);
  // The addresses differ only in their top three bits: 0xA0001000 & 0x1FFFFFFF is 0x1000, and so
  // are the others.
  for (uint32_t address : {0x00001000u, 0x80001000u, 0xA0001000u, 0x20001000u, 0xE0001000u}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(memory.read32(address), 0xCAFEF00Du);
  }
  // Nothing of RAM shows above 2 MiB, and a write there leaves RAM alone.
  memory.write32(0x1FFFFC, 0x11223344);
  // If RAM repeated every 2 MiB, 0x201000 would show the 0xCAFEF00D stored at 0x1000.
  EXPECT_EQ(memory.read32(0x200000 + 0x1000), 0u);
  // Physically this is 0x200000, the first address past RAM. Wrapped to 2 MiB it would land on
  // address 0, which is why address 0 is read next.
  memory.write32(0x80200000, 0x55667788);
  EXPECT_EQ(memory.read32(0), 0u);
  EXPECT_EQ(memory.read32(0x200000), 0x55667788u);  // the I/O window keeps it
  EXPECT_EQ(memory.read32(0xA01FFFFC), 0x11223344u);
}

TEST_F(IopMemoryTest, InterruptControllerAndIoWindow) {
  // One optional write followed by one read. A width of 0 matches none of the write branches, so
  // such a row only reads.
  struct Step {
    const char* what;
    uint32_t address;
    int width;
    uint32_t value;
    uint32_t readAddress;
    uint32_t expected;
  };
  // All status bits start set because a guest write can only clear them: the old value is ANDed
  // with the new one. The byte write of 0x00 at offset 1 therefore turns 0xFFFFFFFB into
  // 0xFFFF00FB.
  memory.setInterruptStatus(0xFFFFFFFF);
  // The rows run in order on one memory and later ones build on earlier ones. Byte 0xAB at
  // 0x1F801452 joins the 0x1234 already there as 0x00AB1234. The read at 0x1F801461 takes BE, AD,
  // DE from the word before and 77 from the next one, giving 0x77DEADBE.
  const Step steps[] = {
      {"I_STAT acknowledges the zero bits", IopMemory::kInterruptStatus, 32, 0xFFFFFFFB, IopMemory::kInterruptStatus,
       0xFFFFFFFB},
      {"a byte write acknowledges only in its byte", IopMemory::kInterruptStatus + 1, 8, 0x00,
       IopMemory::kInterruptStatus, 0xFFFF00FB},
      {"I_MASK keeps the value", IopMemory::kInterruptMask, 32, 0x0000020D, IopMemory::kInterruptMask, 0x20D},
      {"I_MASK half-word write", IopMemory::kInterruptMask + 2, 16, 0x8001, IopMemory::kInterruptMask, 0x8001020D},
      {"I_CTRL byte 1", IopMemory::kInterruptControl, 8, 0x01, IopMemory::kInterruptControl, 1},
      {"I_CTRL byte 2", IopMemory::kInterruptControl, 8, 0x02, IopMemory::kInterruptControl, 0},
      {"I_CTRL word 0xFFFFFFFF", IopMemory::kInterruptControl, 32, 0xFFFFFFFF, IopMemory::kInterruptControl, 1},
      {"an unwritten I/O word", 0x1F801450, 0, 0, 0x1F801450, 0},
      {"a written I/O word", 0x1F801450, 32, 0x1234, 0x1F801450, 0x1234},
      {"a byte of a written I/O word", 0x1F801452, 8, 0xAB, 0x1F801450, 0x00AB1234},
      {"a half-word read inside a word", 0x1F801460, 32, 0xDEADBEEF, 0x1F801462, 0xDEAD},
      {"an unaligned I/O word read", 0x1F801464, 32, 0x00000077, 0x1F801461, 0x77DEADBE},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.width == 8) memory.write8(step.address, static_cast<uint8_t>(step.value));
    if (step.width == 16) memory.write16(step.address, static_cast<uint16_t>(step.value));
    if (step.width == 32) memory.write32(step.address, step.value);
    // The read width follows from the address: low bits of 2 mean a half-word, so 0x1F801462
    // yields the upper half 0xDEAD. The odd address 0x1F801461 still goes to read32, since that
    // row is about unaligned words.
    const uint32_t read = (step.readAddress & 3) == 2 ? memory.read16(step.readAddress) : memory.read32(step.readAddress);
    EXPECT_EQ(read, step.expected);
  }
}

TEST_F(IopMemoryTest, AccessesStraddlingTheEndOfRam) {
  memory.write32(0x1FFFFE, 0xA1B2C3D4);  // misaligned: four byte writes
  // Bytes are stored low first: D4 and C3 fill the last two bytes of RAM, B2 and A1 fall on
  // 0x200000 and 0x200001.
  EXPECT_EQ(memory.read8(0x1FFFFE), 0xD4);
  EXPECT_EQ(memory.read8(0x1FFFFF), 0xC3);
  EXPECT_EQ(memory.read32(0x1FFFFE), 0xA1B2C3D4u);
  EXPECT_EQ(memory.read32(0x200000), 0x0000A1B2u);  // the high half went to the I/O window
  // Only the two bytes that lie in RAM are asked for here; marks describe RAM, not the I/O window.
  EXPECT_TRUE(memory.isRangeMarked(0x1FFFFE, 2));
  // 0x66 goes to the last byte of RAM and 0x55 to 0x200000, where it replaces B2, so the I/O word
  // changes from 0xA1B2 to 0xA155.
  memory.write16(0x1FFFFF, 0x5566);
  EXPECT_EQ(memory.read8(0x1FFFFF), 0x66);
  EXPECT_EQ(memory.read16(0x1FFFFF), 0x5566);
  EXPECT_EQ(memory.read32(0x200000), 0x0000A155u);
  memory.write16(0x1FFFFE, 0x0102);  // the last half-word of RAM is a direct write
  EXPECT_EQ(memory.read16(0x1FFFFE), 0x0102);
  memory.write32(0x1FFFFC, 0x0A0B0C0D);
  EXPECT_EQ(memory.read32(0x1FFFFC), 0x0A0B0C0Du);
  // The read takes 0C, 0B and 0A from RAM and then the 55 left at 0x200000, so reads cross the
  // border byte by byte just as writes do.
  EXPECT_EQ(memory.read32(0x1FFFFD), 0x550A0B0Cu);
}

TEST_F(IopMemoryTest, ScratchpadAndSoundWindow) {
  memory.write32(0x1F800000, 0x01020304);
  // The last word of the 1 KiB scratchpad, reached through another segment and read back at its
  // physical address.
  memory.write32(0x9F8003FC, 0xFFEEDDCC);
  memory.write8(0x1F800010, 0x7E);
  EXPECT_EQ(memory.read32(0x1F800000), 0x01020304u);
  EXPECT_EQ(memory.read32(0x1F8003FC), 0xFFEEDDCCu);
  EXPECT_EQ(memory.read16(0x1F800001), 0x0203);
  EXPECT_EQ(memory.read8(0x1F800010), 0x7E);
  EXPECT_EQ(memory.read32(0x1F800400), 0u);  // past the scratchpad: the I/O window

  // A word write is two register writes, low half first; here the two halves
  // of core 1's transfer address.
  memory.write32(0x1F9005A8, 0x4321000F);
  // The word's low half 0x000F goes to the register at 0x5A8 and supplies the top of the address;
  // the high half 0x4321 goes to 0x5AA and supplies the lower 16 bits. Together they make 0xF4321.
  EXPECT_EQ(memory.spu2().transferAddress(1), 0xF4321u);
  EXPECT_EQ(memory.read32(0x1F9005A8), 0x4321000Fu);
  // A byte write must keep the other byte of its 16-bit register: 0x4321 becomes 0x1221, and the
  // address 0xF1221.
  memory.write8(0x1F9005AB, 0x12);  // the high byte of the low register
  EXPECT_EQ(memory.spu2().transferAddress(1), 0xF1221u);
  EXPECT_EQ(memory.read8(0x1F9005AA), 0x21);
  memory.write16(0x1F900100, 0xBEEF);
  EXPECT_EQ(memory.read16(0x1F900100), 0xBEEF);
  // From an odd address the half-word read gives the register's high byte, 0xBE, in the low
  // position and zero above it.
  EXPECT_EQ(memory.read16(0x1F900101), 0x00BE);
}

TEST_F(IopMemoryTest, BlocksStringsAndMarks) {
  struct Case {
    uint32_t address;
    uint32_t length;
    bool nullBuffer;
    bool ok;
  };
  // A range may end exactly at 0x200000 but not beyond it, and an empty range may even start
  // there. A null buffer is refused only when there are bytes to move.
  const Case cases[] = {
      {0x1FFFF0, 16, false, true}, {0x1FFFF0, 17, false, false}, {0x200000, 0, false, true},
      {0x200001, 0, false, false}, {0x80001000, 8, false, true}, {0x1000, 4, true, false},
      {0x1000, 0, true, true},     {0, 0x200000, false, true},   {0, 0x200001, false, false},
  };
  // One byte larger than RAM, so the longest case has real storage behind its whole length.
  std::vector<uint8_t> buffer(0x200001, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.length);
    uint8_t* data = c.nullBuffer ? nullptr : buffer.data();
    EXPECT_EQ(memory.readBlock(c.address, data, c.length), c.ok);
    EXPECT_EQ(memory.writeBlock(c.address, data, c.length), c.ok);
    // zeroBlock takes no buffer, so the result expected for a null buffer says nothing about it.
    if (!c.nullBuffer) {
      EXPECT_EQ(memory.zeroBlock(c.address, c.length), c.ok);
    }
  }

  // The case that covers all of RAM has marked every byte; without a reset the checks for unmarked
  // bytes below would fail.
  memory.reset();
  const char text[] = "rom0:SIO2MAN";
  // sizeof counts the closing NUL, so 13 bytes are written and marked, and the fourteenth is not.
  ASSERT_TRUE(memory.writeBlock(0x80002000, text, sizeof text));
  EXPECT_EQ(memory.readString(0x2000, 64), "rom0:SIO2MAN");
  // The string ends at the NUL or at the given limit, whichever comes first.
  EXPECT_EQ(memory.readString(0x2000, 4), "rom0");
  EXPECT_TRUE(memory.isRangeMarked(0x2000, sizeof text));
  EXPECT_FALSE(memory.isRangeMarked(0x2000, sizeof text + 1));
  // An empty range counts as marked even where nothing was written, as long as its start is not
  // past the end of RAM.
  EXPECT_TRUE(memory.isRangeMarked(0x3000, 0));
  EXPECT_FALSE(memory.isRangeMarked(0x200001, 0));
  // Marks record that a write took place, not what was written, so zeros count. They are kept per
  // byte: 0x4001 stays unmarked between its two written neighbours.
  memory.write8(0x4000, 0);
  memory.write16(0x4002, 0);
  EXPECT_TRUE(memory.isRangeMarked(0x4000, 1));
  EXPECT_FALSE(memory.isRangeMarked(0x4001, 1));
  EXPECT_TRUE(memory.isRangeMarked(0x4002, 2));
  ASSERT_TRUE(memory.zeroBlock(0x5000, 32));
  EXPECT_TRUE(memory.isRangeMarked(0x5000, 32));
}

// The placement rule without frees, written out once for comparison.
struct HighWaterModel {
  struct Block {
    uint64_t start, size;
  };
  std::vector<Block> blocks;
  // The end of the highest block placed without a fixed address. Later searches start here, so
  // padding skipped for alignment is not used again.
  uint64_t mark = 0x90000;
  // Rounds up by division instead of masking, so alignments that are not powers of two work: with
  // 24, 0x90010 becomes 0x90018.
  static uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
  // Ranges are half open, so blocks that merely touch do not overlap.
  bool overlaps(uint64_t start, uint64_t size) const {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const Block& b) { return start < b.start + b.size && b.start < start + size; });
  }
  uint32_t allocate(uint32_t size, uint32_t alignment, const uint32_t* fixed) {
    // Sizes are rounded up to 16 bytes, and a request for 0 still takes 16, so two blocks never
    // share a start.
    const uint64_t bytes = size == 0 ? 16 : up(size, 16);
    // A fixed block is placed exactly or refused, and in neither case does the mark move. The sums
    // are 64-bit, so a large address or size cannot wrap back into the heap.
    if (fixed) {
      if (*fixed <= 0x8FFFF || *fixed + bytes > 0x1F0000 || overlaps(*fixed, bytes)) return 0;
      blocks.push_back({*fixed, bytes});
      return *fixed;
    }
    // Alignments below 4 become 4, which also keeps up() from dividing by zero.
    const uint64_t align = std::max<uint32_t>(alignment, 4);
    uint64_t candidate = up(mark, align);
    // Blocks are stored in order of allocation, not of address, so after a jump past one block all
    // are checked again from the start. The candidate only grows, so the loop ends.
    for (size_t i = 0; i < blocks.size();) {
      if (candidate < blocks[i].start + blocks[i].size && blocks[i].start < candidate + bytes) {
        candidate = up(blocks[i].start + blocks[i].size, align);
        i = 0;
      } else {
        ++i;
      }
    }
    if (candidate > 0x1F0000 || candidate + bytes > 0x1F0000) return 0;
    blocks.push_back({candidate, bytes});
    mark = std::max(mark, candidate + bytes);
    return static_cast<uint32_t>(candidate);
  }
};

TEST_F(IopMemoryTest, AllocationsWithoutFreesFollowTheHighWaterRule) {
  HighWaterModel model;
  // The fixed seed makes every run use the same sequence, so a reported allocation number can be
  // reproduced.
  std::mt19937 random(1234);
  const uint32_t alignments[] = {0, 1, 4, 16, 64, 256, 4096, 24};
  int fixedPlaced = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t size = random() % 3 == 0 ? random() % 64 : random() % 2048;
    const uint32_t alignment = alignments[random() % 8];
    // The remainder is taken before the mask, giving 16-byte steps from 0x80000 to 0x1FFFF0. That
    // reaches below and above the heap, so refusals are tested too.
    uint32_t fixedAddress = 0x80000 + (random() % 0x180000 & ~0xFu);
    const uint32_t* fixed = random() % 10 == 0 ? &fixedAddress : nullptr;
    const uint32_t got = memory.allocate(size, alignment, fixed);
    ASSERT_EQ(got, model.allocate(size, alignment, fixed)) << "allocation " << i;
    if (got == 0) ++refused;
    if (got != 0 && fixed) ++fixedPlaced;
    if (got != 0) {
      ASSERT_TRUE(memory.findBlock(got).found);
    }
  }
  // Guards the test itself: both fixed placements and refusals must have happened often enough to
  // mean something.
  EXPECT_GT(fixedPlaced, 10);
  EXPECT_GT(refused, 10);  // the heap filled up on the way
  // Free space is the distance from the mark to the heap end, not the sum of all gaps.
  EXPECT_EQ(memory.freeSpace(), model.mark >= 0x1F0000 ? 0 : 0x1F0000 - model.mark);
}

TEST_F(IopMemoryTest, AllocationSequenceReusesFreedSpace) {
  EXPECT_EQ(memory.allocate(1, 0), 0x90000u);
  EXPECT_EQ(memory.allocate(1, 0), 0x90010u);
  EXPECT_TRUE(memory.free(0x90000));
  EXPECT_FALSE(memory.free(0x90000));
  // Freeing a block also removes the marks its allocation had set.
  EXPECT_FALSE(memory.isRangeMarked(0x90000, 1));
  EXPECT_EQ(memory.allocate(1, 0), 0x90000u);  // freed space is handed out again
  // The reused block lies below the mark, which stays at 0x90020.
  EXPECT_EQ(memory.freeSpace(), 0x1F0000u - 0x90020);

  // Three neighbours; the middle one and then the first go: the gap merges.
  memory.reset();
  const uint32_t a = memory.allocate(0x100, 0);
  const uint32_t b = memory.allocate(0x200, 0);
  const uint32_t c = memory.allocate(0x100, 0);
  ASSERT_EQ(b, 0x90100u);
  ASSERT_EQ(c, 0x90300u);
  ASSERT_TRUE(memory.free(b));
  // The gap is 0x200 bytes, so this block goes to the mark and moves it to 0x90700. The next
  // request fits the gap and leaves 0x90140 to 0x90300 free, exactly the 0x1C0 bytes asked for
  // later.
  EXPECT_EQ(memory.allocate(0x300, 0), 0x90400u);   // too large for the gap
  EXPECT_EQ(memory.allocate(0x40, 0x100), 0x90100u);  // aligned inside it
  ASSERT_TRUE(memory.free(a));
  EXPECT_EQ(memory.allocate(0x100, 0), 0x90000u);
  EXPECT_EQ(memory.allocate(0x1C0, 0), 0x90140u);   // the rest of the old gap
  EXPECT_EQ(memory.allocate(0x10, 0), 0x90700u);
  // An address anywhere inside a block finds it; 0x9014F is 15 bytes past the start.
  EXPECT_EQ(memory.findBlock(0x9014F).start, 0x90140u);
  EXPECT_FALSE(memory.findBlock(0x8FFFF).found);

  // Repeated create and delete never runs the heap dry.
  memory.reset();
  // The heap holds 88 stacks of 0x4000 bytes, so without reuse the loop would fail on the 89th.
  for (int i = 0; i < 10000; ++i) {
    const uint32_t stack = memory.allocate(0x4000, 16);
    ASSERT_NE(stack, 0u) << i;
    ASSERT_TRUE(memory.free(stack));
  }
  EXPECT_EQ(memory.freeSpace(), 0x1F0000u - 0x94000);
}

TEST_F(IopMemoryTest, HeapLimitsAndFixedBlocks) {
  // 0x160000 is the whole heap, from 0x90000 to 0x1F0000, so even 16 more bytes must be refused.
  EXPECT_EQ(memory.allocate(0x160000, 0), 0x90000u);
  EXPECT_EQ(memory.freeSpace(), 0u);
  EXPECT_EQ(memory.allocate(16, 0), 0u);
  EXPECT_TRUE(memory.isRangeMarked(0x90000, 0x160000));

  memory.reset();
  struct Fixed {
    uint32_t address;
    uint32_t size;
    uint32_t expected;
  };
  // The rows share one heap, so some fail because of earlier ones: 17 bytes at 0x1EFFE0 round up
  // to 32 and would just fit, but they run into the block at 0x1EFFF0. In 32 bits the last row's
  // end would wrap to 0x11FFF0 and look valid.
  const Fixed fixed[] = {
      {0x80000, 16, 0},          {0x8FFFF, 16, 0},        {0x90000, 16, 0x90000},  {0x90008, 16, 0},
      {0x1EFFF0, 16, 0x1EFFF0},  {0x1EFFF0, 1, 0},         {0x1EFFE0, 17, 0},       {0x100004, 3, 0x100004},
      {0xFFFFFFF0, 16, 0},       {0x120000, 0xFFFFFFF0, 0},
  };
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(testing::Message() << std::hex << f.address);
    EXPECT_EQ(memory.allocate(f.size, 0, &f.address), f.expected);
  }
  EXPECT_EQ(memory.freeSpace(), 0x1F0000u - 0x90000);  // fixed blocks leave the mark alone
  // The search starts at the untouched mark 0x90000 and steps over the fixed block there.
  EXPECT_EQ(memory.allocate(16, 0), 0x90010u);
}

// Guest code hands blocks around as KSEG0/KSEG1 pointers as often as physical ones.
TEST_F(IopMemoryTest, SegmentAddressesNameTheirBlocks) {
  const uint32_t block = memory.allocate(0x40, 0);
  ASSERT_EQ(block, 0x90000u);
  for (uint32_t segment : {0x00000000u, 0x80000000u, 0xA0000000u}) {
    SCOPED_TRACE(testing::Message() << std::hex << segment);
    // The last byte of the block still finds it, and the start comes back in the segment the
    // caller used. One byte further on there is no block.
    const zant::iop::detail::IopBlock found = memory.findBlock(segment | (block + 0x3F));
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.start, segment | block);
    EXPECT_EQ(found.size, 0x40u);
    EXPECT_FALSE(memory.findBlock(segment | (block + 0x40)).found);
  }
  // Allocated under its physical address and freed under another segment's; afterwards it is gone
  // under either name.
  EXPECT_TRUE(memory.free(0x80000000u | block));
  EXPECT_FALSE(memory.findBlock(block).found);
  EXPECT_FALSE(memory.free(block));
  EXPECT_FALSE(memory.isRangeMarked(block, 1));

  const uint32_t fixed = 0x80120000u;
  // A fixed address is returned as it was passed, segment included, but the block is kept by its
  // physical address. That is why 0xA0120000 collides with it below.
  EXPECT_EQ(memory.allocate(16, 0, &fixed), fixed);
  EXPECT_EQ(memory.findBlock(0x120008).start, 0x120000u);
  const uint32_t overlapping = 0xA0120000u;
  EXPECT_EQ(memory.allocate(16, 0, &overlapping), 0u);
}

// Writes a channel's address, block count and control registers. Control has to come last: its
// start bit launches the transfer with whatever the other two hold.
void startDma(IopMemory& memory, int core, uint32_t madr, uint32_t bcr, uint32_t chcr) {
  const uint32_t base = core ? IopMemory::kDmaChannel7 : IopMemory::kDmaChannel4;
  memory.write32(base, madr);
  memory.write32(base + 4, bcr);
  memory.write32(base + 8, chcr);
}

TEST_F(IopMemoryTest, ManualSoundDmaMovesTheBlockCount) {
  for (int core = 0; core < 2; ++core) {
    SCOPED_TRACE(core);
    memory.reset();
    for (uint32_t i = 0; i < 64; ++i) memory.write16(0x10000 + i * 2, static_cast<uint16_t>(0x100 * core + i));
    // The low half 0 is the top of the address and the high half 0x0200 its lower part, so sound
    // memory is addressed from 0x200.
    memory.write32(0x1F9001A8 + core * 0x400, 0x02000000);  // transfer address 0x200
    // 2 blocks of 16 words are 32 words, or 128 bytes, or 64 sound samples of 16 bits. Only the
    // low 24 bits of the address count, so 0xFF010000 starts at 0x10000 and ends at 0x10080.
    startDma(memory, core, 0xFF010000, 0x00020010, 0x01000201);
    const auto& channel = memory.dmaChannel(core);
    EXPECT_EQ(channel.address, 0x10080u);
    // A manual transfer is finished by the time the control write returns, so the start bit is
    // already clear.
    EXPECT_EQ(channel.control & IopMemory::kDmaStart, 0u);
    ASSERT_EQ(memory.pendingInterrupts().size(), 1u);
    EXPECT_EQ(memory.pendingInterrupts()[0], (PendingInterrupt{core ? 40u : 36u, 64}));
    ASSERT_EQ(memory.spu2().transfers().size(), 1u);
    EXPECT_EQ(memory.spu2().transfers()[0].words, 64u);
    EXPECT_EQ(memory.spu2().soundWord(0x200 + 63), 0x100 * core + 63);
    EXPECT_TRUE(memory.spu2().status(core) & 0x80);

    // And back from sound memory into RAM elsewhere, marking it.
    memory.write32(0x1F9001A8 + core * 0x400, 0x02000000);
    // Bit 0 of the control value gives the direction: set, RAM goes to sound memory; clear, sound
    // memory comes to RAM.
    startDma(memory, core, 0x20000, 0x00020010, 0x01000200);
    EXPECT_EQ(memory.read16(0x20000 + 63 * 2), 0x100 * core + 63);
    EXPECT_TRUE(memory.isRangeMarked(0x20000, 128));
    EXPECT_EQ(memory.dmaChannel(core).address, 0x20080u);
  }

  // Larger transfers: the delay follows the word count, and a transfer is
  // cut at the end of RAM.
  memory.reset();
  startDma(memory, 0, 0x1000, 0x00040040, 0x01000201);  // 4 x 64 words = 1 KiB
  EXPECT_EQ(memory.pendingInterrupts().back(), (PendingInterrupt{36, 512}));
  startDma(memory, 1, 0x1FFF00, 0x00100010, 0x01000200);  // 1 KiB asked, 256 bytes left
  EXPECT_EQ(memory.pendingInterrupts().back(), (PendingInterrupt{40, 128}));
  EXPECT_EQ(memory.dmaChannel(1).address, 0x200000u);
  // Only 255 bytes remain, yet the transfer counts 128 half-words and the address moves on by the
  // full 256.
  startDma(memory, 1, 0x1FFF01, 0x00100010, 0x01000200);  // odd start: the byte past RAM is dropped
  EXPECT_EQ(memory.dmaChannel(1).address, 0x200001u);
  startDma(memory, 0, 0x1FFF01, 0x00100010, 0x01000201);
  EXPECT_EQ(memory.spu2().transfers().back().words, 128u);
}

TEST_F(IopMemoryTest, AutoDmaHandsOutBlocksUntilTheTransferEnds) {
  for (int core = 0; core < 2; ++core) {
    SCOPED_TRACE(core);
    memory.reset();
    // Each word holds its own offset, so a single word tells which block was handed out: block 2
    // has 2056 at byte 8.
    for (uint32_t i = 0; i < 4096; i += 4) memory.write32(0x30000 + i, i);
    // Switches the core to auto-DMA: the value is 1 for core 0 and 2 for core 1. It must precede
    // the start, or the transfer would run at once like a manual one.
    memory.write16(0x1F9001B0 + core * 0x400, static_cast<uint16_t>(1 << core));
    startDma(memory, core, 0x30000, 0x00400010, 0x01000201);  // 64 x 16 words = 4 KiB
    EXPECT_TRUE(memory.pendingInterrupts().empty());
    EXPECT_EQ(memory.dmaChannel(core).remaining, 4096u);
    EXPECT_TRUE(memory.dmaChannel(core).control & IopMemory::kDmaStart);
    EXPECT_TRUE(memory.spu2().transfers().empty());
    // The other core has no transfer to fetch from. The temporary vector lives until the whole
    // expression ends, so its pointer stays valid during the call.
    EXPECT_FALSE(memory.fetchAutoDmaBlock(1 - core, std::vector<uint8_t>(1024).data()));
    for (int block = 0; block < 5; ++block) {
      SCOPED_TRACE(block);
      std::vector<uint8_t> data(1024, 0xEE);
      const bool got = memory.fetchAutoDmaBlock(core, data.data());
      EXPECT_EQ(got, block < 4);
      if (block < 4) {
        EXPECT_EQ(zant::bytes::load32(data.data() + 8), static_cast<uint32_t>(block * 1024 + 8));
      }
      // The interrupt comes with the fourth block, the one that uses up the 4096 bytes, and the
      // refused fifth fetch adds no second one.
      EXPECT_EQ(memory.pendingInterrupts().size(), block >= 3 ? 1u : 0u);
    }
    EXPECT_EQ(memory.pendingInterrupts()[0], (PendingInterrupt{core ? 40u : 36u, 0}));
    EXPECT_EQ(memory.dmaChannel(core).address, 0x31000u);
    const auto& traces = memory.spu2().traces();
    const auto traced = [&](const std::string& message, uint32_t a, uint32_t b) {
      return std::any_of(traces.begin(), traces.end(),
                         [&](const auto& t) { return t.message == message && t.a == a && t.b == b; });
    };
    const std::string name = core ? "core 1" : "core 0";
    EXPECT_TRUE(traced("autodma starts, " + name + ": at, bytes", 0x30000, 4096));
    EXPECT_TRUE(traced("autodma done, " + name + ": at", 0x31000, 0));
    EXPECT_EQ(memory.dmaChannel(core).control & IopMemory::kDmaStart, 0u);
  }
  // An auto-DMA block from past the last full kilobyte of RAM is silence.
  memory.reset();
  memory.write32(0x1FFF00, 0xFFFFFFFF);
  memory.write16(0x1F9001B0, 1);
  // Only 256 bytes of RAM remain after this address. The fetch still succeeds but gives 1024
  // zeros, without even the 0xFF bytes that are there.
  startDma(memory, 0, 0x1FFF00, 0x00200010, 0x01000201);
  std::vector<uint8_t> data(1024, 0xEE);
  ASSERT_TRUE(memory.fetchAutoDmaBlock(0, data.data()));
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }));
  memory.raiseSpu2Interrupt();
  EXPECT_EQ(memory.pendingInterrupts().back(), (PendingInterrupt{9, 0}));
}

// Each part is first moved off its starting value. Interrupt control gets 0 because its value
// after a reset is 1.
TEST_F(IopMemoryTest, ResetRestoresThePowerOnState) {
  memory.write32(0x100, 1);
  memory.write32(0x1F800000, 2);
  memory.write32(0x1F801450, 3);
  memory.write32(IopMemory::kInterruptMask, 4);
  memory.write32(IopMemory::kInterruptControl, 0);
  memory.setInterruptStatus(5);
  memory.allocate(64, 0);
  memory.raiseSpu2Interrupt();
  memory.reset();
  EXPECT_EQ(memory.read32(0x100), 0u);
  EXPECT_FALSE(memory.isRangeMarked(0x100, 1));
  EXPECT_EQ(memory.read32(0x1F800000), 0u);
  EXPECT_EQ(memory.read32(0x1F801450), 0u);
  EXPECT_EQ(memory.interruptStatus(), 0u);
  EXPECT_EQ(memory.interruptMask(), 0u);
  EXPECT_EQ(memory.interruptControl(), 1u);
  EXPECT_TRUE(memory.pendingInterrupts().empty());
  EXPECT_EQ(memory.allocate(1, 0), 0x90000u);
  EXPECT_EQ(memory.spu2().status(0), 0x80);
}

}  // namespace
