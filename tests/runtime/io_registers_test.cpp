/*
 * Checks the I/O register window of the emulated memory: what a guest write stores, what a read
 * gives back and which side effects follow. The timer tests program a timer through its registers,
 * feed it EE cycles with advanceTimers() and read the count, flags and interrupt mask. The other
 * tests compare the guest's read with the raw value from reg() or storedIORegister(), as several
 * registers are composed or altered on access.
 */
#include <functional>

#include "tests/runtime/memory_fixture.h"

namespace zant::test {
namespace {

constexpr uint64_t kEeHz = 294912000;
// Bits of the timer MODE register: kCue lets it count, kZret returns it to zero at COMP, kCmpe and
// kOvfe enable the compare and overflow interrupts, and kEquf and kOvff are their flags. The two
// lowest bits, CLKS, select the rate.
constexpr uint32_t kCue = 0x80, kZret = 0x40, kCmpe = 0x100, kOvfe = 0x200, kEquf = 0x400, kOvff = 0x800;

uint32_t timerBase(uint32_t n) { return 0x10000000 + 0x800 * n; }

class Timers : public MemoryTest {
 protected:
  // The order matters: the timer is stopped before COMP and COUNT change, the COUNT write also
  // drops any part of a tick left over, and MODE comes last because it starts the counting.
  void setTimer(uint32_t n, uint32_t mode, uint32_t count = 0, uint32_t comp = 0) {
    mem.writeIORegister(timerBase(n) + 0x10, kEquf | kOvff);  // stopped, both flags cleared
    mem.writeIORegister(timerBase(n) + 0x20, comp);
    mem.writeIORegister(timerBase(n) + 0x00, count);
    mem.writeIORegister(timerBase(n) + 0x10, mode);
  }
  uint32_t count(uint32_t n) { return mem.readIORegister(timerBase(n)); }
  uint32_t mode(uint32_t n) { return mem.readIORegister(timerBase(n) + 0x10); }
};

TEST_F(Timers, CountsExactlyAtEveryRate) {
  // At CLKS 1 a tick takes 32 cycles: 31 give nothing, one more completes the first tick and 3,200
  // add 100, hence 101. In the last row three seconds make 442,368,000 ticks, an exact multiple of
  // 65,536, and the 7 extra cycles add 3 whole ticks, so the 16-bit count ends at 3.
  const struct {
    uint32_t clks;
    std::vector<uint64_t> advances;
    std::vector<uint32_t> counts;
  } cases[] = {
      {0, {2000}, {1000}},
      {0, {1, 1, 1}, {0, 1, 1}},
      {1, {31, 1, 32 * 100}, {0, 1, 101}},
      {2, {512 * 10 - 1, 1}, {9, 10}},
      {3, {kEeHz}, {15734}},
      {3, {18743, 1}, {0, 1}},  // one tick is 18,743.6 EE cycles
      {0, {kEeHz * 3 + 7}, {static_cast<uint32_t>((147456000ull * 3 + 3) % 0x10000)}},
  };
  for (const auto& c : cases) {
    setTimer(1, kCue | c.clks);
    for (size_t i = 0; i < c.advances.size(); ++i) {
      mem.advanceTimers(c.advances[i]);
      EXPECT_EQ(count(1), c.counts[i]) << "clks " << c.clks << " step " << i;
    }
  }
  setTimer(0, kCue);
  mem.advanceTimers(1);
  EXPECT_EQ(count(0), 0u);
  // The remainder counts in units of which kEeHz make one tick, and each cycle adds the tick rate.
  // One cycle at CLKS 0 adds 147,456,000, exactly half a tick, so no fraction is rounded away.
  EXPECT_EQ(mem.timers[0].remainder, 147456000u);
}

TEST_F(Timers, StoppedTimerHoldsItsCount) {
  setTimer(2, 0, 5);
  mem.advanceTimers(1000000);
  EXPECT_EQ(count(2), 5u);
  mem.writeIORegister(timerBase(2) + 0x10, 0xFFFFFFFF);
  EXPECT_EQ(mode(2), 0x3FFu);
  mem.writeIORegister(timerBase(2), 0x12345);
  EXPECT_EQ(count(2), 0x2345u);
  uint32_t v;
  // Timer registers live in mem.timers, so the general register store has no entry for this one.
  EXPECT_FALSE(mem.storedIORegister(timerBase(2), v));
}

TEST_F(Timers, CompareInterruptOncePerTimerUntilEqufIsCleared) {
  for (uint32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    setTimer(n, kCue | kCmpe | 3, 0, 100);
    // 100 ticks take 100 * 294912000 / 15734 = 1,874,361.26 cycles. The answer is rounded up,
    // since one cycle less still leaves the count at 99.
    EXPECT_EQ(mem.cyclesToNextTimerEvent(), 1874362u);
    EXPECT_EQ(mem.advanceTimers(1874361), 0u);
    EXPECT_EQ(count(n), 99u);
    EXPECT_EQ(mem.advanceTimers(1), 1u << n);
    EXPECT_EQ(count(n), 100u);
    EXPECT_TRUE(mode(n) & kEquf);
    EXPECT_EQ(mem.advanceTimers(19000000), 0u);  // past the next compare: EQUF still set
    mem.writeIORegister(timerBase(n) + 0x10, kCue | kCmpe | 3 | kEquf);
    EXPECT_FALSE(mode(n) & kEquf);
    // The count has passed COMP; the next compare is a full wrap away.
    const uint32_t ticksLeft = (100 - count(n)) & 0xFFFF;
    // The remainder is credited against the distance, and adding 15734 - 1 rounds the division up.
    // The count is 1,113 here, so (100 - 1113) & 0xFFFF gives 64,523 ticks.
    EXPECT_EQ(mem.cyclesToNextTimerEvent(),
              (uint64_t(ticksLeft) * kEeHz - mem.timers[n].remainder + 15734 - 1) / 15734);
    // cyclesToNextTimerEvent() takes the nearest event among the timers, so this one must stop
    // before the next is tried.
    mem.writeIORegister(timerBase(n) + 0x10, 0);
  }
}

TEST_F(Timers, ZeroReturnOverflowAndTheirFlags) {
  // A flag is raised only when its interrupt is enabled, so the second row passes COMP with no
  // flag. In the first row 100 ticks bring 900 to 1000, the count returns to zero and the other
  // 200 remain. With COMP at 0 the wrap is also the compare, so the last row gets both flags.
  const struct {
    uint32_t mode;
    uint32_t count;
    uint32_t comp;
    uint64_t ticks;
    uint32_t countAfter;
    bool interrupt;
    uint32_t flagsAfter;  // EQUF | OVFF
  } cases[] = {
      {kZret | kCmpe, 900, 1000, 300, 200, true, kEquf},
      {kZret, 900, 1000, 300, 200, false, 0},
      {kZret | kCmpe, 900, 1000, 99, 999, false, 0},
      {kZret | kCmpe, 0xFFF0, 0, 0x20, 0x10, true, kEquf},
      {kOvfe, 0xFFF0, 0, 0x20, 0x10, true, kOvff},
      {kOvfe, 0xFFF0, 0, 0x0F, 0xFFFF, false, 0},
      {kOvfe | kCmpe, 0xFFF0, 0xFFF8, 0x20, 0x10, true, kEquf | kOvff},
      {kZret | kOvfe, 900, 1000, 0x10000, (0x10000 - 100) % 1000, false, 0},  // returns to zero before it can overflow
      {kZret | kOvfe | kCmpe, 0xFFF0, 0, 0x20, 0x10, true, kEquf | kOvff},
  };
  for (const auto& c : cases) {
    setTimer(3, kCue | c.mode, c.count, c.comp);
    // CLKS 0: two EE cycles per tick.
    const uint32_t mask = mem.advanceTimers(2 * c.ticks);
    EXPECT_EQ(count(3), c.countAfter) << std::hex << c.mode << " " << c.count;
    EXPECT_EQ(mask, c.interrupt ? 8u : 0u) << std::hex << c.mode << " " << c.count;
    EXPECT_EQ(mode(3) & (kEquf | kOvff), c.flagsAfter) << std::hex << c.mode << " " << c.count;
  }
}

TEST_F(Timers, ModeWritesRemainderAndEventFlags) {
  // The part of a tick gathered so far survives only if the timer keeps running at the same rate.
  // Changing CLKS or stopping drops it; changing the other control bits here does not.
  const struct {
    uint32_t newMode;
    bool remainderKept;
  } cases[] = {
      {kCue | 1, false}, {kCue | kCmpe, true}, {0, false}, {kCue | kZret | kOvfe, true}, {kCue | 2, false},
  };
  for (const auto& c : cases) {
    setTimer(0, kCue);
    mem.advanceTimers(1);
    count(0);
    ASSERT_EQ(mem.timers[0].remainder, 147456000u);
    mem.writeIORegister(timerBase(0) + 0x10, c.newMode);
    EXPECT_EQ(mem.timers[0].remainder, c.remainderKept ? 147456000u : 0u) << std::hex << c.newMode;
  }
  setTimer(0, kCue);
  mem.advanceTimers(1);
  mem.writeIORegister(timerBase(0), 7);
  EXPECT_EQ(mem.timers[0].remainder, 0u);

  // Writing MODE with EQUF or OVFF as 1 clears the flag; as 0 keeps it.
  setTimer(1, kCue | kCmpe | kOvfe, 0xFFFF, 0xFFFF);
  // From 0xFFFF the first tick overflows to 0 and the 65,535 after it reach COMP again, so one
  // call raises both flags.
  mem.advanceTimers(2 * 0x10000);
  ASSERT_EQ(mode(1) & (kEquf | kOvff), kEquf | kOvff);
  mem.writeIORegister(timerBase(1) + 0x10, kCue | kCmpe | kOvfe | kOvff);
  EXPECT_EQ(mode(1) & (kEquf | kOvff), kEquf);
  mem.writeIORegister(timerBase(1) + 0x10, kCue | kCmpe | kOvfe | kEquf);
  EXPECT_EQ(mode(1) & (kEquf | kOvff), 0u);
}

TEST_F(Timers, NextEventAndPendingCycles) {
  // All ones means that no enabled event lies ahead.
  EXPECT_EQ(mem.cyclesToNextTimerEvent(), ~0ull);
  setTimer(0, kCue | kCmpe, 0, 1000);   // 2,000 cycles
  setTimer(1, kCue | kOvfe | 1, 0xFFF0);  // 16 ticks of 32 cycles = 512
  setTimer(2, kCue | 2, 0, 1);          // no event enabled
  EXPECT_EQ(mem.cyclesToNextTimerEvent(), 512u);
  EXPECT_EQ(mem.advanceTimers(100), 0u);  // applied: the writes forced it
  EXPECT_EQ(mem.timers[0].count, 50u);
  EXPECT_EQ(mem.advanceTimers(100), 0u);  // below the threshold: held
  EXPECT_EQ(mem.timers[0].count, 50u);
  // The held 100 cycles are subtracted although the timers have not been stepped for them: 512 -
  // 100 - 100 = 312.
  EXPECT_EQ(mem.cyclesToNextTimerEvent(), 412u - 100u);
  // A register read between slices applies the held cycles.
  EXPECT_EQ(mem.readIORegister(timerBase(0)), 100u);
  EXPECT_EQ(mem.cyclesToNextTimerEvent(), 312u);
  // Now 200 + 312 = 512 cycles have passed and timer 1 overflows, so bit 1 of the mask is set.
  EXPECT_EQ(mem.advanceTimers(312), 2u);
  EXPECT_EQ(mem.advanceTimers(0), 0u);
}

TEST_F(Timers, RegisterDecoding) {
  // Timers 0 and 1 have a 16-bit HOLD register and the other two do not, so the same offset there
  // is plain 32-bit storage. The last column tells whether the value lies in the general store
  // instead of the timer.
  const struct {
    uint32_t address;
    uint32_t written;
    uint32_t read;
    bool stored;
  } cases[] = {
      {0x10000030, 0x12345678, 0x5678, false},  // HOLD of timer 0
      {0x10000830, 0x12345678, 0x5678, false},  // HOLD of timer 1
      {0x10001030, 0x12345678, 0x12345678, true},
      {0x10001830, 0x12345678, 0x12345678, true},
      {0x10000020, 0xABCDE, 0xBCDE, false},
      {0x10000004, 0x12345678, 0x12345678, true},
      {0x10000040, 0x12345678, 0x12345678, true},
      {0x10000808, 0x12345678, 0x12345678, true},
  };
  for (const auto& c : cases) {
    mem.writeIORegister(c.address, c.written);
    EXPECT_EQ(mem.readIORegister(c.address), c.read) << std::hex << c.address;
    uint32_t v;
    EXPECT_EQ(mem.storedIORegister(c.address, v), c.stored) << std::hex << c.address;
  }
}

TEST_F(Timers, ResetZeroesTimersAndCatchUp) {
  setTimer(0, kCue | kCmpe, 10, 20);
  mem.advanceTimers(5);
  mem.resetTimers();
  for (const EeTimer& t : mem.timers) {
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.mode, 0u);
    EXPECT_EQ(t.comp, 0u);
  }
  EXPECT_EQ(mem.cyclesToNextTimerEvent(), ~0ull);
}

using IoRegisters = MemoryTest;

// The start bit, 0x100, stays in the store after the write and is dropped by the first read, so a
// guest that polls for the end of a transfer sees it finished at once.
TEST_F(IoRegisters, ChannelControlReadsAsFinished) {
  for (uint32_t address : {0x10009000u, 0x1000B000u, 0x1000C000u, 0x1000E000u}) {
    mem.writeIORegister(address, 0x00000105);
    EXPECT_EQ(reg(address) & 0x100, 0x100u) << std::hex << address;
    EXPECT_EQ(mem.readIORegister(address), 0x5u) << std::hex << address;
    EXPECT_EQ(reg(address), 0x5u) << std::hex << address;
  }
  uint32_t v;
  EXPECT_EQ(mem.readIORegister(0x1000A000), 0u);
  EXPECT_FALSE(mem.storedIORegister(0x1000A000, v));
  mem.writeIORegister(0x10009010, 0x100);  // MADR: not a control register
  EXPECT_EQ(mem.readIORegister(0x10009010), 0x100u);
}

TEST_F(IoRegisters, DmaStatusRule) {
  // Bits 0-9 are status bits that a written 1 clears, bits 16-25 are masks that a written 1
  // toggles, and bit 31 is set when some status bit meets its own mask. In the fifth row all ten
  // masks turn on and meet status bits 2 and 9, giving 0x83FF0204.
  const struct {
    uint32_t before;
    uint32_t write;
    uint32_t after;
  } cases[] = {
      {0x00000001, 0x00000001, 0x00000000},  // 1 clears CIS0
      {0x00000001, 0x00010000, 0x80010001},  // 1 toggles CIM0; CIS0 and CIM0 both set
      {0x80010001, 0x00010000, 0x00000001},  // toggled back off
      {0x80010001, 0x00000001, 0x00010000},  // status gone: bit 31 clear
      {0x00000204, 0x03FF0000, 0x83FF0204},
      {0x7C00FC03, 0x00000000, 0x7C00FC03},  // bits 10-15 and 26-30 kept
      {0x7C00FC03, 0xFC00FC00, 0x7C00FC03},
      {0x80000000, 0x00000000, 0x00000000},  // bit 31 recomputed
  };
  for (const auto& c : cases) {
    mem.storeIORegister(PS2Memory::kDStat, c.before);
    mem.writeIORegister(PS2Memory::kDStat, c.write);
    EXPECT_EQ(reg(PS2Memory::kDStat), c.after) << std::hex << c.before << " " << c.write;
    EXPECT_EQ(mem.readIORegister(PS2Memory::kDStat), c.after);
  }
  mem.clearIORegisters();
  mem.writeIORegister(PS2Memory::kDStat, 0x00040004);
  EXPECT_EQ(reg(PS2Memory::kDStat), 0x00040000u);
}

TEST_F(IoRegisters, GifStatusIsComposed) {
  // The upper bits come from the store and the low four are built on each read: bits 0 and 2 from
  // the same bits of GIF_MODE, bit 1 from path3Masked, bit 3 from bit 3 of GIF_CTRL. In the first
  // row 4 from the mode and 2 from the mask replace the stored 5 with 6.
  const struct {
    uint32_t stat, mode, ctrl;
    bool masked;
    uint32_t read;
  } cases[] = {
      {0x0A000005, 0x4, 0x0, true, 0x0A000006},  {0x0A000005, 0xFF, 0x8, false, 0x0A00000D},
      {0x0000000F, 0x0, 0x7, false, 0x00000000}, {0x00000000, 0x1, 0xFFFFFFFF, true, 0x0000000B},
  };
  for (const auto& c : cases) {
    mem.storeIORegister(PS2Memory::kGifStat, c.stat);
    mem.storeIORegister(PS2Memory::kGifMode, c.mode);
    mem.storeIORegister(PS2Memory::kGifCtrl, c.ctrl);
    mem.path3Masked = c.masked;
    EXPECT_EQ(mem.readIORegister(PS2Memory::kGifStat), c.read) << std::hex << c.stat;
  }
  mem.clearIORegisters();
  mem.path3Masked = true;
  EXPECT_EQ(mem.read32(PS2Memory::kGifStat), 0x2u);
}

TEST_F(IoRegisters, ConstantsAndHoles) {
  const struct {
    uint32_t address;
    uint32_t read;
  } cases[] = {
      {0x1000F230, 0x60000}, {0x1000F240, 0xF0000002}, {0x1000F200, 0}, {0x1000F210, 0}, {0x1000F260, 0},
      {0x1000F270, 0x99},    {0x10000200, 0},          {0x100002FC, 0}, {0x10000300, 0x99}, {0x10002004, 0},
      {0x1000202C, 0},
  };
  for (const auto& c : cases) {
    mem.writeIORegister(c.address, 0x99);
    EXPECT_EQ(mem.readIORegister(c.address), c.read) << std::hex << c.address;
  }
}

TEST_F(IoRegisters, IpuControl) {
  mem.writeIORegister(PS2Memory::kIpuCmd, 5);
  mem.writeIORegister(PS2Memory::kIpuBp, 6);
  mem.writeIORegister(PS2Memory::kIpuTop, 7);
  mem.writeIORegister(PS2Memory::kIpuCtrl, 0x80000001);
  // Bit 31 does not survive: a write drops it here, and further down a read hides it even when it
  // was stored.
  EXPECT_EQ(reg(PS2Memory::kIpuCtrl), 0x1u);
  EXPECT_EQ(mem.readIORegister(PS2Memory::kIpuBp), 6u);
  mem.storeIORegister(PS2Memory::kIpuCtrl, 0xC0000002);
  EXPECT_EQ(mem.readIORegister(PS2Memory::kIpuCtrl), 0x40000002u);
  // Writing bit 30 zeroes the command, BP and TOP registers, while the bit itself remains in the
  // control register.
  mem.writeIORegister(PS2Memory::kIpuCtrl, 0x40000000);
  EXPECT_EQ(mem.readIORegister(PS2Memory::kIpuCmd), 0u);
  EXPECT_EQ(mem.readIORegister(PS2Memory::kIpuBp), 0u);
  EXPECT_EQ(mem.readIORegister(PS2Memory::kIpuTop), 0u);
  EXPECT_EQ(reg(PS2Memory::kIpuCtrl), 0x40000000u);

  // Reads of the three data registers create their entry; others do not.
  mem.clearIORegisters();
  uint32_t v;
  EXPECT_EQ(mem.readIORegister(PS2Memory::kIpuTop), 0u);
  EXPECT_TRUE(mem.storedIORegister(PS2Memory::kIpuTop, v));
  EXPECT_EQ(mem.readIORegister(0x10003080), 0u);
  EXPECT_FALSE(mem.storedIORegister(0x10003080, v));
}

TEST_F(IoRegisters, Vif1RegisterWrites) {
  // Each field gets the value cut to its width, while the store keeps all 32 bits for reads:
  // 0x12345 leaves 0x2345 in the 16-bit mark. STAT and ERR take nothing from a write, so their
  // fields stay 0.
  const struct {
    uint32_t address;
    uint32_t value;
    uint32_t VifRegisters::*field;
    uint32_t expected;
  } cases[] = {
      {0x10003C30, 0x12345, &VifRegisters::mark, 0x2345},  {0x10003C40, 0x12345, &VifRegisters::cycle, 0x2345},
      {0x10003C50, 0x7, &VifRegisters::mode, 0x3},         {0x10003C60, 0x1FF, &VifRegisters::num, 0xFF},
      {0x10003C70, 0xDEADBEEF, &VifRegisters::mask, 0xDEADBEEF},
      {0x10003C80, 0xCAFEBABE, &VifRegisters::code, 0xCAFEBABE},
      {0x10003C90, 0xFFFF, &VifRegisters::itops, 0x3FF},   {0x10003CA0, 0x7FF, &VifRegisters::base, 0x3FF},
      {0x10003CB0, 0x401, &VifRegisters::ofst, 0x1},       {0x10003CC0, 0x123, &VifRegisters::tops, 0x123},
      {0x10003CD0, 0xFFFFFFFF, &VifRegisters::itop, 0x3FF}, {0x10003CE0, 0x2AA, &VifRegisters::top, 0x2AA},
      {0x10003C00, 0xFFFFFFFF, &VifRegisters::stat, 0},     {0x10003C20, 0xFFFFFFFF, &VifRegisters::err, 0},
  };
  for (const auto& c : cases) {
    peers.events.clear();
    mem.writeIORegister(c.address, c.value);
    EXPECT_EQ(mem.vif1Regs.*c.field, c.expected) << std::hex << c.address;
    EXPECT_EQ(reg(c.address), c.value) << std::hex << c.address;
    EXPECT_EQ(mem.readIORegister(c.address), c.value) << "reads give what was written";
    const auto waits = peers.only(PeerEvent::WaitIdleCounted);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].arg, static_cast<int>(EeWaitSite::Vif1Register));
  }

  mem.vif1Regs.stat = 0xFFFF;
  mem.writeIORegister(0x10003C30, 1);
  // Writing MARK clears bit 6 of the status. The STC write that follows clears bits 8-13, which
  // turns 0xFFBF into 0xC0BF.
  EXPECT_EQ(mem.vif1Regs.stat, 0xFFBFu);
  mem.writeIORegister(0x10003C10, 0x8);  // STC
  EXPECT_EQ(mem.vif1Regs.stat, 0xC0BFu);

  // VIF0 registers are plain storage.
  mem.writeIORegister(0x10003830, 0x55);
  mem.writeIORegister(0x10003810, 0x1);
  EXPECT_EQ(mem.vif0Regs.mark, 0u);
  EXPECT_EQ(reg(0x10003830), 0x55u);
}

TEST_F(IoRegisters, Vif1ResetClearsItsStateAndReleasesPath3) {
  const std::vector<uint8_t> held = labelled(7, 1);
  mem.path3Masked = true;
  mem.submitGif(3, held.data(), 16, false, false);
  mem.vif1Regs.top = 5;
  mem.vif1Regs.row[2] = 9;
  mem.vif1Direct.pendingImageQwords = 4;
  mem.vif1Direct.continuationArmed = true;
  mem.vif1Direct.partialPacket.assign(20, 1);
  peers.events.clear();

  mem.writeIORegister(0x10003C10, 0x1);
  EXPECT_EQ(mem.vif1Regs.top, 0u);
  EXPECT_EQ(mem.vif1Regs.row[2], 0u);
  EXPECT_EQ(mem.vif1Direct.pendingImageQwords, 0u);
  EXPECT_FALSE(mem.vif1Direct.continuationArmed);
  EXPECT_TRUE(mem.vif1Direct.partialPacket.empty());
  EXPECT_FALSE(mem.path3Masked);
  EXPECT_TRUE(mem.deferredPath3.empty());
  // The reset lifts the mask, and the packet set aside in deferredPath3 goes out with its bytes
  // unchanged.
  EXPECT_EQ(peers.sequence(), "GifAdd GifFlush GifSink");
  EXPECT_EQ(peers.only(PeerEvent::GifSink)[0].bytes, held);

  // Unmasked already: a reset releases nothing and flushes nothing.
  peers.events.clear();
  mem.writeIORegister(0x10003C10, 0x1);
  EXPECT_EQ(peers.sequence(), "");
}

// The debugger's peek answers what a guest read would and changes nothing.
TEST_F(IoRegisters, PeekAnswersLikeAReadWithoutItsEffects) {
  mem.storeIORegister(0x10008000, 0x00000185);  // VIF0_CHCR with STR
  mem.storeIORegister(0x1000E000, 0x00000101);  // D_CTRL with bit 8
  mem.storeIORegister(0x10003C00, 0x1F000003);  // VIF1_STAT
  mem.storeIORegister(0x10003010, 0x5);          // GIF_MODE
  mem.storeIORegister(0x10002010, 0xFFFFFFFF);  // IPU_CTRL
  mem.storeIORegister(0x10002000, 0x77);        // IPU_CMD
  mem.writeIORegister(0x10000010, 0x80);        // T0_MODE: counting
  mem.gatherTimerCycles(12345);                 // gathered, not yet stepped
  const uint32_t addresses[] = {0x10008000, 0x1000E000, 0x10003C00, 0x10003020, 0x10002010, 0x10002000,
                                0x10002040, 0x1000F230, 0x1000F240, 0x1000F210, 0x10000210, 0x10009010,
                                0x10000000, 0x12000000, 0x12001000};
  for (uint32_t a : addresses) {
    uint32_t storedBefore = 0;
    const bool had = mem.storedIORegister(a, storedBefore);
    // Both peeks and the storage check come before the read, because a read may change the
    // register, as with the start bit of 0x10008000.
    const uint32_t peeked = mem.peekIORegister(a);
    EXPECT_EQ(mem.peekIORegister(a), peeked) << std::hex << a;
    uint32_t storedAfter = 0;
    EXPECT_EQ(mem.storedIORegister(a, storedAfter), had) << std::hex << a;
    EXPECT_EQ(storedAfter, storedBefore) << std::hex << a;
    // Reading this count would step the timer by the gathered cycles, so it would differ from the
    // peek and spoil the check after the loop.
    if (a != 0x10000000) {
      EXPECT_EQ(mem.readIORegister(a), peeked) << std::hex << a;
    }
  }
  EXPECT_EQ(mem.peekIORegister(0x10008000), 0x85u);
  EXPECT_EQ(mem.peekIORegister(0x10003020) & 0x5u, 0x5u);
  EXPECT_EQ(mem.peekIORegister(0x11000000), 0u) << "outside the register window";
  // The timer is caught up by a read only.
  EXPECT_EQ(mem.peekIORegister(0x10000000), 0u);
  // The read applies the 12,345 gathered cycles, which at two per tick make 6,172 ticks. With none
  // left to apply, peek and read then agree.
  EXPECT_NE(mem.readIORegister(0x10000000), 0u);
  EXPECT_EQ(mem.peekIORegister(0x10000000), mem.readIORegister(0x10000000));
}

}  // namespace
}  // namespace zant::test
