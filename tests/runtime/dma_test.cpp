/*
 * Drives the DMA channels through their registers and compares the outcome with what the fixture's
 * peers recorded. The helpers build tags and packets as bytes, place them in RDRAM or the
 * scratchpad, and start a channel by writing its control word last. Queued work is processed
 * before that write returns, so the tests can look at deliveries, registers and interrupts
 * straight away. Table tests share one memory object and one event list, and set both up afresh
 * for each case. The later tests cover GIF submission by path, hand-over to a separate VU1 worker,
 * endless chains, buffer reuse and the GIF diagnostics.
 */
#include <cstdlib>
#include <functional>

#include "tests/runtime/memory_fixture.h"

namespace zant::test {
namespace {

// The values go into bits 28 to 30 of a tag, and the last tag's ID shows up again in the same bits
// of the control word.
enum TagId : uint32_t { REFE = 0, CNT = 1, NEXT = 2, REF = 3, REFS = 4, CALL = 5, RET = 6, END = 7 };

constexpr uint32_t kVif0 = PS2Memory::kDmaVif0, kVif1 = PS2Memory::kDmaVif1, kGif = PS2Memory::kDmaGif;
// Control word bits: the first sends the upper half of each tag ahead of its data on the VIF
// channels, the second ends a chain at a tag whose IRQ bit is set.
constexpr uint32_t kTte = 0x40, kTie = 0x80;

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses the host's byte order, which matches the emulated memory on a little-endian host.
std::vector<uint8_t> bytesOf(uint64_t v) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// The caller must keep from + n within the vector; there is no check.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

// One GIF tag with its data quadwords (each given as two doublewords).
std::vector<uint8_t> gifTag(uint32_t nloop, uint32_t flg, uint32_t nreg, uint64_t regs, uint32_t prim = 0,
                            std::vector<std::pair<uint64_t, uint64_t>> data = {}) {
  // The loop count sits at bit 0, the end-of-packet bit at 15, the primitive at 47, the format at
  // 58 and the register count at 60. A count of 4 with format 0 and one register gives
  // 0x1000000000008004.
  const uint64_t lo = nloop | (1ull << 15) | (uint64_t(prim) << 47) | (uint64_t(flg) << 58) |
                      (uint64_t(nreg & 0xF) << 60);
  std::vector<uint8_t> out = cat({bytesOf(lo), bytesOf(regs)});
  for (auto [a, b] : data) out = cat({out, bytesOf(a), bytesOf(b)});
  return out;
}

// A PACKED A+D write of FINISH.
std::vector<uint8_t> finishPacket() { return gifTag(1, 0, 1, 0xE, 0, {{0, 0x61}}); }

// Adds builders for tags, data and channel starts to the memory fixture, so that a test reads as a
// memory layout followed by one start.
class Dma : public MemoryTest {
 public:
  // The unsigned subtraction turns addresses below 0x70000000 into huge numbers, so one comparison
  // picks out the scratchpad. Other addresses are cut to 32 MiB, which puts 0x80001000 at 0x1000.
  // The copy does not wrap, so blocks crossing the end of a memory are placed in two parts.
  void place(uint32_t at, const std::vector<uint8_t>& bytes) {
    if (at - 0x70000000u < PS2Memory::kScratchpadSize)
      std::memcpy(mem.scratchpad + (at - 0x70000000u), bytes.data(), bytes.size());
    else
      std::memcpy(mem.rdram + (at & 0x1FFFFFF), bytes.data(), bytes.size());
  }
  // Writes a whole 16-byte tag; upper fills its second half, which matters just for the tests with
  // TTE. An END tag with irq set has the low word 0xF0000000.
  void tag(uint32_t at, uint32_t id, uint32_t qwc, uint32_t addr = 0, bool irq = false, uint64_t upper = 0) {
    const uint64_t lo = qwc | (uint64_t(id) << 28) | (uint64_t(irq) << 31) | (uint64_t(addr) << 32);
    place(at, cat({bytesOf(lo), bytesOf(upper)}));
  }
  // Different labels make blocks distinguishable, so a comparison shows both missing data and
  // wrong order.
  void data(uint32_t at, uint32_t label, uint32_t qwords) { place(at, labelled(label, qwords)); }
  // The tag address must be in place first, because writing the control word runs the chain. In
  // 0x104, bit 8 is the start bit and bit 2 selects chain mode.
  void startChain(uint32_t base, uint32_t tadr, uint32_t chcrExtra = 0) {
    mem.writeIORegister(base + PS2Memory::kTadr, tadr);
    mem.writeIORegister(base, 0x104 | chcrExtra);
  }
  // Address and count come before the control word for the same reason as in a chain start.
  // Without bit 2 the mode is normal.
  void startNormal(uint32_t base, uint32_t madr, uint32_t qwc, uint32_t chcrExtra = 0) {
    mem.writeIORegister(base + PS2Memory::kMadr, madr);
    mem.writeIORegister(base + PS2Memory::kQwc, qwc);
    mem.writeIORegister(base, 0x100 | chcrExtra);
  }
  // Everything the channel's consumer received, in order.
  std::vector<uint8_t> received(PeerEvent::Kind kind) {
    std::vector<uint8_t> out;
    // Joining the pieces hides how many calls delivered them; tests that care about the split read
    // the events themselves.
    for (const PeerEvent& e : peers.only(kind)) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
  }
  // Any base other than the two VIF channels counts as GIF.
  static PeerEvent::Kind consumerOf(uint32_t base) {
    return base == kVif0 ? PeerEvent::Vif0 : base == kVif1 ? PeerEvent::Vif1 : PeerEvent::GifAdd;
  }
};

TEST_F(Dma, NextCntEndOnVif1) {
  tag(0x1000, NEXT, 0, 0x2000);
  // Data of a CNT tag follows the tag, so its two quadwords fill 0x2010 to 0x202F and the next tag
  // is read at 0x2030.
  tag(0x2000, CNT, 2);
  data(0x2010, 1, 2);
  tag(0x2030, END, 0, 0, true);  // IRQ: bits 16-31 of the tag become 0xF000
  startChain(kVif1, 0x1000);
  EXPECT_EQ(peers.sequence(), "Vif1 GifFlush");
  EXPECT_EQ(received(PeerEvent::Vif1), labelled(1, 2));
  // END leaves the tag address on itself and does not step past it.
  EXPECT_EQ(reg(kVif1 + PS2Memory::kTadr), 0x2030u);
  EXPECT_EQ(reg(kVif1), 0xF0000004u);  // ASP 0, STR cleared by the completion
  EXPECT_EQ(reg(kVif1 + PS2Memory::kQwc), 0u);
  // The status register has one bit per channel number, and VIF1 is channel 1.
  EXPECT_EQ(reg(PS2Memory::kDStat), 0x2u);
  EXPECT_EQ(interrupts(), std::vector<uint32_t>{1});
}

// Each case lays out a chain, runs it and checks the data delivered, the final tag address and the
// call depth. The interrupt expected afterwards shows that the channel completed even when the
// walk stopped at a bad tag address.
TEST_F(Dma, ChainShapes) {
  struct Case {
    const char* name;
    uint32_t base;
    uint32_t chcr;
    uint32_t start;
    std::function<void(Dma&)> setup;
    std::vector<uint8_t> delivered;
    uint32_t tadr;
    uint32_t asp;
    // A negative value means the register is not checked; the wider type keeps all 32-bit
    // addresses available as expected values.
    int64_t asr0 = -1;
    int64_t asr1 = -1;
  };
  const uint64_t up0 = 0x1111111122222222ull, up1 = 0x3333333344444444ull;
  const Case cases[] = {
      {"ref refs refe", kGif, 0, 0x1000,
       [](Dma& t) {
         // The three reference tags lie back to back because their data is elsewhere. REFE, unlike
         // END, moves the tag address past itself, so the walk finishes at 0x1030.
         t.tag(0x1000, REF, 2, 0x8000);
         t.tag(0x1010, REFS, 1, 0x9000);
         t.tag(0x1020, REFE, 1, 0xA000);
         t.data(0x8000, 1, 2);
         t.data(0x9000, 2, 1);
         t.data(0xA000, 3, 1);
       },
       cat({labelled(1, 2), labelled(2, 1), labelled(3, 1)}), 0x1030, 0},
      {"call ret", kVif0, 0, 0x1000,
       [](Dma& t) {
         // CALL delivers the quadword after it, saves 0x1020 and jumps to 0x3000. RET delivers its
         // own data before going back, which gives the order 1, 2, 3, 4. The saved address remains
         // in ASR0 after the return.
         t.tag(0x1000, CALL, 1, 0x3000);
         t.data(0x1010, 1, 1);
         t.tag(0x1020, END, 1);
         t.data(0x1030, 4, 1);
         t.tag(0x3000, CNT, 1);
         t.data(0x3010, 2, 1);
         t.tag(0x3020, RET, 1);
         t.data(0x3030, 3, 1);
       },
       cat({labelled(1, 1), labelled(2, 1), labelled(3, 1), labelled(4, 1)}), 0x1020, 0, 0x1020},
      {"nested calls", kVif1, 0, 0x1000,
       [](Dma& t) {
         // The outer call saves 0x1010 in ASR0 and the inner one 0x3010 in ASR1. The two returns
         // use them in reverse, and ASP is back at 0 by the end.
         t.tag(0x1000, CALL, 0, 0x3000);
         t.tag(0x3000, CALL, 0, 0x4000);
         t.tag(0x4000, RET, 1);
         t.data(0x4010, 1, 1);
         t.tag(0x3010, RET, 0);
         t.tag(0x1010, END, 1);
         t.data(0x1020, 2, 1);
       },
       cat({labelled(1, 1), labelled(2, 1)}), 0x1010, 0, 0x1010, 0x3010},
      {"call at depth two saves nothing", kVif1, 0x20, 0x1000,
       [](Dma& t) {
         // The control word starts this chain with ASP 2, so both save registers count as taken.
         // CALL jumps without saving, and RET then goes to the 0x5000 planted in ASR1 and leaves
         // ASP at 1.
         t.mem.writeIORegister(kVif1 + PS2Memory::kAsr0, 0xAAA0);
         t.mem.writeIORegister(kVif1 + PS2Memory::kAsr1, 0x5000);
         t.tag(0x1000, CALL, 0, 0x3000);
         t.tag(0x3000, RET, 1);
         t.data(0x3010, 1, 1);
         t.tag(0x5000, END, 1);
         t.data(0x5010, 2, 1);
       },
       cat({labelled(1, 1), labelled(2, 1)}), 0x5000, 1, 0xAAA0, 0x5000},
      {"ret at depth zero ends", kGif, 0, 0x1000,
       [](Dma& t) {
         // With no saved address to return to, RET delivers its data and ends the chain on its own
         // address; the END tag after it is not reached.
         t.tag(0x1000, RET, 1);
         t.data(0x1010, 1, 1);
         t.tag(0x1020, END, 1);
         t.data(0x1030, 2, 1);
       },
       labelled(1, 1), 0x1000, 0},
      {"irq without tie goes on", kVif1, 0, 0x1000,
       [](Dma& t) {
         // The IRQ bit alone does not end the walk, so the second block arrives too.
         t.tag(0x1000, CNT, 1, 0, true);
         t.data(0x1010, 1, 1);
         t.tag(0x1020, END, 1);
         t.data(0x1030, 2, 1);
       },
       cat({labelled(1, 1), labelled(2, 1)}), 0x1020, 0},
      {"irq with tie ends", kVif1, kTie, 0x1000,
       [](Dma& t) {
         // The tag's data is still delivered, and the tag address has already moved on to 0x1020
         // when the chain ends.
         t.tag(0x1000, CNT, 1, 0, true);
         t.data(0x1010, 1, 1);
         t.tag(0x1020, END, 1);
         t.data(0x1030, 2, 1);
       },
       labelled(1, 1), 0x1020, 0},
      {"tte on vif1", kVif1, kTte, 0x1000,
       [=](Dma& t) {
         // Eight tag bytes, 16 data bytes and eight bytes of the END tag make 32 in all: a tag
         // without data still sends its upper half.
         t.tag(0x1000, CNT, 1, 0, false, up0);
         t.data(0x1010, 1, 1);
         t.tag(0x1020, END, 0, 0, false, up1);
       },
       cat({bytesOf(up0), labelled(1, 1), bytesOf(up1)}), 0x1020, 0},
      {"tte on vif0", kVif0, kTte, 0x1000,
       [=](Dma& t) {
         t.tag(0x1000, CNT, 1, 0, false, up0);
         t.data(0x1010, 1, 1);
         t.tag(0x1020, END, 0, 0, false, up1);
       },
       cat({bytesOf(up0), labelled(1, 1), bytesOf(up1)}), 0x1020, 0},
      {"tte ignored on gif", kGif, kTte, 0x1000,
       [=](Dma& t) {
         // Same chain as for the VIF channels, but no tag bytes may reach the GIF.
         t.tag(0x1000, CNT, 1, 0, false, up0);
         t.data(0x1010, 1, 1);
         t.tag(0x1020, END, 0, 0, false, up1);
       },
       labelled(1, 1), 0x1020, 0},
      {"chain in the scratchpad", kVif1, 0, 0x70000000,
       [](Dma& t) {
         // Tags and data may both lie in the scratchpad, and the walk can still refer to RDRAM
         // from there, as the last tag does.
         t.tag(0x70000000, CNT, 1);
         t.data(0x70000010, 1, 1);
         t.tag(0x70000020, REF, 1, 0x70001000);
         t.data(0x70001000, 2, 1);
         t.tag(0x70000030, REFE, 1, 0x8000);
         t.data(0x8000, 3, 1);
       },
       cat({labelled(1, 1), labelled(2, 1), labelled(3, 1)}), 0x70000040, 0},
      {"data wraps at the end of rdram", kGif, 0, 0x1000,
       [](Dma& t) {
         t.tag(0x1000, REFE, 2, 0x1FFFFF0);
         // This is the last quadword of the 32 MiB; the second one must come from address 0.
         t.data(0x1FFFFF0, 1, 1);
         t.data(0x0, 2, 1);
       },
       cat({labelled(1, 1), labelled(2, 1)}), 0x1010, 0},
      {"data wraps at the end of the scratchpad", kVif1, 0, 0x1000,
       [](Dma& t) {
         // The scratchpad ends at 0x4000, so the second quadword must come from its start and not
         // from RDRAM.
         t.tag(0x1000, REFE, 2, 0x70003FF0);
         t.data(0x70003FF0, 1, 1);
         t.data(0x70000000, 2, 1);
       },
       cat({labelled(1, 1), labelled(2, 1)}), 0x1010, 0},
      {"tag address leaving rdram stops", kVif1, 0, 0x1000,
       [](Dma& t) {
         t.tag(0x1000, CNT, 1);
         t.data(0x1010, 1, 1);
         // Eight bytes remain before the end of RDRAM, too few for a 16-byte tag. The chain stops
         // there, keeps that tag address and still completes with the data gathered before.
         t.tag(0x1020, NEXT, 0, 0x1FFFFF8);
       },
       labelled(1, 1), 0x1FFFFF8, 0},
      {"tag address in vu memory stops", kVif1, 0, 0x1000,
       [](Dma& t) {
         t.tag(0x1000, CNT, 1);
         t.data(0x1010, 1, 1);
         // VU memory cannot hold tags, so the chain stops just as at the end of RDRAM.
         t.tag(0x1020, NEXT, 0, 0x11000000);
       },
       labelled(1, 1), 0x11000000, 0},
      {"segment addresses", kVif1, 0, 0x80001000,
       [](Dma& t) {
         // The segment bits are dropped for the memory access but kept in the register, so the
         // walk ends at 0x20002010 although the tag was read at 0x2010.
         t.tag(0x1000, NEXT, 0, 0x20002000);
         t.tag(0x2000, REFE, 1, 0x80008000);  // bit 63 of a tag is masked off: 0x00008000
         t.data(0x8000, 1, 1);
       },
       labelled(1, 1), 0x20002010, 0},
      {"quadword count zero", kVif0, 0, 0x1000,
       [](Dma& t) {
         // A zero count moves no data: CNT simply goes on to the tag 16 bytes later, and REF
         // ignores its address.
         t.tag(0x1000, CNT, 0);
         t.tag(0x1010, CNT, 1);
         t.data(0x1020, 1, 1);
         t.tag(0x1030, REF, 0, 0x8000);
         t.tag(0x1040, END, 0);
       },
       labelled(1, 1), 0x1040, 0},
      {"data outside every memory delivers nothing", kVif1, 0, 0x1000,
       [](Dma& t) {
         // The unreadable block is skipped as a whole and the walk goes on with the next tag, so
         // one bad reference does not end the chain.
         t.tag(0x1000, REF, 2, 0x40000000);
         t.tag(0x1010, REFE, 1, 0x8000);
         t.data(0x8000, 1, 1);
       },
       labelled(1, 1), 0x1020, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers and memory are set up again, so that ASP, saved addresses and tags of one case
    // cannot steer the next.
    ASSERT_TRUE(mem.initialize());
    peers.events.clear();
    c.setup(*this);
    startChain(c.base, c.start, c.chcr);
    EXPECT_EQ(received(consumerOf(c.base)), c.delivered);
    EXPECT_EQ(reg(c.base + PS2Memory::kTadr), c.tadr);
    // ASP occupies bits 4 and 5 of the control word.
    EXPECT_EQ((reg(c.base) >> 4) & 3, c.asp);
    if (c.asr0 >= 0) {
      EXPECT_EQ(reg(c.base + PS2Memory::kAsr0), c.asr0);
    }
    if (c.asr1 >= 0) {
      EXPECT_EQ(reg(c.base + PS2Memory::kAsr1), c.asr1);
    }
    EXPECT_EQ(reg(c.base) & 0x100, 0u);
    // Exactly one interrupt with the channel's number is wanted, even when the chain delivered
    // several blocks.
    EXPECT_EQ(interrupts(), std::vector<uint32_t>{c.base == kVif0 ? 0u : c.base == kVif1 ? 1u : 2u});
  }
}

TEST_F(Dma, ControlWordAfterAChain) {
  // No tag could be read: bits 16-31 stay as written, and with nothing
  // queued the channel is not completed, so STR reads as finished only.
  mem.writeIORegister(kVif1 + PS2Memory::kTadr, 0xC0000000);  // no TLB entry: stops silently
  // The value holds the start bit, ASP 3 and chain mode, so each of these fields would show a
  // change.
  mem.writeIORegister(kVif1, 0xABCD0134);
  EXPECT_EQ(peers.sequence(), "GifFlush");
  EXPECT_EQ(reg(kVif1), 0xABCD0134u);
  // The stored word keeps the start bit while a read through the register interface hides it. A
  // program polling for the end therefore does not wait for a channel that never completed.
  EXPECT_EQ(mem.readIORegister(kVif1), 0xABCD0034u);
  EXPECT_TRUE(interrupts().empty());

  // ASP comes from the walk; bits 4-5 of the written value are replaced.
  tag(0x1000, CALL, 0, 0x2000);
  tag(0x2000, END, 0);
  mem.writeIORegister(kGif + PS2Memory::kTadr, 0x1000);
  mem.writeIORegister(kGif, 0x000001C4);
  EXPECT_EQ(reg(kGif + PS2Memory::kTadr), 0x2000u);
  // END's ID in bits 28-30, ASP 1, TIE and TTE kept; nothing was collected,
  // so the channel is not completed and STR stays.
  EXPECT_EQ(reg(kGif), 0x700001D4u);
  EXPECT_EQ(reg(kGif + PS2Memory::kAsr0), 0x1010u);
}

// Covers transfers of one block by address and count. Unlike the chain test it compares call by
// call, since a block that wraps must reach its consumer as separate pieces.
TEST_F(Dma, NormalTransfers) {
  struct Case {
    const char* name;
    uint32_t base;
    uint32_t madr;
    uint32_t qwc;
    std::function<void(Dma&)> setup;
    std::vector<std::vector<uint8_t>> pieces;  // what the consumer got, call by call
    // False just for a count of zero, where nothing is queued and the channel raises no interrupt.
    bool completes;
  };
  const Case cases[] = {
      {"gif at the end of rdram", kGif, 0x1FFFFF0, 2,
       [](Dma& t) {
         t.data(0x1FFFFF0, 1, 1);
         t.data(0, 2, 1);
       },
       {labelled(1, 1), labelled(2, 1)}, true},
      {"vif1 from the scratchpad wraps", kVif1, 0x70003FF0, 2,
       [](Dma& t) {
         t.data(0x70003FF0, 1, 1);
         t.data(0x70000000, 2, 1);
       },
       {labelled(1, 1), labelled(2, 1)}, true},
      {"vif0 through kseg1", kVif0, 0xA0100000, 3, [](Dma& t) { t.data(0x100000, 5, 3); }, {labelled(5, 3)}, true},
      {"gif drops pieces under 16 bytes", kGif, 0x1FFFFF8, 1, [](Dma&) {}, {}, true},
      {"vif0 keeps pieces under 16 bytes", kVif0, 0x1FFFFF8, 1,
       [](Dma& t) {
         // The 16 bytes start eight before the end of RDRAM, so VIF0 gets the second half of one
         // block and the first half of the other. The GIF case with this address gets nothing, yet
         // completes.
         t.data(0x1FFFFF0, 1, 1);
         t.data(0, 2, 1);
       },
       {slice(labelled(1, 1), 8, 8), slice(labelled(2, 1), 0, 8)},
       true},
      {"quadword count zero", kVif0, 0x100000, 0, [](Dma&) {}, {}, false},
      {"address without translation delivers nothing", kVif1, 0xC0000000, 4, [](Dma&) {}, {}, true},
      {"address in vu memory delivers nothing", kGif, 0x11004000, 4, [](Dma&) {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mem.initialize());
    peers.events.clear();
    c.setup(*this);
    startNormal(c.base, c.madr, c.qwc);
    const auto got = peers.only(consumerOf(c.base));
    ASSERT_EQ(got.size(), c.pieces.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, c.pieces[i]) << i;
    // The memory address stays as it was written; the count is what goes to zero.
    EXPECT_EQ(reg(c.base + PS2Memory::kMadr), c.madr);
    const uint32_t channel = c.base == kVif0 ? 0 : c.base == kVif1 ? 1 : 2;
    if (c.completes) {
      EXPECT_EQ(reg(c.base + PS2Memory::kQwc), 0u);
      EXPECT_EQ(reg(c.base) & 0x100, 0u);
      EXPECT_EQ(reg(PS2Memory::kDStat), 1u << channel);
      EXPECT_EQ(interrupts(), std::vector<uint32_t>{channel});
    } else {
      // The stored start bit remains because there was no completion, but a read shows the channel
      // as finished.
      EXPECT_EQ(reg(c.base) & 0x100, 0x100u);
      EXPECT_EQ(mem.readIORegister(c.base) & 0x100, 0u);
      EXPECT_EQ(reg(PS2Memory::kDStat), 0u);
      EXPECT_TRUE(interrupts().empty());
    }
  }
}

TEST_F(Dma, CompletionOrderStatusAndInterrupts) {
  // Queued GIF, VIF0 and VIF1 work drains in that order, the batch is
  // flushed after all of it, and the channels complete GIF, VIF0, VIF1.
  data(0x100000, 1, 1);
  // A queue entry either names memory by address and count, as here, or carries its own bytes, as
  // the two VIF entries do.
  mem.gifQueue.push_back({false, 0x100000, 1, {}});
  mem.vif0Queue.push_back({false, 0, 0, labelled(2, 1)});
  mem.vif1Queue.push_back({false, 0, 0, labelled(3, 1)});
  // A leftover count shows that completion itself writes zero to the register.
  mem.storeIORegister(kVif1 + PS2Memory::kQwc, 9);
  mem.processDmaQueues();
  EXPECT_EQ(peers.sequence(), "GifAdd Vif0 Vif1 GifFlush GifSink");
  EXPECT_EQ(interrupts(), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(reg(PS2Memory::kDStat), 0x7u);
  EXPECT_EQ(reg(kVif1 + PS2Memory::kQwc), 0u);
  EXPECT_TRUE(mem.gifQueue.empty() && mem.vif0Queue.empty() && mem.vif1Queue.empty());

  // D_STAT bit 31 follows CIM & CIS.
  const struct {
    // Mask bits stand 16 places above the status bits. GIF is channel 2, so mask 0x00040000 raises
    // bit 31, while mask 0x00010000 belongs to channel 0 and does not.
    uint32_t before;
    uint32_t after;
  } status[] = {
      {0x00000000, 0x00000004},
      {0x00040000, 0x80040004},
      {0x00010000, 0x00010004},
      {0x80010001, 0x80010005},
  };
  for (const auto& c : status) {
    mem.storeIORegister(PS2Memory::kDStat, c.before);
    data(0x100000, 1, 1);
    startNormal(kGif, 0x100000, 1);
    EXPECT_EQ(reg(PS2Memory::kDStat), c.after) << std::hex << c.before;
  }
  // The counter follows the list of interrupts: four starts raise it to 4, and taking them brings
  // it back to 0.
  EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), 4u);
  EXPECT_EQ(interrupts(), (std::vector<uint32_t>{2, 2, 2, 2}));
  EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), 0u);
  EXPECT_TRUE(interrupts().empty());
}

// Each start must leave no trace: no peer call, status bit or interrupt. The start bit must still
// read as clear, or a program polling it would wait for ever.
TEST_F(Dma, StartsThatDoNothing) {
  data(0x100000, 1, 4);
  const struct {
    const char* name;
    std::function<void(Dma&)> prepare;
    uint32_t base;
  } cases[] = {
      {"dma controller off", [](Dma& t) { t.mem.writeIORegister(PS2Memory::kDCtrl, 0); }, kVif1},
      {"dma controller off for vif0", [](Dma& t) { t.mem.writeIORegister(PS2Memory::kDCtrl, 0x2); }, kVif0},
      {"ipu channel", [](Dma&) {}, 0x1000B000},
      {"sif channel", [](Dma&) {}, 0x1000C400},
      {"no gs memory: gif", [](Dma& t) { std::free(t.mem.gsMemory), t.mem.gsMemory = nullptr; }, kGif},
      {"no gs memory: vif1", [](Dma& t) { std::free(t.mem.gsMemory), t.mem.gsMemory = nullptr; }, kVif1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mem.initialize());
    data(0x100000, 1, 4);
    peers.events.clear();
    // Runs after initialize, which would otherwise undo the change.
    c.prepare(*this);
    startNormal(c.base, 0x100000, 4);
    EXPECT_EQ(peers.sequence(), "");
    EXPECT_EQ(reg(PS2Memory::kDStat), 0u);
    EXPECT_EQ(mem.readIORegister(c.base) & 0x100, 0u);
    EXPECT_TRUE(interrupts().empty());
  }

  // VIF0 runs without GS memory; an absent D_CTRL or one with DMAE set runs.
  std::free(mem.gsMemory);
  // Cleared along with the free, so the stale pointer cannot be used or freed a second time.
  mem.gsMemory = nullptr;
  peers.events.clear();
  startNormal(kVif0, 0x100000, 4);
  EXPECT_EQ(peers.sequence(), "Vif0 GifFlush");
  // VIF1 does not run without GS memory, so the last check needs initialize to provide it again.
  ASSERT_TRUE(mem.initialize());
  mem.writeIORegister(PS2Memory::kDCtrl, 1);
  peers.events.clear();
  startNormal(kVif1, 0x100000, 4);
  EXPECT_EQ(peers.sequence(), "Vif1 GifFlush");
}

TEST_F(Dma, GifStartBeforeTheBatcherWaitsInItsQueue) {
  // Without a batcher the GIF start is kept in its queue, even though a direct sink is present.
  mem.gifBatcher = nullptr;
  std::vector<std::vector<uint8_t>> direct;
  mem.directGifSink = [&direct](const uint8_t* d, uint32_t n) { direct.emplace_back(d, d + n); };
  data(0x100000, 1, 2);
  startNormal(kGif, 0x100000, 2);
  EXPECT_EQ(mem.gifQueue.size(), 1u);
  EXPECT_TRUE(direct.empty());
  EXPECT_TRUE(interrupts().empty());

  // The next processing takes it first.
  data(0x200000, 2, 1);
  // Starting any channel processes all queues, and GIF goes first. The older GIF work therefore
  // reaches the sink, and its interrupt comes before that of VIF0.
  startNormal(kVif0, 0x200000, 1);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0], labelled(1, 2));
  EXPECT_EQ(interrupts(), (std::vector<uint32_t>{2, 0}));
  // The count field shows the two quadwords of the delayed transfer.
  EXPECT_EQ(reg(PS2Memory::kGifStat) >> 24, 2u);
}

// The FIFO count in GIF_STAT follows the size of the transfer but stops at 16, so 200 quadwords
// give 16.
TEST_F(Dma, GifFifoCount) {
  const struct {
    uint32_t qwc;
    uint32_t fqc;
  } cases[] = {{3, 3}, {16, 16}, {200, 16}};
  for (const auto& c : cases) {
    // All bits outside the count field are set, so a write that disturbed its neighbours would
    // show.
    mem.storeIORegister(PS2Memory::kGifStat, 0xE0FFFFFF);
    startNormal(kGif, 0x100000, c.qwc);
    EXPECT_EQ(reg(PS2Memory::kGifStat), 0xE0FFFFFFu | (c.fqc << 24)) << c.qwc;
    mem.advanceTimers(4096);  // time moves on: the FIFO counts as drained
    EXPECT_EQ(reg(PS2Memory::kGifStat), 0xE0FFFFFFu);
  }
}

TEST_F(Dma, ScratchpadTransfers) {
  // To the scratchpad: 0x400 quadwords from SADR 0x3F00 wrap inside it.
  std::vector<uint8_t> source = labelled(9, 0x400);
  place(0x100000, source);
  mem.writeIORegister(PS2Memory::kDmaSprTo + PS2Memory::kMadr, 0x100000);
  mem.writeIORegister(PS2Memory::kDmaSprTo + PS2Memory::kQwc, 0x400);
  mem.writeIORegister(PS2Memory::kDmaSprTo + PS2Memory::kSadr, 0x3F00);
  mem.writeIORegister(PS2Memory::kDmaSprTo, 0x100);
  // From 0x3F00 there are 0x100 bytes up to the end of the scratchpad; the other 0x3F00 continue
  // at its start.
  EXPECT_EQ(std::memcmp(mem.scratchpad + 0x3F00, source.data(), 0x100), 0);
  EXPECT_EQ(std::memcmp(mem.scratchpad, source.data() + 0x100, 0x3F00), 0);
  // The scratchpad address keeps its written value, while the memory address moves on by the
  // 0x4000 bytes copied.
  EXPECT_EQ(reg(PS2Memory::kDmaSprTo + PS2Memory::kSadr), 0x3F00u);
  EXPECT_EQ(reg(PS2Memory::kDmaSprTo + PS2Memory::kMadr), 0x104000u);
  EXPECT_EQ(reg(PS2Memory::kDmaSprTo + PS2Memory::kQwc), 0u);
  EXPECT_EQ(reg(PS2Memory::kDmaSprTo), 0u);
  EXPECT_EQ(reg(PS2Memory::kDStat), 1u << 9);
  EXPECT_EQ(interrupts(), std::vector<uint32_t>{9});
  EXPECT_EQ(peers.sequence(), "");

  struct Case {
    const char* name;
    uint32_t madr;
    uint32_t qwc;
    uint32_t sadr;
    uint8_t* target;
    // The expected growth of the two microcode write counters. A copy into data memory or RDRAM
    // leaves both alone.
    uint64_t vu0;
    uint64_t vu1;
    std::vector<uint32_t> marked;
  };
  // The region covers 16 bytes, so the one-quadword copy over it must report four instruction
  // words.
  mem.registerCodeRegion(0x200000, 0x200010);
  const Case from[] = {
      {"into rdram marks code", 0x80200000, 1, 0x100, mem.rdram + 0x200000, 0, 0,
       {0x200000, 0x200004, 0x200008, 0x20000C}},
      {"into vu1 micro memory, two pieces", 0x11008000, 2, 0x3FF0, mem.vu1Code, 0, 2, {}},
      {"into vu0 micro memory, two pieces", 0x11000100, 2, 0x3FF0, mem.vu0Code + 0x100, 1, 0, {}},
      {"into vu1 data memory", 0x1100C000, 4, 0x0, mem.vu1Data, 0, 0, {}},
      {"quadword count uses 16 bits", 0x300000, 0x10001, 0x40, mem.rdram + 0x300000, 0, 0, {}},
  };
  for (const Case& c : from) {
    SCOPED_TRACE(c.name);
    // The count 0x10001 keeps its low 16 bits, so a single quadword is expected.
    const std::vector<uint8_t> pattern = labelled(c.madr, c.qwc & 0xFFFF);
    // Lays the pattern out the way the transfer reads it: from 0x3FF0 the second quadword comes
    // from offset 0.
    for (size_t i = 0; i < pattern.size(); ++i) mem.scratchpad[(c.sadr + i) & 0x3FFF] = pattern[i];
    // The counters keep running across cases, so the checks below use the difference.
    const uint64_t vu0 = mem.vu0MicrocodeWrites.load(), vu1 = mem.vu1MicrocodeWrites.load();
    logged.clear();
    testing::internal::CaptureStdout();
    mem.writeIORegister(PS2Memory::kDmaSprFrom + PS2Memory::kMadr, c.madr);
    mem.writeIORegister(PS2Memory::kDmaSprFrom + PS2Memory::kQwc, c.qwc);
    mem.writeIORegister(PS2Memory::kDmaSprFrom + PS2Memory::kSadr, c.sadr);
    mem.writeIORegister(PS2Memory::kDmaSprFrom, 0x100);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::memcmp(c.target, pattern.data(), pattern.size()), 0);
    EXPECT_EQ(mem.vu0MicrocodeWrites.load() - vu0, c.vu0);
    EXPECT_EQ(mem.vu1MicrocodeWrites.load() - vu1, c.vu1);
    std::vector<std::string> want;
    for (uint32_t w : c.marked) {
      char line[64];
      std::snprintf(line, sizeof line, "Marked code at %x as modified", w);
      want.push_back(line);
    }
    // An exact comparison also requires that the cases without registered code log nothing.
    EXPECT_EQ(logged, want);
    EXPECT_EQ(interrupts(), std::vector<uint32_t>{8});
  }

  // Chain mode, and a transfer that does not fit RDRAM, do nothing.
  for (uint32_t chcr : {0x104u, 0x100u}) {
    mem.storeIORegister(PS2Memory::kDStat, 0);
    // Two quadwords from here pass the end of RDRAM. Scratchpad transfers refuse this, whereas the
    // GIF and VIF channels wrap.
    mem.writeIORegister(PS2Memory::kDmaSprTo + PS2Memory::kMadr, 0x1FFFFF0);
    mem.writeIORegister(PS2Memory::kDmaSprTo + PS2Memory::kQwc, 2);
    mem.writeIORegister(PS2Memory::kDmaSprTo, chcr);
    EXPECT_EQ(reg(PS2Memory::kDmaSprTo + PS2Memory::kQwc), 2u);
    EXPECT_EQ(reg(PS2Memory::kDStat), 0u);
    EXPECT_EQ(mem.readIORegister(PS2Memory::kDmaSprTo) & 0x100, 0u);
    EXPECT_TRUE(interrupts().empty());
  }
}

TEST_F(Dma, Path3HoldAndRelease) {
  const auto a = labelled(0xA, 1), b = labelled(0xB, 2), c = labelled(0xC, 1), d = labelled(0xD, 1);
  mem.path3Masked = true;
  mem.submitGif(3, a.data(), 16, false, false);
  // With the flush flag and no batch waiting, the packet goes straight to the sink, which is why a
  // lone GifSink is recorded.
  mem.submitGif(2, d.data(), 16, true, true);  // path 2 is not held
  mem.submitGif(3, b.data(), 32, false, false);
  EXPECT_EQ(peers.sequence(), "GifSink");
  ASSERT_EQ(mem.deferredPath3.size(), 2u);

  mem.flushDeferredPath3(true);  // still masked: nothing
  EXPECT_EQ(peers.sequence(), "GifSink");

  mem.path3Masked = false;
  peers.events.clear();
  mem.flushDeferredPath3(true);
  mem.submitGif(3, c.data(), 16, false, false);
  // The held packets enter the batch in the order they came and are flushed together; the later
  // submission opens a new batch without a flush.
  EXPECT_EQ(peers.sequence(), "GifAdd GifAdd GifFlush GifSink GifSink GifAdd");
  const auto sunk = peers.only(PeerEvent::GifSink);
  EXPECT_EQ(sunk[0].bytes, a);
  EXPECT_EQ(sunk[1].bytes, b);
  EXPECT_EQ(peers.only(PeerEvent::GifAdd)[2].bytes, c);

  // An unmasked PATH3 submission sends what is held before itself, without
  // flushing the batch.
  mem.path3Masked = true;
  // Holds one packet again, then lifts the mask without calling the release, so the next
  // submission has to do it.
  mem.submitGif(3, a.data(), 16, false, false);
  mem.path3Masked = false;
  peers.events.clear();
  mem.submitGif(3, c.data(), 16, false, false);
  EXPECT_EQ(peers.sequence(), "GifAdd GifAdd");
  EXPECT_EQ(peers.events[0].bytes, a);
  EXPECT_EQ(peers.events[1].bytes, c);
}

TEST_F(Dma, GifSubmission) {
  const auto p = labelled(1, 2);
  struct Case {
    const char* name;
    std::function<void(Dma&)> run;
    std::string sequence;
  };
  // Each case starts with an empty batch, and the recorded calls tell which way the packet took.
  const Case cases[] = {
      {"15 bytes are dropped", [&](Dma& t) { t.mem.submitGif(3, p.data(), 15, true, false); }, ""},
      {"null is dropped", [&](Dma& t) { t.mem.submitGif(2, nullptr, 32, true, false); }, ""},
      {"flush with an empty batch goes straight to the sink",
       [&](Dma& t) { t.mem.submitGif(1, p.data(), 32, true, false); }, "GifSink"},
      {"flush with a waiting batch adds and flushes",
       [&](Dma& t) {
         // Leaves a packet in the batch. The next one must join behind it, since going straight to
         // the sink would overtake it.
         t.mem.submitGif(3, p.data(), 32, false, false);
         t.mem.submitGif(2, p.data(), 32, true, true);
       },
       "GifAdd GifAdd GifFlush GifSink GifSink"},
      {"no flush only adds", [&](Dma& t) { t.mem.submitGif(2, p.data(), 32, false, false); }, "GifAdd"},
      {"path 3 to a separate worker",
       [&](Dma& t) {
         t.peers.separateWorker = true;
         // The mask is set to show that it does not hold the packet here: PATH3 work is passed on
         // to the worker regardless.
         t.mem.path3Masked = true;
         t.mem.submitGif(3, p.data(), 32, false, false);
       },
       "Vu1PushPath3"},
      {"paths 1 and 2 stay with the caller of a separate worker",
       [&](Dma& t) {
         t.peers.separateWorker = true;
         t.mem.submitGif(1, p.data(), 32, true, false);
         t.mem.submitGif(2, p.data(), 32, false, false);
       },
       "GifSink GifAdd"},
      {"without a batcher the direct sink",
       [&](Dma& t) {
         t.mem.gifBatcher = nullptr;
         t.mem.directGifSink = [&t](const uint8_t* d, uint32_t n) {
           t.peers.events.push_back({PeerEvent::DirectSink, 0, false, std::vector<uint8_t>(d, d + n)});
         };
         // Both values of the flush flag are tried, as the direct sink receives the packet either
         // way.
         t.mem.submitGif(3, p.data(), 32, true, false);
         t.mem.submitGif(2, p.data(), 32, false, false);
       },
       "DirectSink DirectSink"},
      {"without a batcher or direct sink nothing",
       [&](Dma& t) {
         t.mem.gifBatcher = nullptr;
         t.mem.submitGif(3, p.data(), 32, true, false);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mem.initialize());
    peers.reset();
    // Some cases remove the batcher, install a sink or leave a packet in the batch, and any of
    // these would change the route in the next case.
    mem.gifBatcher = &batcher;
    mem.directGifSink = nullptr;
    batcher.batch.clear();
    c.run(*this);
    EXPECT_EQ(peers.sequence(), c.sequence);
  }
  // The DIRECTHL flag reaches the batcher.
  peers.reset();
  mem.gifBatcher = &batcher;
  mem.submitGif(2, p.data(), 32, false, true);
  ASSERT_EQ(peers.events.size(), 1u);
  EXPECT_TRUE(peers.events[0].flag);
  // For a submission the recorded argument is the path number.
  EXPECT_EQ(peers.events[0].arg, 2);
}

// Chains for GIF and VIF1 go to the worker as one packet each, by copy when small and by handing
// over the buffer when big. If a FINISH write is found in the data, the caller then waits for the
// worker to reach it.
TEST_F(Dma, SeparateVu1WorkerTakesVif1AndPath3Work) {
  std::vector<uint8_t> big = labelled(3, 0x900);  // 36 KiB: moved, not copied
  // The FINISH packet takes two quadwords, so with 0x8FE more the size equals that of the other
  // big buffer.
  std::vector<uint8_t> bigSignal = cat({finishPacket(), labelled(3, 0x8FE)});
  const auto plain = cat({gifTag(1, 0, 1, 0x0, 0, {{1, 2}})});
  // The word 0x61 stands after the first quadword here and causes a wait; at the very start of the
  // data, as in the next packet, it does not.
  std::vector<uint8_t> vifWithFinish = cat({labelled(4, 1), bytesOf(0x61), bytesOf(0)});
  std::vector<uint8_t> vifFinishFirst = cat({bytesOf(0x61), bytesOf(0), labelled(4, 1)});
  struct Case {
    const char* name;
    uint32_t base;
    std::vector<uint8_t> bytes;
    std::string sequence;
    // The packet kind the worker must be told; VIF0 work stays with the caller and has none.
    int32_t kind;
  };
  const Case cases[] = {
      {"small gif chain", kGif, plain, "Vu1Push", Vu1Worker::Path3Packet},
      {"small gif chain with finish", kGif, finishPacket(), "Vu1Push AwaitSignalFinish", Vu1Worker::Path3Packet},
      {"big gif chain", kGif, big, "Vu1PushBuffer", Vu1Worker::Path3Packet},
      {"big gif chain with finish", kGif, bigSignal, "Vu1PushBuffer AwaitSignalFinish", Vu1Worker::Path3Packet},
      {"small vif1 chain", kVif1, labelled(5, 2), "Vu1Push", Vu1Worker::Vif1Data},
      {"vif1 chain with a finish word", kVif1, vifWithFinish, "Vu1Push AwaitSignalFinish", Vu1Worker::Vif1Data},
      {"vif1 chain with the word first", kVif1, vifFinishFirst, "Vu1Push", Vu1Worker::Vif1Data},
      {"big vif1 chain", kVif1, big, "Vu1PushBuffer", Vu1Worker::Vif1Data},
      {"vif0 chain stays", kVif0, labelled(5, 2), "Vif0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mem.initialize());
    peers.reset();
    peers.separateWorker = true;
    const uint32_t q = static_cast<uint32_t>(c.bytes.size() / 16);
    tag(0x1000, REFE, q, 0x100000);
    place(0x100000, c.bytes);
    startChain(c.base, 0x1000);
    EXPECT_EQ(peers.sequence(), c.sequence);  // no batch flush off the worker
    ASSERT_FALSE(peers.events.empty());
    EXPECT_EQ(peers.events[0].bytes, c.bytes);
    EXPECT_EQ(peers.events[0].arg, c.kind);
    // Completion does not depend on who processes the data: one interrupt follows in every case.
    EXPECT_EQ(interrupts().size(), 1u);
  }

  // Normal mode: GIF pieces go to the worker as PATH3 packets; VIF1 data is
  // run on the calling thread.
  peers.reset();
  peers.separateWorker = true;
  // The block wraps at the end of RDRAM, so both channels deliver two pieces, and neither kind may
  // be joined into one.
  data(0x1FFFFF0, 1, 1);
  data(0, 2, 1);
  startNormal(kGif, 0x1FFFFF0, 2);
  startNormal(kVif1, 0x1FFFFF0, 2);
  EXPECT_EQ(peers.sequence(), "Vu1PushPath3 Vu1PushPath3 Vif1 Vif1");
}

TEST_F(Dma, Vif1WorkSeenOnTheWorkerThreadFlushesTheBatch) {
  // On the worker thread itself, work must be done in place: pushing it to the queue would hand it
  // back to the same thread.
  peers.onWorkerThread = true;
  mem.submitGif(3, labelled(1, 1).data(), 16, false, false);
  data(0x100000, 1, 1);
  startNormal(kVif1, 0x100000, 1);
  // The PATH3 packet waits in the batch while VIF1 runs, and the flush afterwards sends it out.
  EXPECT_EQ(peers.sequence(), "GifAdd Vif1 GifFlush GifSink");
}

TEST_F(Dma, EndlessChainIsCutOffOncePerChannel) {
  // The tag jumps to itself and carries one quadword, so each of the 1048576 rounds adds 16 bytes.
  tag(0x1000, NEXT, 1, 0x1000);
  data(0x1010, 7, 1);
  testing::internal::CaptureStderr();
  startChain(kVif1, 0x1000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dma] chain on channel 0x10009000 cut off after 1048576 tags and 16777216 bytes: it has no end\n");
  const auto got = peers.only(PeerEvent::Vif1);
  // Even 16 MiB are delivered in a single call, and the channel completes as usual after the cut.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].bytes.size(), 16u * 1048576u);
  EXPECT_EQ(std::memcmp(got[0].bytes.data() + 16 * 1048575, labelled(7, 1).data(), 16), 0);
  EXPECT_EQ(reg(kVif1 + PS2Memory::kTadr), 0x1000u);
  EXPECT_EQ(interrupts(), std::vector<uint32_t>{1});

  peers.events.clear();
  testing::internal::CaptureStderr();
  // The message is not repeated for this channel, but the chain still runs up to the limit and is
  // delivered.
  startChain(kVif1, 0x1000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(peers.count(PeerEvent::Vif1), 1u);

  // Another channel reports its own.
  tag(0x2000, NEXT, 0, 0x2000);
  testing::internal::CaptureStderr();
  startChain(kVif0, 0x2000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dma] chain on channel 0x10008000 cut off after 1048576 tags and 0 bytes: it has no end\n");
}

TEST(PacketPool, KeepsBuffersWithinItsLimits) {
  PacketPool& pool = PacketPool::instance();
  // The pool is shared by the whole process, so buffers left by earlier tests are taken out and
  // freed first.
  while (pool.spareCount()) {
    std::vector<uint8_t> drop = pool.acquire();
  }
  std::vector<uint8_t> empty;
  // A vector without storage is not worth a place in the pool.
  pool.recycle(empty);
  EXPECT_EQ(pool.spareCount(), 0u);

  std::vector<uint8_t> big;
  big.reserve(PacketPool::kMaxBuffer + 1);
  pool.recycle(big);
  EXPECT_EQ(pool.spareCount(), 0u);
  // A buffer over the limit is released at once and not left with the caller.
  EXPECT_EQ(big.capacity(), 0u);

  std::vector<uint8_t> one(100, 1);
  // The same address after acquire proves that the storage was moved through the pool and not
  // copied.
  const uint8_t* kept = one.data();
  pool.recycle(one);
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(pool.spareCount(), 1u);
  std::vector<uint8_t> back = pool.acquire();
  EXPECT_EQ(back.data(), kept);
  EXPECT_TRUE(back.empty());
  EXPECT_GE(back.capacity(), 100u);
  EXPECT_EQ(pool.spareCapacity(), 0u);

  // At most 16 spares, and at most 128 MiB of them.
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> v;
    v.reserve(64);
    pool.recycle(v);
  }
  EXPECT_EQ(pool.spareCount(), 16u);
  while (pool.spareCount()) {
    std::vector<uint8_t> drop = pool.acquire();
  }
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> v;
    v.reserve(PacketPool::kMaxBuffer);
    pool.recycle(v);
  }
  // The fifth buffer is refused by the limit on total bytes, although the count is far below 16.
  EXPECT_EQ(pool.spareCount(), 4u);
  EXPECT_EQ(pool.spareCapacity(), 4 * PacketPool::kMaxBuffer);
  // Drained again so that the large buffers do not stay allocated for the rest of the run.
  while (pool.spareCount()) {
    std::vector<uint8_t> drop = pool.acquire();
  }
}

TEST(PendingGifSignal, NamesOneBufferByPointerAndSize) {
  PendingGifSignal& record = PendingGifSignal::instance();
  // Both buffers hold the same bytes, so a match by content would wrongly accept the second.
  const uint8_t a[32] = {}, b[32] = {};
  bool flag = false;
  record.set(a, 32, true);
  // A take that does not match, by pointer or by size, leaves the record in place for the right
  // buffer.
  EXPECT_FALSE(record.take(b, 32, flag));
  EXPECT_FALSE(record.take(a, 16, flag));
  EXPECT_TRUE(record.take(a, 32, flag));
  EXPECT_TRUE(flag);
  // A successful take uses the record up.
  EXPECT_FALSE(record.take(a, 32, flag));
  record.set(a, 32, true);
  // Forgetting another buffer must not drop this record, while forgetting its own buffer does.
  record.forget(b);
  EXPECT_TRUE(record.take(a, 32, flag));
  record.set(a, 32, false);
  record.forget(a);
  EXPECT_FALSE(record.take(a, 32, flag));
}

TEST_F(Dma, GifDiagnostics) {
  // Three XYZ2 writes reaching X = 0: a wild primitive.
  const auto wild =
      gifTag(3, 0, 1, 0x5, 0x3, {{0x0000010000000000, 0}, {0x0000020000000640, 0}, {0x0000030000000C80, 0}});
  // The tag announces four quadwords of data but just one follows.
  const auto shortPacket = gifTag(4, 0, 1, 0x0, 0, {{0x11, 0x22}});
  // Format 2 is IMAGE, whose data may continue in a later packet, so the same shortage is no error
  // on path 2.
  const auto image = gifTag(4, 2, 1, 0x0, 0, {{0x11, 0x22}});

  // Off unless armed.
  testing::internal::CaptureStderr();
  mem.submitGif(3, wild.data(), static_cast<uint32_t>(wild.size()), false, false);
  mem.submitGif(3, shortPacket.data(), 32, false, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Each report uses up one unit. Two reports are expected from four submissions, and the one on
  // path 1 must not cost anything.
  ps2_runtime::gifWildPrimitiveBudget.store(2);
  // Gives the host copy a twin in RDRAM, so that both the search and the direct pointer yield
  // guest address 0x5000.
  place(0x5000, wild);
  testing::internal::CaptureStderr();
  mem.submitGif(3, wild.data(), static_cast<uint32_t>(wild.size()), false, false);  // copy found in RDRAM
  mem.submitGif(2, mem.rdram + 0x5000, static_cast<uint32_t>(wild.size()), false, false);
  mem.submitGif(1, wild.data(), static_cast<uint32_t>(wild.size()), false, false);  // path 1: not examined
  mem.submitGif(3, wild.data(), static_cast<uint32_t>(wild.size()), false, false);  // budget spent
  const std::string wildOut = testing::internal::GetCapturedStderr();
  std::string want;
  for (const char* head : {"[gif] wild primitive path=3 guest=0x5000", "[gif] wild primitive path=2 guest=0x5000"}) {
    want += head;
    want += " nloop=3 nreg=1 regs=0x5 prim=0x3 x=[0.0,200.0] y=[16.0,48.0]\n";
    // Coordinates are in sixteenths: 0x640 is 100 and 0xC80 is 200, giving the x range 0.0 to
    // 200.0. The y words 0x100 to 0x300 give 16.0 to 48.0.
    for (uint32_t x : {0u, 0x640u, 0xC80u}) {
      const uint32_t w[4] = {x, (x == 0 ? 0x10u : x == 0x640u ? 0x20u : 0x30u) << 4, 0, 0};
      float f[4];
      // Copies the raw bits, because the dump shows the same four words once in hex and once read
      // as floats.
      std::memcpy(f, w, 16);
      char line[128];
      std::snprintf(line, sizeof line, "[gif]   %08x %08x %08x %08x  % .5g % .5g % .5g % .5g\n", w[0], w[1], w[2],
                    w[3], f[0], f[1], f[2], f[3]);
      want += line;
    }
  }
  EXPECT_EQ(wildOut, want);
  EXPECT_EQ(ps2_runtime::gifWildPrimitiveBudget.load(), 0);

  // Short packets: reported (not an IMAGE on path 2), then the next packet
  // of that path is dumped.
  ps2_runtime::gifWildPrimitiveBudget.store(1);
  testing::internal::CaptureStderr();
  mem.submitGif(2, image.data(), 32, false, false);
  mem.submitGif(3, shortPacket.data(), 32, false, false);
  // This packet is complete in itself and appears in the output just because it follows the short
  // one on path 3.
  mem.submitGif(3, gifTag(0, 0, 1, 0).data(), 16, false, false);
  // Disarmed before the comparison, so submissions in later tests print nothing.
  ps2_runtime::gifWildPrimitiveBudget.store(0);
  // The short packet was never placed in RDRAM, so its guest address prints as all ones. No line
  // for the path 2 image may appear.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[gif] short packet path=3 guest=0xffffffffffffffff bytes=32 tag at qword 0: nloop=4 flg=0 nreg=1 "
            "needs 4 qwords, 1 left\n"
            "[gif]     0: 00008004 10000000 00000000 00000000\n"
            "[gif]     1: 00000011 00000000 00000022 00000000\n"
            "[gif]   next packet path=3 bytes=16\n"
            "[gif]     0: 00008000 10000000 00000000 00000000\n");
}

}  // namespace
}  // namespace zant::test
