// The program frame: batched flag settling against the unit's own landing of
// one update at a time, Q and P, XGKICK steps, the write-back into the unit
// and the three ends.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/vu/vu_rig.h"
#include "vu/vu_float.h"
#include "vu/vu_program_frame.h"

namespace {

// Ties a unit to a program frame. Cycles given to the frame count from its `startCycle`, while the
// unit's own fields hold absolute cycles, so the tests add `startCycle` whenever they compare the
// two.
struct FrameRig {
  vutest::Rig rig;
  std::unique_ptr<VuProgramFrame> frame = std::make_unique<VuProgramFrame>();

  explicit FrameRig(uint64_t cycle = 1000) {
    VuCore& u = rig.u();
    u.cycle = cycle;
    u.dataMemory = rig.mem->vu1Data;
    u.dataMemorySize = 16384;
    u.owner = rig.mem->owner();
    u.ownerWrites = &rig.mem->vu1Writes;
    // The write count passed here is the baseline: the last test raises `vu1Writes` afterwards and
    // expects the frame to report an interruption.
    frame->setUp(u, rig.mem->vu1Writes.load());
  }
  VuCore& u() { return rig.u(); }
  VuProgramFrame& f() { return *frame; }
  // Appends at `stagedEnd` with no bounds check. `cycle` is the issue cycle, and callers stage in
  // rising or equal order, the order in which the updates have to land.
  void stage(uint32_t cycle, uint32_t kinds, uint32_t value, uint32_t productMac = 0) {
    *f().stagedEnd++ = VuStagedFlag{cycle, kinds, value, productMac};
    // The count is kept by hand because the entry is written directly; settling a sticky write is
    // expected to bring it down again.
    if (kinds & kVuStagedSticky) ++f().pendingStickyWrites;
  }
};

// One update landed by the unit's own pipeline at its ready cycle.
void landOne(VuCore& ref, const VuStagedFlag& s, uint64_t start) {
  // An update becomes visible four cycles after issue. With start 1000 and cycle 10, ready is 1014
  // and the slot is (1014 & 3) * 2 = 4. Slots can be reused freely because each update lands
  // before the next is posted.
  const uint64_t ready = start + s.cycle + 4;
  const unsigned slot = static_cast<unsigned>(ready & 3) * 2;
  const bool arithmetic = (s.kinds & (kVuStagedMac | kVuStagedStatus)) != 0;
  VuFlagEntry& e = ref.flagPipeline[slot];
  e = VuFlagEntry{};
  e.readyCycle = ready;
  e.issueCycle = ready - 4;
  e.mac = arithmetic ? s.value : 0;
  // For arithmetic updates `value` is a MAC word whose field flags are folded into status bits;
  // for a sticky write it already holds the status bits.
  e.statusBits = arithmetic ? vuMacFieldFlags(s.value) : s.value;
  e.productBits = arithmetic ? vuMacFieldFlags(s.productMac) : 0;
  e.clip = s.value;
  e.inUse = true;
  e.writesMac = (s.kinds & kVuStagedMac) != 0;
  e.writesStatus = (s.kinds & kVuStagedStatus) != 0;
  e.writesSticky = (s.kinds & kVuStagedSticky) != 0;
  e.writesClip = (s.kinds & kVuStagedClip) != 0;
  ref.flagSlotsInUse |= 1u << slot;
  // The clock is moved to the ready cycle first, so that the tick finds the entry due.
  ref.cycle = ready;
  ref.tickPipelines();
}

TEST(VuProgramFrame, BatchSettlingEqualsLandingOneUpdateAtATime) {
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 500; ++trial) {
    SCOPED_TRACE(trial);
    FrameRig fr;
    std::unique_ptr<VuCore> ref = vutest::makeUnit(1);
    const uint32_t startMac = rng() & 0xFFFF, startStatus = rng() & 0xFFF, startClip = rng() & 0xFFFFFF;
    fr.u().mac = ref->mac = startMac;
    fr.u().status = ref->status = startStatus;
    fr.u().clip = ref->clip = startClip;
    static constexpr uint32_t kKinds[] = {kVuStagedMac | kVuStagedStatus, kVuStagedMac, kVuStagedStatus,
                                          kVuStagedSticky, kVuStagedClip};
    uint32_t cycle = 0;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // A step of 0 to 2 lets several updates share a cycle, where their staging order decides the
      // result.
      cycle += rng() % 3;
      const uint32_t kinds = kKinds[rng() % 5];
      // MAC values with few flags set, so each field flag tells.
      auto sparseMac = [&] { return rng() % 4 == 0 ? 0u : (1u << (rng() % 16)) | (rng() % 3 == 0 ? 1u << (rng() % 16) : 0u); };
      const uint32_t value = kinds == kVuStagedSticky ? rng() & 0xFFF : kinds == kVuStagedClip ? rng() & 0xFFFFFF
                                                                                               : sparseMac();
      fr.stage(cycle, kinds, value, (kinds & kVuStagedStatus) && rng() % 2 == 0 ? sparseMac() : 0u);
    }
    // Ranges from 0 to `cycle` + 7, and the last update is visible at `cycle` + 4. With a last
    // cycle of 10, `at` runs from 0 to 17 and from 14 on nothing may be left.
    const uint32_t at = static_cast<uint32_t>(rng() % (cycle + 8));
    VuStagedFlag* left = fr.f().settleFlags(fr.f().stagedBegin, fr.f().stagedEnd, at);
    // The entries before the returned pointer are the ones the batch consumed, so exactly those
    // are replayed on the reference.
    for (VuStagedFlag* s = fr.f().stagedBegin; s != left; ++s) landOne(*ref, *s, fr.f().startCycle);
    for (VuStagedFlag* s = left; s != fr.f().stagedEnd; ++s) {
      EXPECT_GT(s->cycle + 4, at) << "a visible update was left";
    }
    EXPECT_EQ(fr.u().mac, ref->mac);
    EXPECT_EQ(fr.u().status, ref->status);
    EXPECT_EQ(fr.u().clip, ref->clip);
  }
}

TEST(VuProgramFrame, SettlingEdges) {
  {
    SCOPED_TRACE("an update issued at 10 is visible at 14, not at 13");
    FrameRig fr;
    fr.stage(10, kVuStagedMac | kVuStagedStatus, 0x0001);
    EXPECT_EQ(fr.f().settleFlags(fr.f().stagedBegin, fr.f().stagedEnd, 13), fr.f().stagedBegin);
    EXPECT_EQ(fr.u().mac, 0u);
    EXPECT_EQ(fr.f().settleFlags(fr.f().stagedBegin, fr.f().stagedEnd, 14), fr.f().stagedEnd);
    EXPECT_EQ(fr.u().mac, 1u);
  }
  {
    SCOPED_TRACE("three status updates: bits 0-3 from the last, sticky bits from all and their products");
    FrameRig fr;
    fr.u().status = 0x830;  // bits 4-5 and 11 set beforehand
    fr.stage(0, kVuStagedMac | kVuStagedStatus, 0x0001);           // Z
    fr.stage(1, kVuStagedMac | kVuStagedStatus, 0x0010);           // S
    fr.stage(2, kVuStagedMac | kVuStagedStatus, 0x0000, 0x0100);  // product U
    fr.f().settleFlags(fr.f().stagedBegin, fr.f().stagedEnd, 6);
    // The last MAC value is 0, so bits 0-3 end clear: the product's U reaches the sticky bits
    // alone. The sum is 0x830 | 0x1C0 = 0x9F0.
    EXPECT_EQ(fr.u().status, 0x830u | ((1u | 2u | 4u) << 6));
  }
  {
    SCOPED_TRACE("a sticky write between two status updates replaces the first one's sticky bits");
    FrameRig fr;
    fr.stage(0, kVuStagedMac | kVuStagedStatus, 0x0010);  // S: sticky bit 7
    fr.stage(1, kVuStagedSticky, 0x800);                  // bits 6-11 := bit 11 only
    fr.stage(2, kVuStagedMac | kVuStagedStatus, 0x0001);  // Z: bit 0 and sticky bit 6
    fr.f().settleFlags(fr.f().stagedBegin, fr.f().stagedEnd, 6);
    // Bit 7 from the first update is gone, because the sticky write replaced bits 6-11 before the
    // third update added bit 6. The result is 0x841.
    EXPECT_EQ(fr.u().status, 0x800u | 0x40u | 0x1u);
    EXPECT_EQ(fr.f().pendingStickyWrites, 0u);
  }
  {
    SCOPED_TRACE("clearing the clip bit of the updates of one cycle");
    FrameRig fr;
    fr.stage(7, kVuStagedMac | kVuStagedStatus | kVuStagedClip, 0x10);
    fr.stage(8, kVuStagedClip, 0x55);
    // The cycle matched is the issue cycle. The other kinds of the entry at 7 must survive, as
    // must the clip update at 8.
    fr.f().clearFlagBits(fr.f().stagedBegin, fr.f().stagedEnd, 7, kVuStagedClip);
    EXPECT_EQ(fr.f().stagedBegin[0].kinds, kVuStagedMac | kVuStagedStatus);
    EXPECT_EQ(fr.f().stagedBegin[1].kinds, kVuStagedClip);
  }
  {
    SCOPED_TRACE("settling into the start of the room keeps the updates not yet visible");
    FrameRig fr;
    // Starting at entry 100 makes the move to the front of the room observable.
    fr.f().stagedBegin = fr.f().stagedEnd = fr.f().stagedFlags + 100;
    fr.stage(0, kVuStagedMac, 3);
    fr.stage(5, kVuStagedMac, 4);
    // At cycle 4 the update issued at 0 has just become visible and lands, while the one issued at
    // 5 waits until 9 and is moved.
    const auto range = fr.f().settleFlagsInto(fr.f().stagedBegin, fr.f().stagedEnd, 4);
    EXPECT_EQ(range.first, fr.f().stagedFlags);
    EXPECT_EQ(range.end - range.first, 1);
    EXPECT_EQ(range.first->value, 4u);
    EXPECT_EQ(fr.u().mac, 3u);
  }
}

TEST(VuProgramFrame, QLandsAtItsCycleAndTheLaterPWins) {
  FrameRig fr;
  // The ready cycle is absolute, but `settleQ` takes a cycle relative to the start. Status bits
  // 0x30 also set their sticky copies six places up, 0xC00, which gives the 0xC30 checked below.
  fr.u().qResult = VuScalarResult{fr.f().startCycle + 20, vutest::bits(2.0f), 0x30, true};
  fr.f().settleQ(fr.f().stagedBegin, fr.f().stagedEnd, 19);
  EXPECT_TRUE(fr.u().qResult.pending);
  fr.f().settleQ(fr.f().stagedBegin, fr.f().stagedEnd, 20);
  EXPECT_FALSE(fr.u().qResult.pending);
  EXPECT_EQ(fr.u().q, vutest::bits(2.0f));
  EXPECT_EQ(fr.u().status & 0xC30u, 0xC30u);  // I and D with IS and DS

  // Both results are due by cycle 9 and the later one sits in the lower slot, so landing them in
  // array order would leave 3.0 instead of 5.0.
  fr.u().pResults[0] = VuScalarResult{fr.f().startCycle + 9, vutest::bits(5.0f), 0, true};
  fr.u().pResults[1] = VuScalarResult{fr.f().startCycle + 7, vutest::bits(3.0f), 0, true};
  fr.f().settleP(9);
  EXPECT_EQ(fr.u().p, vutest::bits(5.0f));
  EXPECT_FALSE(fr.u().pResults[0].pending);
  EXPECT_FALSE(fr.u().pResults[1].pending);
}

TEST(VuProgramFrame, WriteBackLeavesPendingEntriesForWhatHasNotLanded) {
  FrameRig fr;
  VuProgramFrame& f = fr.f();
  // The dividing line for the write-back: what is ready at 28 or before has landed, and what is
  // ready later must become a pending entry in the unit.
  f.elapsed = 28;
  // Lanes 0 and 2 share a ready cycle and so share one entry. Lane f is mask bit 8 >> f, giving 8
  // | 2 = 0xA; lane 1 is ready a cycle later and needs its own entry with mask 4.
  f.vfReadyAt[7][0] = f.vfReadyAt[7][2] = 30;
  f.vfReadyAt[7][1] = 31;
  f.vfReadyAt[8][3] = 20;  // landed
  f.viReadyAt[4] = 29;
  fr.rig.setVf(7, 1, 2, 3, 4);
  fr.u().vi[4] = 0x1234;
  fr.stage(26, kVuStagedMac | kVuStagedStatus, 0x0002);  // visible at 30
  f.pairsExecuted = 11;
  // With register 0 here, the write-back is expected to drop the backup the unit still marks as
  // valid.
  f.viBackupRegister = 0;
  fr.u().viBackupValid = true;
  f.writeBack();

  VuCore& u = fr.u();
  std::vector<VuVfWrite> vf;
  for (unsigned k = 0; k < 16; ++k) {
    if (u.vfSlotsInUse & (1u << k)) vf.push_back(u.vfWriteBack[k]);
  }
  ASSERT_EQ(vf.size(), 2u);
  for (const VuVfWrite& e : vf) {
    EXPECT_EQ(e.reg, 7u);
    // Holds for both entries, so `value` carries lane 1 even where the mask leaves it out.
    EXPECT_EQ(e.value[1], vutest::bits(2.0f));
    if (e.laneMask == 0xA) {
      EXPECT_EQ(e.readyCycle, f.startCycle + 30);
    } else {
      EXPECT_EQ(e.laneMask, 4u);
      EXPECT_EQ(e.readyCycle, f.startCycle + 31);
    }
  }
  EXPECT_EQ(u.vfReadyCycle[7][1], f.startCycle + 31);
  EXPECT_EQ(u.viSlotsInUse != 0, true);
  EXPECT_EQ(u.viReadyCycle[4], f.startCycle + 29);
  EXPECT_EQ(u.flagSlotsInUse != 0, true);  // the staged update lands after the write-back
  EXPECT_EQ(u.mac, 0u);
  EXPECT_EQ(u.cycle, f.startCycle + 28);
  EXPECT_EQ(u.nativePairs, 11u);
  EXPECT_FALSE(u.viBackupValid);

  // The interpreter lands the staged update at its cycle.
  u.advanceCycles(f.startCycle + 30);
  EXPECT_EQ(u.mac, 2u);
}

TEST(VuProgramFrame, TheThreeEnds) {
  {
    FrameRig fr;
    fr.u().branchTarget = 0x77;
    fr.u().branchDelay = 1;
    fr.f().endPc = 0x40;
    // With no branch pending, the program counter comes from `endPc` and the delay is cleared, but
    // the old branch target stays as it was.
    EXPECT_EQ(fr.f().endWithBranch(), 0x40u);
    EXPECT_EQ(fr.u().pc, 0x40u);
    EXPECT_FALSE(fr.u().branchPending);
    EXPECT_EQ(fr.u().branchTarget, 0x77u);
    EXPECT_EQ(fr.u().branchDelay, 0u);
    EXPECT_TRUE(fr.f().finished);
    EXPECT_FALSE(fr.f().ended);
  }
  {
    FrameRig fr;
    fr.f().endPc = 0x40;
    // A branch still pending at the end is handed to the unit with its target, and so is a pending
    // end, for the unit to carry out.
    fr.f().endBranchPending = true;
    fr.f().endBranchTarget = 0x100;
    fr.f().endEndPending = true;
    fr.f().endWithBranch();
    EXPECT_TRUE(fr.u().branchPending);
    EXPECT_EQ(fr.u().branchTarget, 0x100u);
    EXPECT_TRUE(fr.u().endPending);
  }
  {
    FrameRig fr;
    EXPECT_EQ(fr.f().endAt(0x58), 0x58u);
    EXPECT_TRUE(fr.f().finished);
    EXPECT_FALSE(fr.f().ended);
    // Called on the frame that `endAt` has already finished, so `ended` is what tells the two
    // apart.
    EXPECT_EQ(fr.f().endAndStop(0x60), 0x60u);
    EXPECT_TRUE(fr.f().ended);
    EXPECT_EQ(fr.u().pc, 0x60u);
  }
}

TEST(VuProgramFrame, XgkickStepsOncePerCycleAndWaitsOnWhenAsked) {
  // A packet of one tag and `loops` qwords (2 × (loops + 1) − 1 steps), its
  // first step already made.
  auto kick = [](FrameRig& fr, uint32_t loops) {
    // The tag holds the loop count in its low bits, the end-of-packet mark at bit 15 and one
    // register per loop at bit 60. The kick address counts qwords, so 0x100 is byte 4096.
    const uint64_t tag[2] = {loops | 1ull << 15 | 1ull << 60, 0x5};
    std::memcpy(fr.u().dataMemory + 0x100 * 16, tag, 16);
    fr.u().startXgkick(0x100);
    fr.u().stepXgkick();
  };
  {
    SCOPED_TRACE("a transfer that ends at its second step is stepped at cycles 6 and 7 only");
    FrameRig fr;
    kick(fr, 1);
    // One loop takes three steps and `kick` made the first, leaving two for cycles 6 and 7. The
    // returned cycle is still the requested 9, not the cycle of the last step.
    const VuXgkickProgress p = fr.f().xgkickUntil(5, 9, 0x20, false);
    EXPECT_EQ(p.cycle, 9u);
    EXPECT_FALSE(p.running);
    EXPECT_EQ(fr.u().reportedCycle, fr.f().startCycle + 7);  // the last step's cycle
    EXPECT_EQ(fr.u().pc, 0x20u);
    EXPECT_EQ(fr.rig.host.packets.size(), 1u);
    EXPECT_FALSE(fr.f().interrupted);
  }
  {
    SCOPED_TRACE("waiting on past the stall for a transfer that needs six more steps");
    FrameRig fr;
    kick(fr, 3);
    // Three loops take seven steps, six of them left, so stepping from cycle 6 ends at 5 + 6 = 11,
    // past the limit of 7.
    const VuXgkickProgress p = fr.f().xgkickUntil(5, 7, 0x20, true);
    EXPECT_FALSE(p.running);
    EXPECT_EQ(p.cycle, 11u);
    EXPECT_EQ(fr.rig.host.packets.size(), 1u);
  }
  {
    SCOPED_TRACE("microcode rewritten while the transfer ran");
    FrameRig fr;
    kick(fr, 1);
    fr.rig.mem->vu1Writes.fetch_add(1);
    fr.f().xgkickUntil(0, 4, 0x20, false);
    EXPECT_TRUE(fr.f().interrupted);
  }
}

}  // namespace
