// The execution loop and the microprogram start: end and stop bits with their
// delay slots, budgets and stalls, pc wrap and start masking, reserved pairs,
// the pair-level hazard and write-back rules, the I bit, the rounding mode,
// the whole-program attempt and the statistics line.

#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/vu/vu_rig.h"
#include "vu/vu_seams.h"

namespace {

using namespace vuenc;
using vutest::bits;
using vutest::mark;
using vutest::nopPair;
using vutest::pairOf;
using vutest::Rig;

struct Placed {
  uint32_t address;
  uint64_t pair;
};

uint64_t markPair(uint32_t reg, uint32_t upperBits = 0) { return pairOf(mark(reg, reg * 0x11), kUpperNop | upperBits); }
uint64_t branchPair(int32_t offset, uint32_t upperBits = 0) {
  return pairOf(branch(lo::B, 0, 0, offset), kUpperNop | upperBits);
}

struct LoopCase {
  const char* name;
  uint8_t unit;
  std::vector<Placed> program;
  uint32_t startPc;
  bool dEnable;
  bool tEnable;
  std::vector<unsigned> ran;     // marker registers that must be set
  std::vector<unsigned> notRan;  // marker registers that must stay 0
  uint32_t pc;
  uint64_t cycle;
  bool stoppedByD;
  bool stoppedByT;
};

TEST(VuLoop, EndAndStopBitsWithTheirDelaySlots) {
  const std::vector<LoopCase> cases = {
      {"E bit at 0x10 runs the pair at 0x18 and stops at 0x20",
       1,
       {{0x00, markPair(1)}, {0x08, markPair(2)}, {0x10, markPair(3, kEBit)}, {0x18, markPair(4)}, {0x20, markPair(5)}},
       0, false, false, {1, 2, 3, 4}, {5}, 0x20, 4, false, false},
      {"a taken branch with the E bit in its delay slot runs the target pair, then ends",
       1,
       {{0x00, branchPair(2)}, {0x08, markPair(1, kEBit)}, {0x10, markPair(2)}, {0x18, markPair(3)}, {0x20, markPair(4)}},
       0, false, false, {1, 3}, {2, 4}, 0x20, 3, false, false},
      {"D bit with D stops enabled ends right after its pair",
       1,
       {{0x00, markPair(1)}, {0x08, markPair(2, kDBit)}, {0x10, markPair(3, kEBit)}, {0x18, nopPair()}},
       0, true, false, {1, 2}, {3}, 0x10, 2, true, false},
      {"D bit with D stops disabled has no effect",
       1,
       {{0x00, markPair(1)}, {0x08, markPair(2, kDBit)}, {0x10, markPair(3, kEBit)}, {0x18, nopPair()}},
       0, false, true, {1, 2, 3}, {}, 0x20, 4, false, false},
      {"D bit on a branch lets the delay slot run and stops at the target",
       1,
       {{0x00, branchPair(2, kDBit)}, {0x08, markPair(1)}, {0x10, markPair(2)}, {0x18, markPair(3, kEBit)}},
       0, true, false, {1}, {2, 3}, 0x18, 2, true, false},
      {"T bit with T stops enabled",
       1,
       {{0x00, markPair(1, kTBit)}, {0x08, markPair(2, kEBit)}, {0x10, nopPair()}},
       0, false, true, {1}, {2}, 0x08, 1, false, true},
      {"E and D on a branch pair record only the end",
       1,
       {{0x00, branchPair(2, kEBit | kDBit)}, {0x08, markPair(1)}, {0x10, markPair(2)}, {0x18, markPair(3)}},
       0, true, false, {1}, {2, 3}, 0x18, 2, false, false},
      {"a branch in a delay slot drops the first target",
       1,
       {{0x00, branchPair(4)},
        {0x08, branchPair(1)},
        {0x10, markPair(1)},
        {0x18, markPair(2, kEBit)},
        {0x20, markPair(3)},
        {0x28, markPair(4)}},
       0, false, false, {1, 2, 3}, {4}, 0x28, 5, false, false},
      {"pc wraps to 0 after the last pair of micro memory",
       1,
       {{0x3FF8, markPair(1)}, {0x0000, markPair(2, kEBit)}, {0x0008, markPair(3)}, {0x0010, markPair(4)}},
       0x3FF8, false, false, {1, 2, 3}, {4}, 0x10, 3, false, false},
      {"VU1 start address 0x4008 starts at 0x0008",
       1,
       {{0x00, markPair(1)}, {0x08, markPair(2, kEBit)}, {0x10, markPair(3)}},
       0x4008, false, false, {2, 3}, {1}, 0x18, 2, false, false},
      {"VU0 start address 0x1008 starts at 0x0008, a branch target is masked to 0xFFF and pc wraps at 4 KiB",
       0,
       {{0x000, markPair(4)}, {0x008, markPair(1)}, {0x010, branchPair(0x3FC)}, {0x018, markPair(2)},
        {0x020, markPair(5)}, {0xFF8, markPair(3, kEBit)}},
       0x1008, false, false, {1, 2, 3, 4}, {5}, 0x008, 5, false, false},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.unit);
    for (const Placed& p : c.program) rig.load({p.pair}, p.address);
    rig.u().dBitEnabled = c.dEnable;
    rig.u().tBitEnabled = c.tEnable;
    rig.start(c.startPc);
    for (unsigned r : c.ran) EXPECT_EQ(rig.viLow(r), r * 0x11) << "VI" << r;
    for (unsigned r : c.notRan) EXPECT_EQ(rig.viLow(r), 0u) << "VI" << r;
    EXPECT_EQ(rig.u().pc, c.pc);
    EXPECT_EQ(rig.u().cycle, c.cycle);
    EXPECT_EQ(rig.u().reportedCycle, c.cycle);
    EXPECT_EQ(rig.u().stoppedByD, c.stoppedByD);
    EXPECT_EQ(rig.u().stoppedByT, c.stoppedByT);
    EXPECT_FALSE(rig.u().hasPendingWork());
    EXPECT_FALSE(rig.u().endPending);
    EXPECT_FALSE(rig.u().stopAfterDelaySlot);
    EXPECT_FALSE(rig.u().stopRequested);
    EXPECT_FALSE(rig.u().runOpen);
    EXPECT_TRUE(rig.host.log.empty());
  }
}

TEST(VuLoop, BudgetEndsInsideAStallAndTheNextRunIssuesThePair) {
  Rig rig;
  rig.setVf(1, 6.0f, 0, 0, 0);
  rig.setVf(2, 4.0f, 0, 0, 0);
  rig.load({pairOf(lowerExtLanes(lx::RSQRT, 1, 0, 2, 0), kUpperNop),        // Q = 6 / sqrt(4), lands at 13
            pairOf(lowerExt(lx::WAITQ, 0, 0, 0), kUpperNop),                 // waits for Q
            pairOf(lowerExt(lx::MFIR, X, 3, 0), upper(up::ADDq, X, 4, 0, 0) | kEBit),  // VF4.x = 0 + Q
            nopPair()});
  rig.start(0, 10);
  EXPECT_EQ(rig.u().cycle, 10u);
  EXPECT_EQ(rig.u().pc, 0x08u);
  EXPECT_EQ(rig.u().fallbackPairs, 1u);
  EXPECT_TRUE(rig.u().runOpen);
  EXPECT_TRUE(rig.u().qResult.pending);

  rig.resume(2);  // the stall still reaches past this budget
  EXPECT_EQ(rig.u().cycle, 12u);
  EXPECT_EQ(rig.u().pc, 0x08u);
  EXPECT_TRUE(rig.u().runOpen);

  rig.resume(100);
  // WAITQ issues at 13, the ADDq at 14, the delay slot at 15; VF4 lands at 18.
  EXPECT_EQ(rig.u().fallbackPairs, 4u);
  EXPECT_EQ(rig.u().cycle, 18u);
  EXPECT_EQ(rig.u().pc, 0x20u);
  EXPECT_EQ(rig.u().vf[4][0], bits(3.0f));
  EXPECT_EQ(rig.u().q, bits(3.0f));
  EXPECT_FALSE(rig.u().runOpen);
}

TEST(VuLoop, BudgetSpentBetweenPairsKeepsTheEndPending) {
  Rig rig;
  rig.load({markPair(1, kEBit), markPair(2), markPair(3)});
  rig.start(0, 1);
  EXPECT_TRUE(rig.u().endPending);
  EXPECT_TRUE(rig.u().runOpen);
  EXPECT_EQ(rig.u().pc, 0x08u);
  rig.resume(1);
  EXPECT_FALSE(rig.u().endPending);
  EXPECT_FALSE(rig.u().runOpen);
  EXPECT_EQ(rig.viLow(2), 0x22u);
  EXPECT_EQ(rig.viLow(3), 0u);
  EXPECT_EQ(rig.u().pc, 0x10u);
  // A continue after the end runs on from pc.
  rig.u().vi[3] = 0;
  rig.load({markPair(3, kEBit), nopPair()}, 0x10);
  rig.resume(100);
  EXPECT_EQ(rig.viLow(3), 0x33u);
  EXPECT_EQ(rig.u().pc, 0x20u);
}

TEST(VuLoop, OpenRunIsClosedByItsEndByAFaultAndByAReset) {
  Rig rig;
  rig.load({pairOf(branch(lo::B, 0, 0, -1), kUpperNop), nopPair()});  // loops for ever
  rig.start(0, 100);
  EXPECT_TRUE(rig.u().runOpen);
  rig.resume(100);
  EXPECT_TRUE(rig.u().runOpen);
  EXPECT_EQ(rig.u().cycle, 200u);
  rig.u().reset();
  EXPECT_FALSE(rig.u().runOpen);
  // A fault closes it too: nothing is owed to a stopped unit.
  rig.load({pairOf(kLowerNop, kUpperNop), pairOf(0x41u << 25, kUpperNop)});
  rig.start(0, 1);
  EXPECT_TRUE(rig.u().runOpen);
  rig.resume(100);
  EXPECT_TRUE(rig.u().stopRequested);
  EXPECT_FALSE(rig.u().runOpen);
}

TEST(VuLoop, ReservedPairReportsOnceStopsTheUnitAndTheNextStartRunsNormally) {
  struct Case {
    const char* name;
    uint64_t badPair;
    const char* side;
    uint32_t word;
  };
  const std::vector<Case> cases = {
      {"upper opcode 0x30", pairOf(kLowerNop, 0x00000030u), "upper", 0x00000030u},
      {"upper second-table index 0x2B", pairOf(kLowerNop, upperExt(0x2B, XYZW, 1, 2)), "upper",
       upperExt(0x2B, XYZW, 1, 2)},
      {"lower opcode 0x41", pairOf(0x41u << 25, kUpperNop), "lower", 0x41u << 25},
      {"VU1-only EFU word on VU0", pairOf(lowerExt(lx::ESADD, 0, 0, 1), kUpperNop), "lower",
       lowerExt(lx::ESADD, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t unitIndex = std::string(c.name).find("VU0") != std::string::npos ? 0 : 1;
    Rig rig(unitIndex);
    rig.load({markPair(1), c.badPair, markPair(2, kEBit), nopPair()});
    rig.start();
    ASSERT_EQ(rig.host.log.size(), 1u);
    char expected[128];
    std::snprintf(expected, sizeof expected, "[VU%u reserved %s] cycle=1 pc=0x8 instruction=0x%x\n", unitIndex, c.side,
                  c.word);
    EXPECT_EQ(rig.host.log[0], expected);
    EXPECT_TRUE(rig.u().stopRequested);
    EXPECT_EQ(rig.u().pc, 0x08u);
    EXPECT_EQ(rig.u().cycle, 1u);
    EXPECT_EQ(rig.u().fallbackPairs, 1u);
    EXPECT_FALSE(rig.u().runOpen);

    rig.resume();  // a continue of a stopped unit returns at once
    EXPECT_EQ(rig.host.log.size(), 1u);
    EXPECT_EQ(rig.u().cycle, 1u);
    EXPECT_EQ(rig.u().pc, 0x08u);

    rig.start(0x10);
    EXPECT_FALSE(rig.u().stopRequested);
    EXPECT_EQ(rig.viLow(2), 0x22u);
    EXPECT_EQ(rig.host.log.size(), 1u);
  }
}

TEST(VuLoop, PairWithFewerThanEightBytesLeftEndsTheRunSilently) {
  Rig rig;
  // Micro memory of 20 bytes: pairs at 0 and 8, then 4 stray bytes.
  rig.load({markPair(1), markPair(2)});
  rig.u().startMicroprogram(rig.mem->vu1Micro, 20, rig.mem->vu1Data, 16384, nullptr, rig.mem->owner(), 0x10, 0, 0,
                            100);
  EXPECT_EQ(rig.u().cycle, 0u);
  EXPECT_EQ(rig.u().pc, 0x10u);
  EXPECT_FALSE(rig.u().runOpen);
  EXPECT_TRUE(rig.host.log.empty());
  // An unaligned start decodes from where it stands.
  Rig odd;
  odd.load({pairOf(0, mark(1, 0x11)), pairOf(kUpperNop | kEBit, kLowerNop), nopPair()});
  odd.start(0x4);
  EXPECT_EQ(odd.viLow(1), 0x11u);
  EXPECT_EQ(odd.u().pc, 0x14u);
}

// Pair-level rules: both halves on one register, VF0 as a destination, an
// empty field mask, the I bit, and the write-back latency through the loop.
TEST(VuLoop, PairRulesOfTheTwoHalves) {
  struct Case {
    const char* name;
    std::vector<uint64_t> program;
    std::vector<std::pair<unsigned, std::array<float, 4>>> expectVf;
    uint32_t expectI;
    uint64_t cycle;
  };
  const uint32_t addVf5 = upper(up::ADD, XYZW, 5, 1, 2);  // VF5 = VF1 + VF2 = (11, 22, 33, 44)
  const std::vector<Case> cases = {
      {"a lower MOVE reading the upper's destination sees the value from before the pair",
       {pairOf(lowerExt(lx::MOVE, XYZW, 6, 5), addVf5 | kEBit), nopPair()},
       {{5, {11, 22, 33, 44}}, {6, {-1, -2, -3, -4}}}, 0, 4},
      {"a lower LQ into the upper's destination loses to the upper result",
       {pairOf(lower(lo::LQ, XYZW, 5, 0, 3), addVf5 | kEBit), nopPair()},
       {{5, {11, 22, 33, 44}}}, 0, 4},
      {"a lower LQ into another register lands after its own latency",
       {pairOf(lower(lo::LQ, X | Y, 7, 0, 3), addVf5 | kEBit), nopPair()},
       {{5, {11, 22, 33, 44}}, {7, {100, 200, 0, 0}}}, 0, 4},
      {"an upper result in VF0 is seen by the lower half, then VF0 is restored",
       {pairOf(lowerExt(lx::MOVE, XYZW, 8, 0), upper(up::ADD, X | Y, 0, 1, 2) | kEBit), nopPair()},
       {{0, {0, 0, 0, 1}}, {8, {11, 22, 0, 1}}}, 0, 4},
      {"an upper destination with an empty field mask writes nothing",
       {pairOf(kLowerNop, upper(up::ADD, 0, 5, 1, 2) | kEBit), nopPair()},
       {{5, {-1, -2, -3, -4}}}, 0, 2},
      {"the I bit loads I after the upper half, whose i form reads the old I",
       {pairOf(bits(5.0f), upper(up::ADDi, XYZW, 9, 1, 0) | kIBit), pairOf(kLowerNop, upper(up::ADDi, X, 10, 1, 0) | kEBit),
        nopPair()},
       {{9, {3, 4, 5, 6}}, {10, {6, 0, 0, 0}}}, bits(5.0f), 5},
      {"an I-bit word passes through the operand clamp",
       {pairOf(0xFF800000u, kUpperNop | kIBit | kEBit), nopPair()}, {}, 0xFF7FFFFFu, 2},
      {"a pair reading a result in flight waits for it",
       {pairOf(kLowerNop, addVf5), pairOf(kLowerNop, upper(up::ADD, XYZW, 11, 5, 0) | kEBit), nopPair()},
       {{11, {11, 22, 33, 45}}}, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.setVf(1, 1, 2, 3, 4);
    rig.setVf(2, 10, 20, 30, 40);
    rig.setVf(5, -1, -2, -3, -4);
    rig.setVf(6, -1, -2, -3, -4);
    rig.u().i = bits(2.0f);
    rig.mem->putFloats(1, 3, 100, 200, 300, 400);
    rig.load(c.program);
    rig.start();
    for (const auto& [reg, lanes] : c.expectVf) {
      for (unsigned f = 0; f < 4; ++f) EXPECT_EQ(rig.u().vf[reg][f], bits(lanes[f])) << "VF" << reg << " field " << f;
    }
    EXPECT_EQ(rig.u().i, c.expectI != 0 ? c.expectI : bits(2.0f));
    EXPECT_EQ(rig.u().cycle, c.cycle);
    EXPECT_TRUE(rig.host.log.empty());
  }
}

TEST(VuLoop, VfAndViZeroReadAsConstantsFromTheNextPairOn) {
  Rig rig;
  rig.load({pairOf(lowerFn(lf::IADD, 0, 1, 1), upper(up::ADD, XYZW, 0, 1, 1)),  // writes VF0 and names VI0
            pairOf(lowerFn(lf::IADD, 2, 0, 0), upper(up::ADD, XYZW, 3, 0, 0) | kEBit), nopPair()});
  rig.setVf(1, 1, 2, 3, 4);
  rig.u().vi[1] = 7;
  rig.start();
  EXPECT_EQ(rig.u().vf[0][3], bits(1.0f));
  EXPECT_EQ(rig.u().vf[0][0], 0u);
  EXPECT_EQ(rig.u().vi[0], 0u);
  EXPECT_EQ(rig.u().vf[3][3], bits(2.0f));  // VF0 + VF0 = (0, 0, 0, 2)
  EXPECT_EQ(rig.u().vf[3][0], 0u);
  EXPECT_EQ(rig.u().vi[2], 0u);
}

TEST(VuLoop, RoundingModeOfTheCallerIsRestoredAndHandOversRunUnderIt) {
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  for (int mode : modes) {
    SCOPED_TRACE(mode);
    Rig rig;
    // 1/3 differs by rounding mode: the unit must compute it toward zero.
    rig.setVf(1, 1.0f, 0, 0, 0);
    rig.setVf(2, 3.0f, 0, 0, 0);
    const uint32_t tag[4] = {0x00008000u, 0x10000000u, 0, 0};  // EOP, NLOOP 0
    rig.mem->putQword(1, 0, tag);
    rig.load({pairOf(lowerExtLanes(lx::DIV, 1, 0, 2, 0), kUpperNop),
              pairOf(lowerExt(lx::XGKICK, 0, 0, 0), kUpperNop | kEBit), nopPair()});
    ASSERT_EQ(std::fesetround(mode), 0);
    rig.start();
    EXPECT_EQ(std::fegetround(), mode);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(rig.u().q, 0x3EAAAAAAu);  // 1/3 rounded toward zero
    ASSERT_EQ(rig.host.packets.size(), 1u);
    EXPECT_EQ(rig.host.packets[0].roundingMode, mode);
    EXPECT_EQ(rig.host.packets[0].road, vutest::Packet::Road::Path1);
  }
}

// The whole-program attempt: once per call, only with a budget of 4,096
// cycles or more and a unit ready for it.
struct ProgramSeamLog {
  static inline int attempts = 0;
  static inline int unknown = 0;
  static inline uint64_t counterSeen = 0;
  static inline VuProgramAttempt answer = VuProgramAttempt::NoProgram;
};

TEST(VuLoop, WholeProgramAttemptNeedsABudgetOf4096AndAReadyUnit) {
  VuSeams seams;
  seams.runProgram = [](VuCore& core, const uint8_t*, uint32_t, uint64_t, uint64_t counter) {
    ++ProgramSeamLog::attempts;
    ProgramSeamLog::counterSeen = counter;
    if (ProgramSeamLog::answer == VuProgramAttempt::Ended) core.pc = 0x100;
    return ProgramSeamLog::answer;
  };
  seams.recordUnknownProgram = [](const uint8_t*, uint32_t, uint32_t) { ++ProgramSeamLog::unknown; };
  installVuSeams(seams);
  struct Case {
    const char* name;
    uint32_t budget;
    bool dEnable;
    bool interpreterOnly;
    VuProgramAttempt answer;
    int attempts;
    int unknown;
    bool interpreted;
  };
  const std::vector<Case> cases = {
      {"budget 4095", 4095, false, false, VuProgramAttempt::NoProgram, 0, 0, true},
      {"budget 4096, no program", 4096, false, false, VuProgramAttempt::NoProgram, 1, 1, true},
      {"budget 4096, the program ends the microprogram", 4096, false, false, VuProgramAttempt::Ended, 1, 0, false},
      {"budget 4096, the program hands back", 4096, false, false, VuProgramAttempt::HandedBack, 1, 0, true},
      {"D stops enabled", 65536, true, false, VuProgramAttempt::Ended, 0, 0, true},
      {"precompiled code off", 65536, false, true, VuProgramAttempt::Ended, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSeamLog::attempts = 0;
    ProgramSeamLog::unknown = 0;
    ProgramSeamLog::answer = c.answer;
    Rig rig;
    rig.u().nativeEnabled = !c.interpreterOnly;
    rig.u().dBitEnabled = c.dEnable;
    rig.load({markPair(1, kEBit), nopPair()});
    rig.start(0, c.budget);
    EXPECT_EQ(ProgramSeamLog::attempts, c.attempts);
    EXPECT_EQ(ProgramSeamLog::unknown, c.unknown);
    EXPECT_EQ(rig.viLow(1) != 0, c.interpreted);
    if (c.attempts != 0) {
      EXPECT_EQ(ProgramSeamLog::counterSeen, rig.mem->vu1Writes.load());
    }
  }
  installVuSeams(VuSeams{});
}

TEST(VuLoop, VuZeroNeverTriesAWholeProgram) {
  VuSeams seams;
  seams.runProgram = [](VuCore&, const uint8_t*, uint32_t, uint64_t, uint64_t) {
    ++ProgramSeamLog::attempts;
    return VuProgramAttempt::NoProgram;
  };
  installVuSeams(seams);
  ProgramSeamLog::attempts = 0;
  Rig rig(0);
  rig.load({markPair(1, kEBit), nopPair()});
  rig.start(0, 1 << 20);
  EXPECT_EQ(ProgramSeamLog::attempts, 0);
  EXPECT_EQ(rig.viLow(1), 0x11u);
  installVuSeams(VuSeams{});
}

// Runs in a child process with PS2_VU_PROFILE_EXECUTION set (the switch is
// read once per process).
TEST(VuLoopChild, DISABLED_StatisticsLine) {
  Rig rig;
  std::vector<uint64_t> program(100, nopPair());
  program.push_back(nopPair(kEBit));
  program.push_back(nopPair());
  rig.load(program);
  rig.u().fallbackPairs = 100;
  rig.u().nativePairs = 0;
  std::fputs("first run\n", stderr);
  rig.start();  // 100 -> 202: no line
  rig.u().fallbackPairs = 16777200 - 50;
  rig.u().nativePairs = 50;
  std::fputs("second run\n", stderr);
  rig.start();  // 16,777,200 -> 16,777,302: one line
  // 12.99...%: printed under the caller's rounding, not the unit's toward zero.
  rig.u().fallbackPairs = 14597217 - 102;
  rig.u().nativePairs = 2180000;
  std::fputs("third run\n", stderr);
  rig.start();  // 16,777,115 -> 16,777,217: one line
}

TEST(VuLoop, StatisticsLinePrintedWhenTheTotalCrossesAMultipleOf2To24) {
  const auto result = zant::test::runProcess(
      "/proc/self/exe", {"test", "--gtest_also_run_disabled_tests", "--gtest_filter=VuLoopChild.DISABLED_StatisticsLine"},
      {{"PS2_VU_PROFILE_EXECUTION", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const std::string expected =
      "first run\nsecond run\n[VU1 execution] native=50 fallback=16777252 (0.0% native)\n"
      "third run\n[VU1 execution] native=2180000 fallback=14597217 (13.0% native)\n";
  EXPECT_EQ(result.err, expected);
}

}  // namespace
