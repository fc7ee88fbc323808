// Pipelines and operand timing: scenarios of pairs issued the way the
// execution loop issues them, the pool faults, and the hand-over test.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_core.h"

namespace {

using namespace vuenc;
using vutest::makeUnit;

// Registers hold raw 32-bit patterns, so an expected float is compared by its bits: 2.0f is
// 0x40000000.
constexpr uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

// Issues one pair as the execution loop does: wait for the operands cycle by
// cycle, run the executors' own effects, queue the register results (every
// lane takes `value`), record the ready cycles, then the pair's closing cycle.
// Returns the issue cycle.
uint64_t issue(VuCore& u, uint32_t lowerWord, uint32_t upperWord, uint32_t value,
               const std::function<void(VuCore&)>& effects) {
  // The unit index goes into the decoding, so the pair is decoded for the unit it is issued on.
  const VuDecodedPair pair = decodeVuPair(lowerWord, upperWord, u.unitIndex);
  // The ready cycle depends on the unit's state, which an advance changes, so it is asked for
  // again until it no longer lies ahead of the counter.
  for (uint64_t ready = u.operandReadyCycle(pair); ready > u.cycle; ready = u.operandReadyCycle(pair)) {
    u.advanceCycles(ready);
  }
  // Taken before the closing cycle moves the counter on; this is the number the scenarios compare
  // with their expected issue cycle.
  const uint64_t at = u.cycle;
  // Runs after the wait but before the pair's own results are queued, so checks in `effects` see
  // what the pair would read: an ADD issued at 100 still finds its own ready cycle at 0. An empty
  // function is skipped, since calling one would throw.
  if (effects) effects(u);
  const uint32_t lanes[4] = {value, value, value, value};
  // Register number 0 means there is no VF result to queue.
  if (pair.upper.writeReg != 0) u.scheduleVfWrite(pair.upper.writeReg, pair.upper.writeMask, lanes, pair.upper.latency);
  // When both halves name the same destination, the lower result is not queued and the upper one
  // stands.
  if (pair.lower.writeReg != 0 && pair.lower.writeReg != pair.bothWriteSameRegister) {
    u.scheduleVfWrite(pair.lower.writeReg, pair.lower.writeMask, lanes, pair.lower.latency);
  }
  if (pair.upper.accWrites != 0) u.scheduleAccWrite(pair.upper.accWrites, lanes);
  // The mask drops bit 0, so VI0 is not queued. The lowest set bit gives the register: 0x0004
  // yields VI2. The test for nonzero matters because countr_zero of 0 is 32, which is no register.
  if ((pair.lower.viWrites & 0xFFFE) != 0) {
    const uint8_t reg = static_cast<uint8_t>(std::countr_zero(static_cast<unsigned>(pair.lower.viWrites & 0xFFFE)));
    // A nonzero `viLatency` takes precedence over the general latency of the lower half.
    u.scheduleViWrite(reg, value, pair.lower.viLatency != 0 ? pair.lower.viLatency : pair.lower.latency);
  }
  // Must run while the counter still shows the issue cycle, because the ready cycles count from
  // it: an ADD issued at 100 gets 104.
  u.markIssued(pair);
  // The closing cycle also lands results of latency one, so an ACC write issued at 20 is visible
  // at 21.
  u.advanceCycles(u.cycle + 1);
  return at;
}

// One step of a scenario, either a pair to issue or a point in time to check. `isIssue` decides
// how `cycle` and `at` are read; the instruction words and `value` matter only for an issue.
struct Step {
  bool isIssue;
  uint32_t lowerWord;
  uint32_t upperWord;
  uint32_t value;
  uint64_t cycle;  // issue: the expected issue cycle; advance: the target
  std::function<void(VuCore&)> at;  // issue: the executors' effects; advance: checks
};

// Makes an issue step. The expected cycle is compared with the one `issue` returns, so a stall
// that is too long or too short fails there, even when the step has no checks of its own.
Step pairAt(uint64_t expectIssue, uint32_t lowerWord, uint32_t upperWord, uint32_t value = 0,
            std::function<void(VuCore&)> effects = {}) {
  return Step{true, lowerWord, upperWord, value, expectIssue, std::move(effects)};
}
// Makes a step that advances to `cycle` and then runs the checks. A target equal to the current
// cycle runs them without moving time, which also serves to set up state; an empty function just
// lets time pass.
Step checkAt(uint64_t cycle, std::function<void(VuCore&)> checks) {
  return Step{false, 0, 0, 0, cycle, std::move(checks)};
}

// Steps run in order on one unit that begins at `startCycle`, so their cycles are absolute and
// must not decrease.
struct Scenario {
  const char* name;
  uint64_t startCycle;
  std::vector<Step> steps;
};

const uint32_t kAddVf1x = upper(up::ADD, X, 1, 2, 3);          // VF1.x = VF2.x + VF3.x
const uint32_t kReadVf1x = upper(up::ADD, X, 4, 1, 0);         // VF4.x = VF1.x + VF0.x
const uint32_t kIlwVi2 = lower(lo::ILW, X, 2, 0, 0);           // VI2 = [VI0]
const uint32_t kIaddVi2 = lowerFn(lf::IADD, 2, 3, 4);          // VI2 = VI3 + VI4
const uint32_t kDiv = lowerExtLanes(lx::DIV, 1, 0, 2, 0);      // Q = VF1.x / VF2.x
const uint32_t kEsadd = lowerExt(lx::ESADD, 0, 0, 1);          // P = |VF1|^2
// The immediate has bits 6 to 11 set, the part of the status that FSSET replaces.
const uint32_t kFsset = flag12(lo::FSSET, 0, 0xFC0);
const uint32_t kFcset = flag24(lo::FCSET, 0x123456);
const uint32_t kClip = upperExt(ux::CLIP, XYZW, 1, 2);

std::vector<Scenario> scenarios() {
  // S in the x lane. The lambda below captures the array by value because it runs after this
  // function has returned.
  const VuFieldFlags negativeX[4] = {kVuFlagS, 0, 0, 0};
  return {
      {"an FMAC at 100 is ready at 104",
       100,
       {pairAt(100, kLowerNop, kAddVf1x, 0x40000000,
               [](VuCore& u) { EXPECT_EQ(u.vfReadyCycle[1][0], 0u); }),
        checkAt(101, [](VuCore& u) { EXPECT_EQ(u.vfReadyCycle[1][0], 104u); }),
        checkAt(103, [](VuCore& u) { EXPECT_EQ(u.vf[1][0], 0u) << "not landed before 104"; }),
        pairAt(104, kLowerNop, kReadVf1x, 0, [](VuCore& u) { EXPECT_EQ(u.vf[1][0], 0x40000000u); })}},
      {"only the newest VI write lands",
       10,
       {pairAt(10, kIlwVi2, kUpperNop, 0x1111), checkAt(12, {}), pairAt(12, kIaddVi2, kUpperNop, 0x2222),
        checkAt(13, [](VuCore& u) { EXPECT_EQ(u.vi[2], 0x2222u); }),
        checkAt(14, [](VuCore& u) {
          // The load issued at 10 is due at 14, but the IADD issued at 12 has landed at 13 and is
          // newer, so the load must not overwrite it.
          EXPECT_EQ(u.vi[2], 0x2222u) << "the older load lands nothing";
          // The superseded load must give its slot back too, or the pool would slowly fill.
          EXPECT_EQ(u.viSlotsInUse, 0u);
        })}},
      {"a VI result lands sign-extended",
       0,
       {pairAt(0, kIaddVi2, kUpperNop, 0xFFFF), checkAt(1, [](VuCore& u) { EXPECT_EQ(u.vi[2], 0xFFFFFFFFu); })}},
      {"a reader of a VI register waits for its load",
       0,
       {pairAt(0, kIlwVi2, kUpperNop, 0x0005), pairAt(4, lowerFn(lf::IADD, 5, 2, 0), kUpperNop, 0x0006,
                                                      [](VuCore& u) { EXPECT_EQ(u.vi[2], 5u); })}},
      {"lanes keep the newest VF writer",
       0,
       {pairAt(0, kLowerNop, upper(up::ADD, X | Y, 1, 2, 3), 0xAAAAAAAA),
        pairAt(1, lowerExt(lx::MOVE, X, 1, 5), kUpperNop, 0xBBBBBBBB),  // MOVE lands at 5, after the ADD
        checkAt(4,
                [](VuCore& u) {
                  // The ADD is due now for x and y, but the MOVE issued at 1 took over x. Just y
                  // lands, and x keeps its old 0 for one more cycle.
                  EXPECT_EQ(u.vf[1][0], 0u) << "x belongs to the MOVE now";
                  EXPECT_EQ(u.vf[1][1], 0xAAAAAAAAu);
                }),
        checkAt(5, [](VuCore& u) { EXPECT_EQ(u.vf[1][0], 0xBBBBBBBBu); })}},
      {"an ACC result lands after one cycle",
       20,
       {pairAt(20, kLowerNop, upperExt(ux::MULA, X | W, 1, 2), 0x3F800000,
               [](VuCore& u) { EXPECT_EQ(u.acc[0], 0u); }),
        checkAt(21, [](VuCore& u) {
          EXPECT_EQ(u.acc[0], 0x3F800000u);
          // Lane y is outside the X | W mask and stays untouched.
          EXPECT_EQ(u.acc[1], 0u);
          EXPECT_EQ(u.acc[3], 0x3F800000u);
          EXPECT_EQ(u.accReadyCycle[0], 21u);
        })}},
      {"FSSET keeps the upper MAC but takes over the status",
       40,
       {checkAt(40, [](VuCore& u) { u.status = 0x025; }),
        pairAt(40, kFsset, kAddVf1x, 0,
               [negativeX](VuCore& u) {
                 // The order matters: FSSET has to find the upper half's flags already posted to
                 // replace their status while leaving their MAC.
                 u.postUpperFlags(X, negativeX, kVuFlagZ);  // the upper half runs first
                 u.setStatusFlag(0xFC0);
               }),
        checkAt(43, [](VuCore& u) { EXPECT_EQ(u.mac, 0u); }),
        checkAt(44, [](VuCore& u) {
          EXPECT_EQ(u.mac, 0x80u) << "S of x";
          // 0x025 | 0xFC0 is 0xFE5. Bit 1, the S that the upper half would have set, stays clear,
          // which shows that its status was dropped.
          EXPECT_EQ(u.status, 0xFE5u) << "bits 0-5 kept, 6-11 from FSSET";
        })}},
      {"FCSET overrides CLIP of the same pair",
       0,
       {pairAt(0, kFcset, kClip, 0,
               [](VuCore& u) {
                 u.pushClipFlag(0x3F);
                 // Coming second, FCSET replaces the shadow at once, whereas the visible `clip`
                 // changes four cycles later.
                 u.setClipFlag(0x123456);
                 EXPECT_EQ(u.clipShadow, 0x123456u);
               }),
        checkAt(3, [](VuCore& u) { EXPECT_EQ(u.clip, 0u); }),
        checkAt(4, [](VuCore& u) { EXPECT_EQ(u.clip, 0x123456u); })}},
      {"CLIP judgements shift before they land",
       7,
       {pairAt(7, kLowerNop, kClip, 0, [](VuCore& u) { u.pushClipFlag(0x01); }),
        pairAt(8, kLowerNop, kClip, 0,
               [](VuCore& u) {
                 // The first judgement has not reached `clip` yet, so the shift must work on the
                 // shadow: 0x01 << 6 | 0x02 is 0x42.
                 u.pushClipFlag(0x02);
                 EXPECT_EQ(u.clipShadow, 0x42u);
               }),
        checkAt(11, [](VuCore& u) { EXPECT_EQ(u.clip, 0x01u); }),
        checkAt(12, [](VuCore& u) { EXPECT_EQ(u.clip, 0x42u); })}},
      {"DIV waits for a pending Q",
       0,
       {pairAt(0, kDiv, kUpperNop, 0, [](VuCore& u) { EXPECT_EQ(u.scheduleQ(2.0f, 7, 0), 7u); }),
        pairAt(7, kDiv, kUpperNop, 0,
               [](VuCore& u) {
                 // The result queued at 0 with latency 7 lands at 7, in the same cycle that frees
                 // the second DIV to issue.
                 EXPECT_EQ(u.q, bitsOf(2.0f)) << "landed in the retirement of cycle 7";
                 u.scheduleQ(3.0f, 7, 0);
               }),
        pairAt(14, lowerExt(lx::WAITQ, 0, 0, 0), kUpperNop, 0,
               [](VuCore& u) { EXPECT_EQ(u.q, bitsOf(3.0f)); })}},
      {"WAITQ without a pending Q does not wait",
       5,
       {pairAt(5, lowerExt(lx::WAITQ, 0, 0, 0), kUpperNop)}},
      {"EFU back to back",
       0,
       {pairAt(0, kEsadd, kUpperNop, 0,
               [](VuCore& u) {
                 u.scheduleP(1.0f, 11);
                 // The EFU is free one cycle before its result lands: 0 + 11 - 1 is 10. That is
                 // why two results can be in flight at once.
                 EXPECT_EQ(u.efuBusyUntil, 10u);
               }),
        pairAt(10, kEsadd, kUpperNop, 0,
               [](VuCore& u) {
                 EXPECT_TRUE(u.pResults[0].pending) << "the first result is still in flight";
                 u.scheduleP(2.0f, 11);
                 EXPECT_TRUE(u.pResults[1].pending);
               }),
        checkAt(11, [](VuCore& u) { EXPECT_EQ(u.p, bitsOf(1.0f)); }),
        pairAt(20, kEsadd, kUpperNop, 0,
               [](VuCore& u) {
                 // The first result landed at 11, so its slot can be reused while the second, due
                 // at 21, still occupies the other.
                 EXPECT_FALSE(u.pResults[0].pending);
                 u.scheduleP(3.0f, 11);
                 EXPECT_TRUE(u.pResults[0].pending);
               }),
        checkAt(21, [](VuCore& u) { EXPECT_EQ(u.p, bitsOf(2.0f)); }),
        pairAt(31, lowerExt(lx::WAITP, 0, 0, 0), kUpperNop, 0, [](VuCore& u) {
          // WAITP waits for the landing itself, at 20 + 11 = 31, and not just for the EFU to
          // become free at 30.
          EXPECT_EQ(u.p, bitsOf(3.0f));
          EXPECT_FALSE(u.stopRequested) << "no -7 with the waiting rule";
        })}},
      {"a Q with the divide bit sets D and DS; the next clears D only",
       0,
       {pairAt(0, kDiv, kUpperNop, 0, [](VuCore& u) { u.scheduleQ(1.0f, 7, 0x20 | 0x40); }),
        checkAt(7, [](VuCore& u) { EXPECT_EQ(u.status, 0x820u); }),
        pairAt(7, kDiv, kUpperNop, 0, [](VuCore& u) { u.scheduleQ(1.0f, 7, 0x10); }),
        checkAt(14, [](VuCore& u) { EXPECT_EQ(u.status, 0xC10u) << "I and IS set, D cleared, DS kept"; })}},
      {"XGKICK waits while a transfer runs",
       0,
       {checkAt(0,
                [](VuCore& u) {
                  // Static because the unit keeps the pointer after this lambda returns; it also
                  // starts zeroed, so just the nonzero tag bytes need setting.
                  static uint8_t data[16384];
                  u.dataMemory = data;
                  u.dataMemorySize = sizeof data;
                  // Byte 0 holds the low bits of NLOOP, bit 7 of byte 1 is EOP, and 0x08 in byte 7
                  // sets the format field to 2, IMAGE.
                  data[0] = 1;     // IMAGE tag, NLOOP 1, EOP
                  data[1] = 0x80;
                  data[7] = 0x08;
                }),
        pairAt(0, lowerExt(lx::XGKICK, 0, 0, 0), kUpperNop, 0, [](VuCore& u) { u.startXgkick(0); }),
        pairAt(3, lowerExt(lx::XGKICK, 0, 0, 0), kUpperNop, 0,
               [](VuCore& u) { EXPECT_FALSE(u.xgkickRunning) << "handed over in the third step"; })}},
  };
}

TEST(VuPipelines, Scenarios) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    // A fresh recorder and unit for each scenario keep leftovers of one from affecting the next.
    vutest::Recorder host;
    auto unit = makeUnit(1);
    unit->cycle = s.startCycle;
    for (const Step& step : s.steps) {
      if (step.isIssue) {
        EXPECT_EQ(issue(*unit, step.lowerWord, step.upperWord, step.value, step.at), step.cycle);
      } else {
        unit->advanceCycles(step.cycle);
        // A target in the past leaves the counter alone, so a badly ordered scenario shows up
        // here; the test stops because later checks would look at the wrong cycle.
        ASSERT_EQ(unit->cycle, step.cycle);
        if (step.at) step.at(*unit);
      }
    }
    // Any report is a failure, since no scenario may overfill a pool. The message is evaluated
    // only on failure, when the log has a front element.
    EXPECT_TRUE(host.log.empty()) << host.log.front();
  }
}

TEST(VuPipelines, AdvanceCyclesStepsAndRetires) {
  auto unit = makeUnit(0);
  unit->cycle = 50;
  unit->advanceCycles(50);
  unit->advanceCycles(10);
  EXPECT_EQ(unit->cycle, 50u) << "a target at or below the counter does nothing";
  EXPECT_EQ(unit->reportedCycle, 0u);
  const uint32_t v[4] = {1, 2, 3, 4};
  // Due at 50 + 4 = 54, so the advance to 53 stops one cycle short of it and the advance to 60
  // passes it.
  unit->scheduleVfWrite(7, XYZW, v, 4);
  unit->advanceCycles(53);
  EXPECT_EQ(unit->reportedCycle, 53u);
  EXPECT_EQ(unit->vf[7][3], 0u);
  unit->advanceCycles(60);
  EXPECT_EQ(unit->vf[7][3], 4u);
  EXPECT_EQ(unit->vfSlotsInUse, 0u);
  EXPECT_EQ(unit->cycle, 60u);
  EXPECT_EQ(unit->reportedCycle, 60u) << "idle cycles are reported too";
}

TEST(VuPipelines, TickAtRunStartLandsOnlyWhatIsDue) {
  auto unit = makeUnit(1);
  unit->cycle = 8;
  const uint32_t v[4] = {9, 9, 9, 9};
  // Ready cycles 8 and 16 are both 0 modulo 8, so the two writes share group 0 and take its slots
  // 0 and 1.
  unit->scheduleVfWrite(3, X, v, 0);  // due now
  unit->scheduleVfWrite(4, X, v, 8);  // same group, due later
  // Lands what is due without moving the counter.
  unit->tickPipelines();
  EXPECT_EQ(unit->cycle, 8u);
  EXPECT_EQ(unit->vf[3][0], 9u);
  EXPECT_EQ(unit->vf[4][0], 0u);
  EXPECT_EQ(unit->vfSlotsInUse, 1u << 1) << "the later entry keeps its slot";
}

TEST(VuPipelines, ClearDropsInFlightResultsAndKeepsRegisters) {
  auto unit = makeUnit(1);
  unit->vf[2][0] = 0x1234;
  // Set directly, so the shadow does not follow; the push below moves the shadow further away, and
  // the clear has to reload it from here.
  unit->clip = 0xABCDEF;
  const uint32_t v[4] = {5, 5, 5, 5};
  unit->scheduleVfWrite(2, X, v, 4);
  unit->scheduleViWrite(3, 5, 1);
  unit->scheduleAccWrite(X, v);
  unit->scheduleQ(4.0f, 7, 0x20);
  unit->scheduleP(4.0f, 11);
  unit->pushClipFlag(0x3F);
  const VuDecodedPair writer = decodeVuPair(kLowerNop, kAddVf1x, 1);
  // Gives VF1.x a ready cycle in the future, so that the checks after the clear have something to
  // find removed.
  unit->markIssued(writer);
  unit->reportError(false, 0);
  unit->deferredStopD = true;
  unit->saveViBackup(3, 1);

  unit->clearPipelines();
  EXPECT_FALSE(unit->hasPendingWork());
  EXPECT_FALSE(unit->stopRequested);
  EXPECT_FALSE(unit->deferredStopD);
  EXPECT_FALSE(unit->viBackupValid);
  EXPECT_EQ(unit->clipShadow, 0xABCDEFu);
  EXPECT_EQ(unit->writeSequence, 0u);
  EXPECT_EQ(unit->efuBusyUntil, 0u);
  EXPECT_EQ(unit->vfReadyCycle[1][0], 0u);
  // This pair reads VF1.x in both halves and divides while a Q was pending, so either leftover
  // would delay it.
  EXPECT_EQ(unit->operandReadyCycle(decodeVuPair(kDiv, kReadVf1x, 1)), unit->cycle) << "nothing waits";
  // Later than every due cycle queued above, the last being P at 11.
  unit->advanceCycles(20);
  EXPECT_EQ(unit->vf[2][0], 0x1234u) << "values in flight never land";
  EXPECT_EQ(unit->vi[3], 0u);
  EXPECT_EQ(unit->acc[0], 0u);
  // Still the 1.0 from before, not the 4.0 that was in flight.
  EXPECT_EQ(unit->q, 0x3F800000u);
  EXPECT_EQ(unit->p, 0u);
  EXPECT_EQ(unit->clip, 0xABCDEFu);
  EXPECT_EQ(unit->status, 0u);
}

TEST(VuPipelines, ScalarResultsAreClamped) {
  auto unit = makeUnit(1);
  unit->scheduleQ(std::bit_cast<float>(0xFF800000u), 1, 0xFF);
  // Negative infinity becomes the largest finite magnitude with its sign kept.
  EXPECT_EQ(unit->qResult.value, 0xFF7FFFFFu);
  EXPECT_EQ(unit->qResult.statusBits, 0x30u) << "only I and D are kept";
  unit->scheduleP(std::bit_cast<float>(0x80000001u), 12);
  // A negative denormal becomes negative zero.
  EXPECT_EQ(unit->pResults[0].value, 0x80000000u);
  EXPECT_EQ(unit->efuBusyUntil, 11u);
}

// A full pool reports its code with the side of its table and drops the
// result; the unit stops.
TEST(VuPipelines, FullPoolsReportTheirCodes) {
  // `fill` queues one result more than the pool takes, and `line` is the single report expected.
  // Its instruction field shows the negative code as 32 bits, so 0xfffffff7 is -9.
  struct Case {
    const char* name;
    std::function<void(VuCore&)> fill;
    const char* line;
  };
  const uint32_t v[4] = {1, 1, 1, 1};
  const VuFieldFlags none[4] = {};
  const Case cases[] = {
      {"VF group",
       [&](VuCore& u) {
         u.scheduleVfWrite(1, X, v, 4);
         u.scheduleVfWrite(2, X, v, 4);
         // Ready cycles 4, 4 and 12 all leave 4 modulo 8, and the group has two slots.
         u.scheduleVfWrite(3, X, v, 12);  // same group: ready cycle mod 8
       },
       "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff7\n"},
      {"VI group",
       [&](VuCore& u) {
         u.scheduleViWrite(1, 1, 1);
         u.scheduleViWrite(2, 1, 5);
         // Ready cycles 1, 5 and 9 are equal modulo 4, so the third write finds its group full.
         u.scheduleViWrite(3, 1, 9);
       },
       "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff6\n"},
      {"ACC pool",
       [&](VuCore& u) {
         // Eight writes fit; the ninth is refused.
         for (int k = 0; k < 9; ++k) u.scheduleAccWrite(X, v);
       },
       "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xfffffff5\n"},
      {"upper flags",
       [&](VuCore& u) {
         for (int k = 0; k < 3; ++k) u.postUpperFlags(X, none, 0);
       },
       "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xffffffff\n"},
      {"FSSET",
       [&](VuCore& u) {
         // MAC, status and clip updates draw on one pool of two entries. The first two calls fill
         // it, and the third is reported with the code of its own kind, as in the mixed cases
         // below.
         u.postUpperFlags(X, none, 0);
         u.pushClipFlag(1);
         u.setStatusFlag(0xFC0);
       },
       "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffe\n"},
      {"CLIP",
       [&](VuCore& u) {
         u.setClipFlag(1);
         u.setClipFlag(2);
         u.pushClipFlag(3);
       },
       "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xfffffffd\n"},
      {"FCSET",
       [&](VuCore& u) {
         u.pushClipFlag(1);
         u.pushClipFlag(2);
         u.setClipFlag(3);
       },
       "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffa\n"},
      {"EFU",
       [&](VuCore& u) {
         u.scheduleP(1.0f, 11);
         u.scheduleP(2.0f, 11);
         u.scheduleP(3.0f, 11);
       },
       "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vutest::Recorder host;
    auto unit = makeUnit(1);
    // Keeps the unit's own error output out of the test log; the checks read the recorder instead.
    testing::internal::CaptureStderr();
    c.fill(*unit);
    // Ends the capture before anything can leave the loop, because a second capture cannot start
    // while one is active.
    testing::internal::GetCapturedStderr();
    // Exactly one report means the earlier results fitted and only the last was refused. It also
    // guards the access to the first entry.
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0], c.line);
    EXPECT_TRUE(unit->stopRequested);
  }
}

TEST(VuPipelines, DroppedResultsNeverLand) {
  vutest::Recorder host;
  auto unit = makeUnit(1);
  const uint32_t v[4] = {7, 7, 7, 7};
  testing::internal::CaptureStderr();
  unit->scheduleVfWrite(1, X, v, 4);
  unit->scheduleVfWrite(2, X, v, 4);
  EXPECT_FALSE(unit->scheduleVfWrite(3, X, v, 4));
  unit->scheduleP(1.0f, 11);
  unit->scheduleP(2.0f, 11);
  const uint64_t busy = unit->efuBusyUntil;
  // The latency of 30 differs on purpose: if accepted, it would move the busy time from 10 to 29.
  unit->scheduleP(3.0f, 30);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(unit->efuBusyUntil, busy) << "a refused EFU result leaves the busy time";
  // Runs past 30, so a wrongly kept third result would have landed by now.
  unit->advanceCycles(40);
  EXPECT_EQ(unit->vf[1][0], 7u);
  EXPECT_EQ(unit->vf[3][0], 0u);
  // Both accepted results are due at 11 and land in slot order, so the second value remains.
  EXPECT_EQ(unit->p, std::bit_cast<uint32_t>(2.0f));
}

TEST(VuPipelines, FlagEntriesOfOneCycleLandInSlotOrder) {
  auto unit = makeUnit(1);
  unit->cycle = 6;
  const VuFieldFlags first[4] = {kVuFlagZ, 0, 0, 0};
  const VuFieldFlags second[4] = {0, kVuFlagO, 0, 0};
  // Both entries are posted at 6 and due at 10, so the order of their slots decides which one
  // stands.
  unit->postUpperFlags(X, first, kVuFlagU);
  unit->postUpperFlags(Y, second, 0);
  unit->advanceCycles(10);
  // O of y is bit 14; the Z of x from the first entry is gone.
  EXPECT_EQ(unit->mac, 0x4000u) << "the second entry's MAC stands";
  // The current bits come from the second entry alone, O = 0x008. The sticky bits add O as 0x200
  // and the first entry's Z and U as 0x140, giving 0x348.
  EXPECT_EQ(unit->status, 0x008u | (0x008u << 6) | (0x005u << 6)) << "sticky bits gather both, products included";
}

TEST(VuPipelines, ReadyForProgram) {
  uint8_t data[16384];
  // Brings a unit to the state in which a program may start, so that each case below can spoil one
  // condition.
  auto ready = [&](VuCore& u) {
    u.dataMemory = data;
    u.dataMemorySize = sizeof data;
    u.owner = vutest::fakeOwner();
  };
  struct Case {
    const char* name;
    uint8_t unit;
    std::function<void(VuCore&)> change;
    bool expected;
  };
  const VuFieldFlags none[4] = {};
  // The first case is the control: without its true, the false results could all have some common
  // cause.
  const Case cases[] = {
      {"at rest", 1, [](VuCore&) {}, true},
      {"VU0", 0, [](VuCore&) {}, false},
      {"precompiled code off", 1, [](VuCore& u) { u.nativeEnabled = false; }, false},
      {"4 KiB data memory", 1, [](VuCore& u) { u.dataMemorySize = 4096; }, false},
      {"no data memory", 1, [](VuCore& u) { u.dataMemory = nullptr; }, false},
      {"no owner", 1, [](VuCore& u) { u.owner = nullptr; }, false},
      {"flag update in flight", 1, [&](VuCore& u) { u.postUpperFlags(X, none, 0); }, false},
      {"Q in flight", 1, [](VuCore& u) { u.scheduleQ(1.0f, 7, 0); }, false},
      {"transfer running", 1, [](VuCore& u) { u.startXgkick(0); }, false},
      {"D-bit stops on", 1, [](VuCore& u) { u.dBitEnabled = true; }, false},
      {"T-bit stops on", 1, [](VuCore& u) { u.tBitEnabled = true; }, false},
      {"branch pending", 1, [](VuCore& u) { u.branchPending = true; }, false},
      {"end pending", 1, [](VuCore& u) { u.endPending = true; }, false},
      {"stop after delay slot", 1, [](VuCore& u) { u.stopAfterDelaySlot = true; }, false},
      {"stopped", 1, [](VuCore& u) { u.stopRequested = true; }, false},
      {"deferred T stop", 1, [](VuCore& u) { u.deferredStopT = true; }, false},
  };
  for (const Case& c : cases) {
    auto unit = makeUnit(c.unit);
    ready(*unit);
    // Runs after `ready`, which would otherwise overwrite the pointers and sizes that some cases
    // clear or shrink.
    c.change(*unit);
    EXPECT_EQ(unit->readyForProgram(), c.expected) << c.name;
  }
}

}  // namespace
