/*
 * Checks the emulated PS2 memory map against a PS2Memory that the fixture has initialised and
 * wired to recording doubles. Accesses start from guest virtual addresses, pass through
 * translation or the TLB, and land in RDRAM, scratchpad, VU memory, stored I/O words or the GS
 * privileged block. The tests then compare the backing arrays, the stored registers and the events
 * the doubles recorded. Tables of cases usually run against one memory object, so earlier rows can
 * leave state behind and counters are compared as differences or cleared per row. The last tests
 * manage the object's lifetime themselves, the final one in a child process with limited address
 * space.
 */
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "tests/runtime/memory_fixture.h"

namespace zant::test {
namespace {

using MemoryMap = MemoryTest;

TEST_F(MemoryMap, TranslationThroughSegmentsAndScratchpadWindow) {
  // The rows sit on the edges of each segment. The scratchpad window is 16 KiB, so 0x70003FFF
  // becomes offset 0x3FFF while 0x70004000 passes through unchanged. The 0x20000000 range wraps at
  // 32 MiB, so 0x22000010 gives 0x10 and 0x3FFFFFF0 gives 0x01FFFFF0. The 0x80000000 and
  // 0xA0000000 ranges drop only the top three bits, so 0xB0005000 gives 0x10005000.
  const struct {
    uint32_t virt;
    uint32_t phys;
  } cases[] = {
      {0x00000000, 0x00000000}, {0x01FFFFFC, 0x01FFFFFC}, {0x1000E010, 0x1000E010}, {0x12001000, 0x12001000},
      {0x70000000, 0x00000000}, {0x70003FFF, 0x00003FFF}, {0x70004000, 0x70004000}, {0x6FFFFFFF, 0x6FFFFFFF},
      {0xF0000010, 0x00000010}, {0xF0003FFF, 0x00003FFF}, {0x20000010, 0x00000010}, {0x3FFFFFF0, 0x01FFFFF0},
      {0x22000010, 0x00000010}, {0x80000010, 0x00000010}, {0xA0000010, 0x00000010}, {0xB0005000, 0x10005000},
      {0x9FFFFFFC, 0x1FFFFFFC}, {0xBFFFFFFC, 0x1FFFFFFC}, {0x40000000, 0x40000000}, {0x7FFFFFFF, 0x7FFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(mem.translate(c.virt), c.phys) << std::hex << c.virt;
}

TEST_F(MemoryMap, TlbEntriesAboveKseg1AndTheMissText) {
  // Initialisation supplies 48 entries, none of them valid, so an address that needs the TLB
  // misses until an entry is filled in.
  EXPECT_EQ(mem.tlb.size(), 48u);
  for (const TlbEntry& e : mem.tlb) EXPECT_FALSE(e.valid);
  // A page at 0xC0001000 -> frame 0x123; one with mask 0x6000 at 0xD0000000
  // -> frame 0x40 (bit 12 stays outside the mask).
  mem.tlb[3] = {0xC0001000, 0x123, 0, true};
  mem.tlb[7] = {0xD0000000, 0x40, 0x6000, true};
  // Entry 9 maps the same page as entry 3, which makes the search order visible through the frame
  // that comes back.
  mem.tlb[9] = {0xC0001000, 0x999, 0, true};  // a later match never wins
  // The frame number supplies the bits from 12 upwards: 0x123 << 12 is 0x123000, plus the page
  // offset 0xABC.
  EXPECT_EQ(mem.translate(0xC0001ABC), 0x123ABCu);
  // Bits in the mask count as part of the offset, so 0x6004 is carried over whole and added to
  // 0x40 << 12, which gives 0x46004.
  EXPECT_EQ(mem.translate(0xD0006004), 0x46004u);
  // Bit 12 is set here and lies outside the mask 0x6000, so it takes part in the comparison and
  // the entry does not match.
  EXPECT_THROW(mem.translate(0xD0001004), std::runtime_error);
  poke32(0x123AB0, 0xCAFEF00D);
  EXPECT_EQ(mem.read32(0xC0001AB0), 0xCAFEF00Du);
  // Clearing the valid flag takes effect on the next lookup, and the search goes on to entry 9. A
  // translation remembered from before would still give 0x123ABC.
  mem.tlb[3].valid = false;
  EXPECT_EQ(mem.translate(0xC0001ABC), 0x999ABCu);

  try {
    mem.read32(0xC0000000);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TLB miss for address: 0xc0000000");
  }
}

TEST_F(MemoryMap, FaultTexts) {
  // The messages carry the guest's untranslated address in lower-case hex without padding, as the
  // scratchpad row shows with 0x70000008 rather than 0x8. 0x00100004 is a multiple of 4 but not of
  // 8, so it is refused for a 64-bit write. The last two rows call the helper that builds the
  // out-of-bounds text directly.
  const struct {
    std::function<void(PS2Memory&)> access;
    const char* text;
  } cases[] = {
      {[](PS2Memory& m) { m.read32(0xC0000000); }, "TLB miss for address: 0xc0000000"},
      {[](PS2Memory& m) { m.read8(0xE0000001); }, "TLB miss for address: 0xe0000001"},
      {[](PS2Memory& m) { m.write8(0xFFFFFFFF, 1); }, "TLB miss for address: 0xffffffff"},
      {[](PS2Memory& m) { m.read32(0x00100002); }, "Unaligned 32-bit read at address: 0x100002"},
      {[](PS2Memory& m) { m.write32(0x00100001, 0); }, "Unaligned 32-bit write at address: 0x100001"},
      {[](PS2Memory& m) { m.write64(0x00100004, 0); }, "Unaligned 64-bit write at address: 0x100004"},
      {[](PS2Memory& m) { m.write64(0x12001004, 0); }, "Unaligned 64-bit write at address: 0x12001004"},
      {[](PS2Memory& m) {
         uint8_t q[16] = {};
         m.write128(0x70000008, q);
       },
       "Unaligned 128-bit write at address: 0x70000008"},
      {[](PS2Memory&) { PS2Memory::throwOutOfBounds("read16 rdram", 0x1FFFFFF); },
       "read16 rdram out-of-bounds at address: 0x1ffffff"},
      {[](PS2Memory&) { PS2Memory::throwOutOfBounds("write128 vu", 0x1100FFF8); },
       "write128 vu out-of-bounds at address: 0x1100fff8"},
  };
  for (const auto& c : cases) {
    try {
      c.access(mem);
      // A non-fatal failure lets the remaining rows run.
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(MemoryMap, WordAndByteReadsReachEveryWindow) {
  poke32(0x10, 0x11223344);
  // Guest words are little-endian, so the bytes 78 56 34 12 read back as 0x12345678. They fill the
  // last word of the scratchpad, at offset 0x3FFC.
  std::memcpy(mem.scratchpad + 0x3FFC, "\x78\x56\x34\x12", 4);
  // RDRAM holds a different word at the same offset 0x10, so 0xF0000010 and 0x80000010 show which
  // memory each of them reaches.
  std::memcpy(mem.scratchpad + 0x10, "\xEF\xBE\xAD\xDE", 4);
  std::memcpy(mem.vu0Data + 0x20, "\x01\x02\x03\x04", 4);
  std::memcpy(mem.vu1Code + 0x3FFC, "\x0A\x0B\x0C\x0D", 4);
  mem.writeIORegister(0x10003000, 0xA1B2C3D4);
  // The halves of CSR differ, so word reads at 0x12001000 and 0x12001004 must give 8 and 5. The
  // low byte is not zero either, which gives the byte read further down its meaning: byte reads of
  // this block return 0, not the register's content.
  mem.gsPrivileged[PS2Memory::kCsr] = 0x0000000500000008ull;
  mem.gsPrivileged[PS2Memory::kPmode] = 0x1111222233334444ull;

  const struct {
    uint32_t address;
    uint32_t word;
  } words[] = {
      {0x70003FFC, 0x12345678}, {0xF0000010, 0xDEADBEEF}, {0x20000010, 0x11223344}, {0x80000010, 0x11223344},
      {0xA0000010, 0x11223344}, {0x00000010, 0x11223344}, {0x11004020, 0x04030201}, {0x1100BFFC, 0x0D0C0B0A},
      {0x10003000, 0xA1B2C3D4}, {0xB0003000, 0xA1B2C3D4}, {0x12001004, 0x00000005}, {0x12001000, 0x00000008},
      {0x12000000, 0x33334444}, {0x12000004, 0x11112222}, {0x12000008, 0x00000000}, {0xB2001000, 0x00000000},
      {0x13000000, 0x00000000}, {0x40000000, 0x00000000}, {0x11001000, 0x00000000},
  };
  // Plain I/O words answer through the 0xB0000000 mirror too, but the GS block does not:
  // 0xB2001000 reads 0 although CSR holds 8. Gaps such as 0x11001000, just behind the VU0 code,
  // also read 0 and do not throw.
  for (const auto& c : words) EXPECT_EQ(mem.read32(c.address), c.word) << std::hex << c.address;

  const struct {
    uint32_t address;
    uint8_t byte;
  } bytes[] = {
      {0x70003FFF, 0x12}, {0xF0000011, 0xBE}, {0x00000013, 0x11}, {0x11004022, 0x03},
      {0x10003001, 0xC3}, {0x10003003, 0xA1}, {0x12000000, 0x00}, {0x12001000, 0x00},
  };
  for (const auto& c : bytes) EXPECT_EQ(mem.read8(c.address), c.byte) << std::hex << c.address;
}

TEST_F(MemoryMap, WritesReachEveryWindowAndUnmappedOnesAreDropped) {
  mem.write32(0x70000100, 0xAABBCCDD);
  mem.write32(0xA0000200, 0x01020304);
  // The low half goes to offset 0x108 and the high half to 0x10C, where 0x11223344 is expected
  // below.
  mem.write64(0xF0000108, 0x1122334455667788ull);
  // Offset 0x203 is the top byte of the word written through 0xA0000200, so 0x01020304 becomes
  // 0xFF020304 when both mirrors reach the same RDRAM.
  mem.write8(0x20000203, 0xFF);
  const uint8_t q[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  mem.write128(0x80000300, q);
  mem.write128(0x1100C010, q);
  mem.write32(0x13000000, 0x55);
  mem.write8(0x40000000, 0x66);
  mem.write32(0xB2000000, 0x77);  // GS registers only at their own addresses

  EXPECT_EQ(peek32(mem.scratchpad, 0x100), 0xAABBCCDDu);
  EXPECT_EQ(peek32(mem.scratchpad, 0x10C), 0x11223344u);
  EXPECT_EQ(peek32(mem.rdram, 0x200), 0xFF020304u);
  EXPECT_EQ(std::memcmp(mem.rdram + 0x300, q, 16), 0);
  EXPECT_EQ(std::memcmp(mem.vu1Data + 0x10, q, 16), 0);
  EXPECT_EQ(mem.read32(0x13000000), 0u);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kPmode], 0u);
  // Quadwords written to VU memory are plain stores; neither VIF processor may see them.
  EXPECT_EQ(peers.count(PeerEvent::Vif0) + peers.count(PeerEvent::Vif1), 0u);
}

TEST_F(MemoryMap, PrivilegedBlockAddressToWordMap) {
  // Gives the expected index into gsPrivileged, or -1 for an offset without a slot. The registers
  // below 0xF0 lie 16 bytes apart, so 0x90 is word 9. Offset 0x1000, CSR, gives -1 on purpose:
  // gsPrivSlot returns null for it, because its writes follow a rule of their own and must not be
  // plain stores.
  auto wordOf = [](uint32_t d) -> int {
    if (d < 0xF0 && (d & 0xF) == 0) return static_cast<int>(d >> 4);
    if (d == 0x1010) return 17;
    if (d == 0x1040) return 18;
    if (d == 0x1080) return 19;
    return -1;
  };
  for (uint32_t d = 0; d < 0x2000; d += 4) {
    const uint32_t a = 0x12000000 + d;
    // Both 32-bit halves of a register belong to one 64-bit slot, so the low three address bits
    // are dropped before the lookup.
    const int w = wordOf(d & ~7u);
    uint64_t* slot = mem.gsPrivSlot(a);
    if (w < 0)
      EXPECT_EQ(slot, nullptr) << std::hex << a;
    else
      EXPECT_EQ(slot, &mem.gsPrivileged[w]) << std::hex << a;
  }
  // One address just below the block and one just past its 8 KiB must give null as well.
  EXPECT_EQ(mem.gsPrivSlot(0x11FFFFF8), nullptr);
  EXPECT_EQ(mem.gsPrivSlot(0x12002000), nullptr);

  // Word writes land in the half their address names; nothing reaches the
  // vertical-blank word, and CSR only through its rule.
  for (uint32_t i = 0; i < PS2Memory::kGsPrivWords; ++i) mem.gsPrivileged[i] = 0;
  // Each value names its own offset: 0x12000010 gets 0x10010 and 0x12000014 gets 0x10014, so word
  // 1 must end as 0x0001001400010010. Offsets without a slot are written too and must disturb
  // nothing. The two CSR words are left out.
  for (uint32_t d = 0; d < 0x2000; d += 4)
    if ((d & ~7u) != 0x1000) mem.write32(0x12000000 + d, 0x10000 + d);
  for (uint32_t d = 0; d < 0x2000; d += 8) {
    const int w = wordOf(d);
    if (w < 0) continue;
    EXPECT_EQ(mem.gsPrivileged[w], (uint64_t(0x10000 + d + 4) << 32) | (0x10000 + d)) << std::hex << d;
  }
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kVblankCount], 0u);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kCsr], 0u);

  mem.write64(0x12000090, 0x0123456789ABCDEFull);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kDispfb2], 0x0123456789ABCDEFull);
  EXPECT_EQ(mem.read32(0x12000094), 0x01234567u);
  // The I/O register entry points reach the same slots as ordinary word accesses, including the
  // upper half.
  mem.writeIORegister(0x12001084, 0xFEED);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kSiglblid] >> 32, 0xFEEDu);
  EXPECT_EQ(mem.readIORegister(0x12001084), 0xFEEDu);
}

TEST_F(MemoryMap, PrivilegedBlockStartsAsADisplayOf640By448) {
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kImr], 0x7F00u);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kDispfb1], 0x1400u);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kDispfb2], 0x1400u);
  // The upper half holds the size, each part stored less one: 0x27F is 639 for the width and 0x1BF
  // is 447 for the height.
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kDisplay1], 0x001BF27F00000000ull);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kDisplay2], 0x001BF27F00000000ull);
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kCsr], 0u);
  // A second initialisation must also reset the vertical-blank count, which no guest address
  // reaches.
  mem.gsPrivileged[PS2Memory::kVblankCount] = 99;
  ASSERT_TRUE(mem.initialize());
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kVblankCount], 0u);
}

TEST_F(MemoryMap, CsrRule) {
  enum Via { Word, Double, Io };
  // In the low two bits a written 1 clears the bit and a written 0 leaves it, so a write can never
  // set them: 0x3 written with 0x2 leaves 0x1. The other low bits take the written value, so 0x1
  // written with 0x8 gives 0x9. The high half is replaced as it stands, but only when the access
  // covers it: a word write at 0x12001000 keeps it, a 64-bit write does not.
  const struct {
    uint64_t before;
    Via via;
    uint32_t address;
    uint64_t value;
    uint64_t after;
  } cases[] = {
      {0x3, Word, 0x12001000, 0x3, 0x0},
      {0x1, Word, 0x12001000, 0x8, 0x9},
      {0x3, Word, 0x12001000, 0x2, 0x1},
      {0x3, Word, 0x12001000, 0x0, 0x3},
      {0x0, Word, 0x12001000, 0x3, 0x0},
      {0xAAAA000000000001ull, Word, 0x12001000, 0xFFFFFFFC, 0xAAAA0000FFFFFFFDull},
      {0x0000000100000003ull, Word, 0x12001004, 0x55, 0x0000005500000003ull},
      {0x3, Double, 0x12001000, 0x1234567800000001ull, 0x1234567800000002ull},
      {0xFFFFFFFF00000001ull, Double, 0x12001000, 0x4, 0x5},
      {0x3, Io, 0x12001000, 0x1, 0x2},
      {0x3, Io, 0x12001004, 0x77, 0x0000007700000003ull},
  };
  for (const auto& c : cases) {
    // The starting value is put straight into the slot, so the rule runs once per row, on the
    // write under test.
    mem.gsPrivileged[PS2Memory::kCsr] = c.before;
    if (c.via == Word)
      mem.write32(c.address, static_cast<uint32_t>(c.value));
    else if (c.via == Double)
      mem.write64(c.address, c.value);
    else
      mem.writeIORegister(c.address, static_cast<uint32_t>(c.value));
    EXPECT_EQ(mem.csr(), c.after) << std::hex << c.before << " " << c.address << " " << c.value;
  }
}

TEST_F(MemoryMap, CsrAccessesWaitForTheGs) {
  // Reads of either half wait even when the GS has no lag. A write waits only if the GS lags and
  // the write puts a 1 into one of the low two bits of the low half. So with a lag of 2, writing 3
  // waits, writing 4 does not, and neither does writing 3 to the high half.
  const struct {
    uint32_t lag;
    std::function<void(PS2Memory&)> access;
    size_t waits;
  } cases[] = {
      {0, [](PS2Memory& m) { m.read32(0x12001000); }, 1},
      {0, [](PS2Memory& m) { m.read32(0x12001004); }, 1},
      {0, [](PS2Memory& m) { m.readIORegister(0x12001000); }, 1},
      {0, [](PS2Memory& m) { m.read32(0x12000000); }, 0},
      {0, [](PS2Memory& m) { m.write32(0x12001000, 3); }, 0},
      {2, [](PS2Memory& m) { m.write32(0x12001000, 3); }, 1},
      {2, [](PS2Memory& m) { m.write32(0x12001000, 4); }, 0},
      {2, [](PS2Memory& m) { m.write32(0x12001004, 3); }, 0},
      {2, [](PS2Memory& m) { m.write64(0x12001000, 1); }, 1},
      {0, [](PS2Memory& m) { m.write64(0x12001000, 1); }, 0},
      {2, [](PS2Memory& m) { m.writeIORegister(0x12001000, 2); }, 1},
  };
  for (const auto& c : cases) {
    // The expected number of waits holds for a single access, so the events of earlier rows must
    // go first.
    peers.events.clear();
    peers.lagFrames = c.lag;
    c.access(mem);
    const auto waits = peers.only(PeerEvent::WaitForLag);
    EXPECT_EQ(waits.size(), c.waits);
    // Waits caused by writes are booked under the same site as those of reads.
    for (const PeerEvent& e : waits) EXPECT_EQ(e.arg, static_cast<int>(EeWaitSite::CsrRead));
  }
}

TEST_F(MemoryMap, VuWindows) {
  // The whole access must fit into one window. Sixteen bytes at 0xFF0 end exactly at 0x1000 and
  // are accepted; at 0xFF8 they would run 8 bytes over, so the result is null and not a shortened
  // range.
  const struct {
    uint32_t physical;
    uint32_t size;
    uint8_t* base;
    uint32_t offset;
    uint32_t window;
  } cases[] = {
      {0x11000FF0, 16, mem.vu0Code, 0xFF0, 0x1000}, {0x11000FF8, 16, nullptr, 0, 0},
      {0x11000FFC, 4, mem.vu0Code, 0xFFC, 0x1000},  {0x11001000, 4, nullptr, 0, 0},
      {0x11004000, 1, mem.vu0Data, 0, 0x1000},      {0x11008000, 16, mem.vu1Code, 0, 0x4000},
      {0x1100BFF0, 16, mem.vu1Code, 0x3FF0, 0x4000}, {0x1100BFF8, 16, nullptr, 0, 0},
      {0x1100FFFF, 1, mem.vu1Data, 0x3FFF, 0x4000}, {0x11010000, 1, nullptr, 0, 0},
      {0x10FFFFFF, 1, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t offset = 0, window = 0;
    uint8_t* base = mem.vuWindow(c.physical, c.size, offset, window);
    EXPECT_EQ(base, c.base) << std::hex << c.physical;
    // Offset and window size are compared only for an address that has a window.
    if (c.base) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(window, c.window);
    }
  }
  // Only VU1 memory waits for the VU1 worker.
  peers.events.clear();
  uint32_t o, w;
  mem.vuWindow(0x11004000, 4, o, w);
  EXPECT_EQ(peers.count(PeerEvent::WaitIdleCounted), 0u);
  mem.vuWindow(0x1100C000, 4, o, w);
  mem.vuWindow(0x11008000, 4, o, w);
  const auto waits = peers.only(PeerEvent::WaitIdleCounted);
  // Data and microcode of VU1 each cause one wait, while the VU0 access before them caused none.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].arg, static_cast<int>(EeWaitSite::Vu1Memory));
}

TEST_F(MemoryMap, MicrocodeWriteCounters) {
  const uint8_t q[16] = {};
  // One store to microcode counts once, whatever its width: 16 bytes add 1, just as a single byte
  // does. VU data writes and reads of microcode add nothing.
  const struct {
    std::function<void(PS2Memory&)> write;
    uint64_t vu0;
    uint64_t vu1;
  } cases[] = {
      {[](PS2Memory& m) { m.write32(0x11008000, 1); }, 0, 1},
      {[](PS2Memory& m) { m.write32(0x1100C000, 1); }, 0, 0},
      {[](PS2Memory& m) { m.write8(0x11000010, 1); }, 1, 0},
      {[](PS2Memory& m) { m.write8(0x11004010, 1); }, 0, 0},
      {[](PS2Memory& m) { m.write64(0x11000FF8, 1); }, 1, 0},
      {[&q](PS2Memory& m) { m.write128(0x1100BFF0, q); }, 0, 1},
      {[&q](PS2Memory& m) { m.write128(0x11004000, q); }, 0, 0},
      {[](PS2Memory& m) { m.read32(0x11008000); }, 0, 0},
  };
  for (const auto& c : cases) {
    // Initialisation has already raised both counters, so only the difference made by one write is
    // compared.
    const uint64_t vu0 = mem.vu0MicrocodeWrites.load(), vu1 = mem.vu1MicrocodeWrites.load();
    c.write(mem);
    EXPECT_EQ(mem.vu0MicrocodeWrites.load() - vu0, c.vu0);
    EXPECT_EQ(mem.vu1MicrocodeWrites.load() - vu1, c.vu1);
  }
}

TEST_F(MemoryMap, FifoWindowsGoToTheVifProcessors) {
  uint8_t q[16];
  for (int i = 0; i < 16; ++i) q[i] = static_cast<uint8_t>(0x40 + i);
  mem.write128(0x10005000, q);
  mem.write128(0xB0004000, q);
  // Only 16 bytes above the VIF1 FIFO, this address is ordinary register space: the quadword is
  // stored as four words and no processor runs.
  mem.write128(0x10005010, q);
  ASSERT_EQ(peers.sequence(), "Vif1 Vif0");
  EXPECT_EQ(peers.events[0].bytes, std::vector<uint8_t>(q, q + 16));
  // Data handed to a FIFO is not kept as a register value.
  EXPECT_EQ(reg(0x10005000), 0u);
  EXPECT_EQ(reg(0x10005010), 0x43424140u);
  // The bytes 40 41 42 43 make up the first word, lowest byte first.
  EXPECT_EQ(reg(0x10005014), 0x47464544u);
  EXPECT_EQ(reg(0x10005018), 0x4B4A4948u);
  EXPECT_EQ(reg(0x1000501C), 0x4F4E4D4Cu);
}

TEST_F(MemoryMap, ByteWriteToAnIoWordMergesAndRunsTheRegisterRule) {
  // storeIORegister sets the word directly, without the status rule that the byte write then
  // triggers.
  mem.storeIORegister(PS2Memory::kDStat, 0x00040005);  // CIS0, CIS2, CIM2
  mem.write8(0x1000E010, 0x04);
  // The merged word 0x00040004 writes 1 to CIS2, which clears it, and 1 to
  // CIM2 (carried over from the stored word), which toggles it off.
  EXPECT_EQ(reg(PS2Memory::kDStat), 0x00000001u);
  mem.write8(0x10003002, 0x7F);
  EXPECT_EQ(reg(0x10003000), 0x007F0000u);
  // The byte at offset 2 from the write before must survive, since only the addressed byte of the
  // stored word is replaced.
  mem.write8(0x10003000, 0x11);
  EXPECT_EQ(reg(0x10003000), 0x007F0011u);
}

TEST_F(MemoryMap, CodeRegions) {
  testing::internal::CaptureStderr();
  // The end is exclusive, so equal bounds describe an empty region and are refused like reversed
  // ones.
  mem.registerCodeRegion(0x100000, 0x100000);
  mem.registerCodeRegion(0x100100, 0x100000);
  // This region is 0x2000001 bytes long, one more than 32 MiB.
  mem.registerCodeRegion(0x100000, 0x2100001);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ignoring invalid code region: start=0x100000 end=0x100000\n"
            "Ignoring invalid code region: start=0x100100 end=0x100000\n"
            "Ignoring oversized code region: start=0x100000 end=0x2100001\n");
  EXPECT_TRUE(mem.codeRegions.empty());

  testing::internal::CaptureStdout();
  mem.registerCodeRegion(0x100000, 0x100100);
  // Registering the same bounds again adds no region and prints nothing, which the captured text
  // and the count of two confirm.
  mem.registerCodeRegion(0x100000, 0x100100);
  // Six bytes round up to two words, so the modified list has two entries. The first region needs
  // 0x100 / 4 = 0x40.
  mem.registerCodeRegion(0x200000, 0x200006);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Registered code region: 100000 - 100100Registered code region: 200000 - 200006");
  ASSERT_EQ(mem.codeRegions.size(), 2u);
  EXPECT_EQ(mem.codeRegions[0].modified.size(), 0x40u);
  EXPECT_EQ(mem.codeRegions[1].modified.size(), 2u);

  const uint8_t q[16] = {};
  // Word, doubleword and quadword writes mark each word they cover, clipped to the region: 16
  // bytes at 0x200000 mark only the two words that exist there. Byte writes mark nothing, and
  // 0x100100 is already past the exclusive end.
  const struct {
    std::function<void(PS2Memory&)> write;
    std::vector<uint32_t> marked;
  } cases[] = {
      {[](PS2Memory& m) { m.write32(0x100010, 1); }, {0x100010}},
      {[](PS2Memory& m) { m.write8(0x100020, 1); }, {}},
      {[](PS2Memory& m) { m.write64(0x1000F8, 1); }, {0x1000F8, 0x1000FC}},
      {[&q](PS2Memory& m) { m.write128(0x1000F0, q); }, {0x1000F0, 0x1000F4, 0x1000F8, 0x1000FC}},
      {[](PS2Memory& m) { m.write64(0x100100, 1); }, {}},
      {[](PS2Memory& m) { m.write32(0x80100010, 1); }, {}},  // compared untranslated
      {[](PS2Memory& m) { m.write64(0x200000, 1); }, {0x200000, 0x200004}},
      {[](PS2Memory& m) { m.write128(0x200000, std::array<uint8_t, 16>{}.data()); }, {0x200000, 0x200004}},
  };
  for (const auto& c : cases) {
    logged.clear();
    testing::internal::CaptureStdout();
    c.write(mem);
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> want;
    // The printed messages carry no line break, so standard output holds them run together, while
    // the log hook receives them one by one.
    std::string joined;
    for (uint32_t w : c.marked) {
      char line[64];
      std::snprintf(line, sizeof line, "Marked code at %x as modified", w);
      want.push_back(line);
      joined += line;
    }
    EXPECT_EQ(logged, want);
    EXPECT_EQ(out, joined);
  }
  EXPECT_TRUE(mem.codeRegions[0].modified[0x10 / 4]);
  EXPECT_FALSE(mem.codeRegions[0].modified[0x20 / 4]);
  EXPECT_TRUE(mem.codeRegions[0].modified[0xFC / 4]);

  ASSERT_TRUE(mem.initialize());
  EXPECT_TRUE(mem.codeRegions.empty());
}

TEST_F(MemoryMap, InitializeStartsOverAndReleaseWithdrawsTheScratchpad) {
  const uint64_t vu0 = mem.vu0MicrocodeWrites.load(), vu1 = mem.vu1MicrocodeWrites.load();
  // The fixture's single initialisation counts as one microcode write.
  EXPECT_EQ(vu0, 1u);
  EXPECT_EQ(ps2_runtime::scratchpadBase.load(), mem.scratchpad);
  mem.write32(0x100, 7);
  mem.write32(0x70000000, 7);
  mem.write32(0x11004000, 7);
  mem.writeIORegister(0x10003000, 7);
  mem.tlb[0].valid = true;
  mem.path3Masked = true;
  mem.deferredPath3.push_back(std::vector<uint8_t>(16));
  mem.vif1Direct.pendingImageQwords = 3;
  mem.vif1Regs.stat = 5;
  mem.vif0Regs.code = 5;
  mem.queueDmaInterrupt(1);
  // This count is shared by the whole process, so it is taken after queueing and compared relative
  // to that.
  const uint32_t pending = ps2_runtime::pendingDmaInterrupts.load();

  ASSERT_TRUE(mem.initialize());
  EXPECT_EQ(mem.read32(0x100), 0u);
  EXPECT_EQ(mem.read32(0x70000000), 0u);
  EXPECT_EQ(mem.read32(0x11004000), 0u);
  uint32_t v;
  // The stored word must be gone altogether, not merely zero.
  EXPECT_FALSE(mem.storedIORegister(0x10003000, v));
  ASSERT_EQ(mem.tlb.size(), 48u);
  for (const TlbEntry& e : mem.tlb) EXPECT_FALSE(e.valid);
  EXPECT_FALSE(mem.path3Masked);
  EXPECT_TRUE(mem.deferredPath3.empty());
  EXPECT_EQ(mem.vif1Direct.pendingImageQwords, 0u);
  EXPECT_EQ(mem.vif1Regs.stat, 0u);
  EXPECT_EQ(mem.vif0Regs.code, 0u);
  EXPECT_TRUE(mem.pendingInterrupts.empty());
  // Initialisation drops this object's one queued interrupt and takes exactly that one off the
  // shared count.
  EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), pending - 1);
  EXPECT_EQ(mem.vu0MicrocodeWrites.load(), vu0 + 1);
  EXPECT_EQ(mem.vu1MicrocodeWrites.load(), vu1 + 1);
  EXPECT_EQ(ps2_runtime::scratchpadBase.load(), mem.scratchpad);

  mem.release();
  // The published pointer must go together with the memory, or its readers would be left with a
  // freed address.
  EXPECT_EQ(ps2_runtime::scratchpadBase.load(), nullptr);
  EXPECT_EQ(mem.rdram, nullptr);
  EXPECT_EQ(mem.gsMemory, nullptr);
  EXPECT_EQ(mem.vu1Data, nullptr);
  // Release is not final: the same object can be initialised again.
  ASSERT_TRUE(mem.initialize());
}

TEST(MemoryLifecycle, ConstructionIsEmptyAndDestructionWithdrawsWhatItPublished) {
  // Interrupts queued elsewhere in the process may already be counted, so the checks use
  // differences.
  const uint32_t before = ps2_runtime::pendingDmaInterrupts.load();
  {
    PS2Memory m;
    EXPECT_EQ(m.rdram, nullptr);
    EXPECT_TRUE(m.tlb.empty());
    EXPECT_EQ(m.gifBatcher, nullptr);
    EXPECT_EQ(m.vu0MicrocodeWrites.load(), 0u);
    ASSERT_TRUE(m.initialize());
    EXPECT_EQ(ps2_runtime::scratchpadBase.load(), m.scratchpad);
    m.queueDmaInterrupt(2);
    m.queueDmaInterrupt(0);
    EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), before + 2);
  }
  // The object was destroyed at the end of the block with two interrupts still queued; its
  // destructor has to take both off the shared count and withdraw the scratchpad pointer.
  EXPECT_EQ(ps2_runtime::scratchpadBase.load(), nullptr);
  EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), before);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That query sits in a
// nested condition because a compiler without it could not parse the call.
#define ZANT_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZANT_TEST_UNDER_ASAN 1
#endif
#endif

#ifndef ZANT_TEST_UNDER_ASAN
// Runs as the body of a child process and reports through its exit code: 0 when initialisation
// failed and left null pointers, 1 when it did not, 3 and 4 when the limit could not be worked out
// or set.
[[noreturn]] void initialiseWithLittleAddressSpace() {
  auto memory = std::make_unique<PS2Memory>();
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first field of statm is the total program size in pages, which is what RLIMIT_AS
    // restricts.
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages <= 0) std::exit(3);
  const rlim_t limit = rlim_t(pages) * 4096 + (16u << 20);
  const rlimit r{limit, limit};
  // The limit is set after the object exists, so the shortage hits the allocations inside
  // initialize.
  if (setrlimit(RLIMIT_AS, &r) != 0) std::exit(4);
  const bool ok = memory->initialize();
  const bool nothingLeft = memory->rdram == nullptr && memory->scratchpad == nullptr &&
                           memory->gsMemory == nullptr && memory->vu1Data == nullptr;
  std::exit(!ok && nothingLeft ? 0 : 1);
}
#endif

// The memories cannot be allocated: initialisation reports it, gives false
// and leaves no memory behind. The child limits its address space to what it
// already uses plus 16 MiB, so the 32 MiB of RDRAM cannot be had.
TEST(MemoryInitialisation, AnAllocationFailureIsReportedAndLeavesNothing) {
#ifdef ZANT_TEST_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
  // The statement runs in a child process, so the limit does not affect later tests. The text is
  // matched against what the child wrote to standard error.
  EXPECT_EXIT(initialiseWithLittleAddressSpace(), ::testing::ExitedWithCode(0),
              "Error initializing PS2 memory: std::bad_alloc");
#endif
}

}  // namespace
}  // namespace zant::test
