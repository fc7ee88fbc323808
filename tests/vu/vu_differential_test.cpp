// Differential runs of the interpreter on random microprograms: a run must
// leave the same registers, flags, cycle count, data memory and GIF packets
// whether it runs in one budget or is cut into many small ones (each later
// run resumes mid-stall and works out its pending results afresh), and
// whether its pairs come from the decode cache of the owner's micro memory or
// are decoded one by one from a copy elsewhere, and whether the pairs run
// from their plans or from the decoded fields.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/vu/vu_programs.h"
#include "tests/vu/vu_random_programs.h"
#include "tests/vu/vu_state_diff.h"

namespace {

using namespace vuenc;

constexpr uint32_t kTotalBudget = 3000;

struct ProgramSetup {
  std::vector<uint64_t> program;
  uint32_t itop;
  uint32_t seed;
};

class ProgramRun {
 public:
  explicit ProgramRun(const ProgramSetup& s) {
    host_.attach(*mem_);
    host_.unit = unit_.get();
    mem_->loadMicrocode(1, 0, s.program);
    vurandom::Generator g(s.seed);
    g.fillRegisters(*unit_);
    g.fillData(mem_->vu1Data, 16384);
    std::memcpy(foreignMicro_.data(), mem_->vu1Micro, 16384);
  }

  // `slices` false: one run of the whole budget. Otherwise runs of 1 to 40
  // cycles until the same budget is spent or the program is no longer open.
  std::string go(bool slices, bool foreign, uint32_t sliceSeed, bool plans = true) {
    unit_->pairPlans = plans;
    const uint8_t* micro = foreign ? foreignMicro_.data() : mem_->vu1Micro;
    vurandom::Generator g(sliceSeed);
    uint32_t budget = slices ? 1 + g.below(40) : kTotalBudget;
    const uint64_t start = unit_->cycle;
    unit_->startMicroprogram(micro, 16384, mem_->vu1Data, 16384, nullptr, mem_->owner(), 0, 0, itop, budget);
    while (slices && unit_->runOpen && unit_->cycle - start < kTotalBudget) {
      const uint64_t left = kTotalBudget - (unit_->cycle - start);
      budget = 1 + g.below(40);
      if (budget > left) budget = static_cast<uint32_t>(left);
      unit_->execute(micro, 16384, mem_->vu1Data, 16384, nullptr, mem_->owner(), budget);
    }
    return vurandom::digest(*unit_, mem_->vu1Data, 16384, host_);
  }

  uint32_t itop = 0;

 private:
  vutest::Recorder host_;
  std::unique_ptr<vutest::Memories> mem_ = vutest::makeMemories();
  std::unique_ptr<VuCore> unit_ = vutest::makeUnit(1);
  std::vector<uint8_t> foreignMicro_ = std::vector<uint8_t>(16384, 0);
};

TEST(VuDifferential, SlicedAndForeignRunsMatchOneRunOnRandomPrograms) {
  unsigned longRuns = 0;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE(seed);
    vurandom::Generator g(seed * 7919u);
    ProgramSetup s;
    s.program = g.program(8 + g.below(56));
    s.itop = g.below(64);
    s.seed = seed;

    // One host at a time: each run has its own memories, unit and host.
    auto runOnce = [&](bool slices, bool foreign, bool plans) {
      ProgramRun run(s);
      run.itop = s.itop;
      return run.go(slices, foreign, seed, plans);
    };
    const std::string expected = runOnce(false, false, false);
    for (const bool plans : {false, true}) {
      SCOPED_TRACE(plans ? "plans" : "decoded fields");
      if (plans) {
        ASSERT_TRUE(runOnce(false, false, true) == expected) << "one budget";
      }
      ASSERT_TRUE(runOnce(true, false, plans) == expected) << "cut into small budgets";
      ASSERT_TRUE(runOnce(false, true, plans) == expected) << "decoded pair by pair";
    }
    uint64_t cycles = 0;
    std::memcpy(&cycles, expected.data() + sizeof(VuRegisterBlock), sizeof cycles);
    if (cycles >= 200) ++longRuns;
  }
  // The programs are not all over in a few pairs: loops and stalls run long.
  EXPECT_GT(longRuns, 100u);
}

// Two units side by side on one program, the first with every pair taking
// its own steps, the second with timed runs. Both units' memories answer as
// owners, so both bind their micro memory; each run's packets and log lines
// are told apart by when they came.
class SideBySide {
 public:
  SideBySide(const std::vector<uint64_t>& program, uint32_t fillSeed, uint32_t itop) : itop_(itop) {
    for (Side& side : sides_) {
      host_.attach(*side.mem);
      side.mem->loadMicrocode(1, 0, program);
      vurandom::Generator fill(fillSeed);
      fill.fillRegisters(*side.unit);
      fill.fillData(side.mem->vu1Data, 16384);
    }
    sides_[0].unit->timedRuns = false;
  }
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  // One run of `budget` cycles on both (the start, or a resumption); the
  // first difference between them after it, or an empty text.
  std::string step(bool start, uint32_t budget) {
    for (Side& side : sides_) {
      host_.unit = side.unit.get();
      const size_t packets = host_.packets.size();
      const size_t lines = host_.log.size();
      vutest::Memories& m = *side.mem;
      if (start) {
        side.unit->startMicroprogram(m.vu1Micro, 16384, m.vu1Data, 16384, nullptr, m.owner(), 0, 0, itop_, budget);
      } else {
        side.unit->execute(m.vu1Micro, 16384, m.vu1Data, 16384, nullptr, m.owner(), budget);
      }
      side.packets.insert(side.packets.end(), host_.packets.begin() + static_cast<std::ptrdiff_t>(packets),
                          host_.packets.end());
      side.log.insert(side.log.end(), host_.log.begin() + static_cast<std::ptrdiff_t>(lines), host_.log.end());
    }
    const std::vector<std::string> d = vudiff::differences(*sides_[0].unit, *sides_[1].unit);
    if (!d.empty()) return d.front();
    if (std::memcmp(sides_[0].mem->vu1Data, sides_[1].mem->vu1Data, 16384) != 0) return "data memory";
    if (sides_[0].log != sides_[1].log) return "log lines";
    if (sides_[0].packets.size() != sides_[1].packets.size()) return "packet count";
    for (size_t k = 0; k < sides_[0].packets.size(); ++k) {
      const vutest::Packet& x = sides_[0].packets[k];
      const vutest::Packet& y = sides_[1].packets[k];
      if (x.bytes != y.bytes || x.cycle != y.cycle) return "packet " + std::to_string(k);
    }
    return {};
  }
  const VuCore& steps() const { return *sides_[0].unit; }
  const VuCore& timed() const { return *sides_[1].unit; }
  // VF0 as a run entered without a start may find it.
  void setVf0(const uint32_t value[4]) {
    for (Side& side : sides_) std::memcpy(side.unit->vf[0], value, 16);
  }

 private:
  struct Side {
    std::unique_ptr<vutest::Memories> mem = vutest::makeMemories();
    std::unique_ptr<VuCore> unit = vutest::makeUnit(1);
    std::vector<vutest::Packet> packets;
    std::vector<std::string> log;
  };
  vutest::Recorder host_;
  Side sides_[2];
  uint32_t itop_;
};

// Timed runs against every pair's own steps on the random programs, with one
// budget or runs of 1 to 40 cycles (so that budgets end inside runs and runs
// start in the middle of stalls): after every run the whole state must be
// the same, pools, ready cycles and the scoreboard included, and the runs
// must have been taken.
TEST(VuDifferential, TimedRunsLeaveWhatThePairStepsLeave) {
  uint64_t timedPairs = 0;
  uint64_t allPairs = 0;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE(seed);
    vurandom::Generator g(seed * 7919u);
    const std::vector<uint64_t> program = g.program(8 + g.below(56));
    const uint32_t itop = g.below(64);
    for (const bool slices : {false, true}) {
      SCOPED_TRACE(slices ? "small budgets" : "one budget");
      SideBySide both(program, seed, itop);
      vurandom::Generator budgets(seed * 31u + (slices ? 1 : 0));
      uint64_t spent = 0;
      for (bool start = true; start || (both.timed().runOpen && spent < kTotalBudget); start = false) {
        uint32_t budget = slices ? 1 + budgets.below(40) : kTotalBudget;
        if (budget > kTotalBudget - spent) budget = static_cast<uint32_t>(kTotalBudget - spent);
        if (budget == 0) break;
        const uint64_t before = both.timed().cycle;
        const std::string d = both.step(start, budget);
        spent += both.timed().cycle - before;
        ASSERT_TRUE(d.empty()) << "after " << spent << " cycles: " << d;
      }
      EXPECT_EQ(both.steps().runPairs, 0u);
      timedPairs += both.timed().runPairs;
      allPairs += both.timed().fallbackPairs;
    }
  }
  // A good share of the pairs went through timed runs.
  EXPECT_GT(timedPairs * 5, allPairs) << timedPairs << " of " << allPairs;
}

// The same on programs written for what a timed run must get right, each
// cut into runs of one fixed budget for every budget from 1 to 24 cycles and
// run whole: the loops of the benchmarks (a DIV and WAITQ, CLIP with the
// clip flag read back, a branch and its delay slot), a result overtaken by a
// newer write to its lanes before it lands as the run ends, an I-bit pair in
// a loop, and the cross products, which read lanes of their first operand
// that they do not wait for.
TEST(VuDifferential, TimedRunsOnHandWrittenProgramsAtEveryBudget) {
  const std::vector<uint64_t> transform = vuprog::vertexTransform();
  const std::vector<uint64_t> overtaken = {
      vutest::pairOf(kLowerNop, upper(up::ADD, XYZW, 3, 1, 2)),        // VF3 lands four cycles on
      vuprog::nop(),
      vutest::pairOf(kLowerNop, upper(up::MUL, Y | Z | W, 3, 2, 2)),         // overtakes it on y, z and w
      vutest::pairOf(lower(lo::IADDIU, 0, 1, 1, 3), kUpperNop),
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  const uint32_t iValue = std::bit_cast<uint32_t>(1.5f);
  const std::vector<uint64_t> iLoop = {
      vutest::pairOf(lower(lo::IADDIU, 0, 1, 0, 5), kUpperNop),                  // VI1 = 5
      vutest::pairOf(iValue, upper(up::ADDi, XYZW, 4, 1, 0) | kIBit),            // loop: I = 1.5, VF4 = VF1 + I
      vutest::pairOf(lower(lo::ISUBIU, 0, 1, 1, 1), upper(up::MULi, X | Z, 5, 4, 0)),  // VI1--
      vutest::pairOf(branch(lo::IBNE, 0, 1, -3), upper(up::ADD, XYZW, 6, 5, 4)),  // back to the I-bit pair
      vutest::pairOf(kLowerNop, upper(up::MUL, XYZW, 7, 6, 6)),                 // delay slot
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  const std::vector<uint64_t> crossProduct = {
      vutest::pairOf(kLowerNop, upper(up::ADD, Y | Z, 1, 2, 3)),   // VF1.y and z land four cycles on
      vutest::pairOf(kLowerNop, upperExt(ux::OPMULA, X, 1, 4)),    // reads VF1.y and z, waiting only for x
      vutest::pairOf(kLowerNop, upper(up::OPMSUB, X, 5, 1, 4)),     // the same
      vuprog::nop(),
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  // Flag entries and Q results landing between the pairs of a run: a DIV and
  // an RSQRT whose Q the MULq beside them reads before and after it lands, a
  // CLIP, and MAC readers (which keep every flag entry in the pools), or in
  // their place integer adds (so that MAC and status land at once, while the
  // next iteration's run starts with entries of the last one still pending).
  auto dueInRuns = [](bool macReaders) {
    const uint32_t read2 = macReaders ? lower(lo::FMAND, 0, 2, 1) : lowerFn(lf::IADD, 2, 2, 1);
    const uint32_t read3 = macReaders ? lower(lo::FMOR, 0, 3, 3) : lowerFn(lf::IADD, 3, 3, 1);
    return std::vector<uint64_t>{
        vutest::pairOf(lower(lo::IADDIU, 0, 1, 0, 4), kUpperNop),                          // VI1 = 4
        vutest::pairOf(lowerExtLanes(lx::DIV, 1, 0, 2, 1), upper(up::ADD, XYZW, 3, 1, 2)),  // loop: Q = VF1.x / VF2.y
        vutest::pairOf(read2, upper(up::MULq, XYZW, 4, 1, 0)),                             // the old Q
        vutest::pairOf(kLowerNop, upperExt(ux::CLIP, XYZW, 3, 3)),
        vutest::pairOf(read3, upper(up::MUL, XYZW, 5, 3, 4)),
        vutest::pairOf(lowerExtLanes(lx::RSQRT, 1, 0, 2, 2), upper(up::MULq, X | W, 6, 2, 0)),  // waits for the DIV
        vutest::pairOf(read2, upper(up::ADDq, XYZW, 7, 5, 0)),
        vutest::pairOf(lower(lo::ISUBIU, 0, 1, 1, 1), upper(up::MULq, XYZW, 8, 7, 0)),
        vutest::pairOf(branch(lo::IBNE, 0, 1, -8), upper(up::MULq, Y | Z, 8, 7, 0)),        // back to the DIV
        vutest::pairOf(kLowerNop, upper(up::ADD, XYZW, 9, 8, 1)),                          // delay slot
        vuprog::nop(kEBit),
        vuprog::nop(),
    };
  };
  // VF0 written by either half of the pairs of a loop and read in the pair
  // before and the pairs after (it reads as (0, 0, 0, 1) from the next pair
  // on); entered without a start, the first pair also reads VF0 as it was
  // left, the second as it is put back.
  const std::vector<uint64_t> vf0Written = {
      vutest::pairOf(lower(lo::IADDIU, 0, 1, 0, 4), upper(up::ADD, XYZW, 8, 0, 0)),        // VI1 = 4, VF8 = VF0 + VF0
      vutest::pairOf(lower(lo::LQ, XYZW, 0, 0, 2), upper(up::ADD, XYZW, 3, 0, 2)),         // loop: VF0 from memory
      vutest::pairOf(lowerExt(lx::MOVE, XYZW, 4, 0), upper(up::ADD, XYZW, 0, 1, 2)),        // VF4 = VF0, VF0 = ADD
      vutest::pairOf(lowerExtLanes(lx::DIV, 0, 3, 1, 0), upper(up::MULbc + 3, XYZW, 5, 1, 0)),  // Q = VF0.w / VF1.x
      vutest::pairOf(lowerExt(lx::WAITQ, 0, 0, 0), upperExt(ux::FTOI0, XYZW, 5, 0)),        // FTOI into VF0
      vutest::pairOf(lower(lo::ISUBIU, 0, 1, 1, 1), upper(up::MULq, XYZW, 6, 0, 0)),        // VI1--, VF6 = VF0 * Q
      vutest::pairOf(branch(lo::IBNE, 0, 1, -6), upper(up::ADD, X, 0, 6, 1)),               // back to the LQ
      vutest::pairOf(lowerExt(lx::MR32, XYZW, 0, 6), upper(up::MUL, XYZW, 7, 0, 6)),        // delay slot: MR32 into VF0
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  // Q results of one run: the DIV's lands at once (the WAITQ issues as it
  // lands and no pair reads Q before), the SQRT's does not (a MULq reads the
  // DIV's Q after it) and is still on its way when the run ends.
  const std::vector<uint64_t> qNowAndLater = {
      vutest::pairOf(lower(lo::IADDIU, 0, 1, 0, 3), kUpperNop),                             // VI1 = 3
      vutest::pairOf(lowerExtLanes(lx::DIV, 1, 0, 2, 1), kUpperNop),                         // loop: Q = VF1.x / VF2.y
      vutest::pairOf(lowerExt(lx::WAITQ, 0, 0, 0), upper(up::ADD, XYZW, 3, 1, 2)),
      vutest::pairOf(lowerExtLanes(lx::SQRT, 0, 0, 3, 2), upper(up::MULq, XYZW, 4, 1, 0)),   // SQRT of VF3.z
      vutest::pairOf(lower(lo::ISUBIU, 0, 1, 1, 1), upper(up::MULq, XYZW, 5, 4, 0)),         // the DIV's Q still
      vutest::pairOf(branch(lo::IBNE, 0, 1, -5), kUpperNop),                                 // back to the DIV
      vutest::pairOf(kLowerNop, upper(up::ADDq, XYZW, 6, 5, 0)),                             // delay slot
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  // Clip flag entries of one run: the first read back before it lands, the
  // second issued while the first is on its way and read back only after
  // both have landed, the third read by its own pair's lower half alone.
  const std::vector<uint64_t> clipReadEarly = {
      vutest::pairOf(lower(lo::IADDIU, 0, 3, 0, 3), kUpperNop),                 // VI3 = 3
      vutest::pairOf(kLowerNop, upperExt(ux::CLIP, XYZW, 1, 2)),                // loop: CLIP VF1 against VF2.w
      vutest::pairOf(lower(lo::FCGET, 0, 2, 0), kUpperNop),                     // VI2 = clip, before it lands
      vutest::pairOf(kLowerNop, upperExt(ux::CLIP, XYZW, 3, 1)),
      vutest::pairOf(lower(lo::ISUBIU, 0, 3, 3, 1), kUpperNop),
      vutest::pairOf(kLowerNop, upper(up::ADD, XYZW, 5, 1, 2)),
      vuprog::nop(),
      vutest::pairOf(flag24(lo::FCAND, 0x3F), upperExt(ux::CLIP, XYZW, 2, 5)),  // VI1 = the clip flag before this CLIP
      vuprog::nop(),
      vuprog::nop(),
      vuprog::nop(),
      vutest::pairOf(branch(lo::IBNE, 0, 3, -11), kUpperNop),                   // back to the first CLIP
      vutest::pairOf(lower(lo::FCGET, 0, 4, 0), kUpperNop),                     // delay slot: VI4 = clip
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  // A branch right after the integer instruction it tests (which it sees
  // as it was before), in a run that budgets often end right after.
  const std::vector<uint64_t> branchRightAfter = {
      vutest::pairOf(lower(lo::IADDIU, 0, 1, 0, 9), kUpperNop),  // VI1 = 9
      vutest::pairOf(lower(lo::ISUBIU, 0, 1, 1, 1), kUpperNop),  // loop: VI1--
      vutest::pairOf(branch(lo::IBNE, 0, 1, -2), kUpperNop),     // back while VI1 was not 0
      vuprog::nop(),                                             // delay slot
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  // A CLIP whose entry waits in the pool (its flag is read back before it
  // lands) ahead of an ADD whose MAC and status land at once, with nothing
  // else due around them; MAC read back after the loop.
  const std::vector<uint64_t> pooledThenAtOnce = {
      vutest::pairOf(lower(lo::IADDIU, 0, 3, 0, 2), kUpperNop),      // VI3 = 2
      vutest::pairOf(kLowerNop, upperExt(ux::CLIP, XYZW, 1, 2)),     // loop
      vutest::pairOf(lower(lo::FCGET, 0, 2, 0), kUpperNop),          // VI2 = clip, before it lands
      vuprog::nop(),
      vuprog::nop(),
      vuprog::nop(),
      vutest::pairOf(kLowerNop, upper(up::ADD, XYZW, 4, 1, 2)),
      vutest::pairOf(lower(lo::ISUBIU, 0, 3, 3, 1), kUpperNop),
      vuprog::nop(),
      vuprog::nop(),
      vuprog::nop(),
      vutest::pairOf(branch(lo::IBNE, 0, 3, -11), kUpperNop),        // back to the CLIP
      vuprog::nop(),                                                 // delay slot
      vutest::pairOf(lower(lo::FMAND, 0, 5, 0), kUpperNop),          // VI5 = MAC
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> program;
    uint32_t itop;
    bool enteredWithoutStart = false;  // VF0 holding other values
  };
  const Case cases[] = {{"transform", transform, 6},          {"clip", vuprog::clipLoop(), 12},
                        {"overtaken", overtaken, 0},          {"I bit", iLoop, 0},
                        {"cross product", crossProduct, 0},   {"due in runs, MAC read", dueInRuns(true), 0},
                        {"due in runs, MAC unread", dueInRuns(false), 0},
                        {"VF0 written", vf0Written, 0},       {"VF0 written, no start", vf0Written, 0, true},
                        {"Q at once and later", qNowAndLater, 0}, {"clip read early", clipReadEarly, 0},
                        {"branch right after", branchRightAfter, 0}, {"pooled, then at once", pooledThenAtOnce, 0}};
  const uint32_t dirtyVf0[4] = {std::bit_cast<uint32_t>(3.0f), std::bit_cast<uint32_t>(-2.0f), 0x7F800000u,
                                std::bit_cast<uint32_t>(0.5f)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t budget = 1; budget <= 25; ++budget) {
      SCOPED_TRACE(budget);
      const uint32_t slice = budget == 25 ? kTotalBudget : budget;
      SideBySide both(c.program, 77, c.itop);
      if (c.enteredWithoutStart) both.setVf0(dirtyVf0);
      uint64_t spent = 0;
      for (bool start = !c.enteredWithoutStart, first = true;
           first || (both.timed().runOpen && spent < kTotalBudget); start = false, first = false) {
        const uint64_t before = both.timed().cycle;
        const std::string d = both.step(start, slice);
        spent += both.timed().cycle - before;
        ASSERT_TRUE(d.empty()) << "after " << spent << " cycles: " << d;
      }
      EXPECT_FALSE(both.timed().runOpen);
      if (slice == kTotalBudget) {
        EXPECT_GT(both.timed().runPairs, 0u);
      }
    }
  }
}

// OPMSUB with w in its mask multiplies fs.w by ft.w for its product flags,
// and waits only for ft's x, y and z: it reads ft.w as the register stands,
// before a result still on its way there lands. Here that result is 2.0 and
// the old value 1e-30, whose square underflows: Z, ZS and US, with timed
// runs or without.
TEST(VuDifferential, OpmsubReadsTheOldFtWWhileItsNewValueIsOnItsWay) {
  const std::vector<uint64_t> program = {
      vutest::pairOf(kLowerNop, upper(up::ADDbc + 3, W, 7, 0, 9)),  // VF7.w = VF0.w + VF9.w = 2, four cycles on
      vutest::pairOf(kLowerNop, upper(up::OPMSUB, W, 4, 15, 7)),    // w: +0, product VF15.w * VF7.w
      vuprog::nop(kEBit),
      vuprog::nop(),
  };
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed runs" : "pair steps");
    vutest::Recorder host;
    auto mem = vutest::makeMemories();
    auto unit = vutest::makeUnit(1);
    host.attach(*mem);
    host.unit = unit.get();
    mem->loadMicrocode(1, 0, program);
    unit->timedRuns = timed;
    unit->vf[9][3] = std::bit_cast<uint32_t>(1.0f);
    unit->vf[7][3] = std::bit_cast<uint32_t>(1e-30f);
    unit->vf[15][3] = std::bit_cast<uint32_t>(1e-30f);
    unit->status = 0;
    unit->startMicroprogram(mem->vu1Micro, 16384, mem->vu1Data, 16384, nullptr, mem->owner(), 0, 0, 0, 1000);
    EXPECT_FALSE(unit->runOpen);
    EXPECT_EQ(unit->status, 0x141u);
    EXPECT_EQ(unit->vf[7][3], std::bit_cast<uint32_t>(2.0f));
    EXPECT_EQ(unit->vf[4][3], 0u);
  }
}

// Timed runs against the pair steps on straight stretches around a cross
// product (OPMSUB or OPMULA, every destination mask) whose first or second
// operand has a result on its way from a pair zero to three pairs before it,
// with random pairs around them; both sides compared after every slice of
// 1 to 40 cycles and after one whole budget.
TEST(VuDifferential, CrossProductsAfterAWriteToTheirOperandsInTimedRuns) {
  uint64_t timedPairs = 0;
  for (uint32_t seed = 1; seed <= 384; ++seed) {
    SCOPED_TRACE(seed);
    vurandom::Generator g(seed * 6007u);
    const uint32_t dest = seed % 16;
    const bool opmula = (seed / 16) % 2 != 0;
    const bool writesFs = (seed / 32) % 2 != 0;
    const uint32_t fs = 1 + g.below(7), ft = 1 + g.below(7);
    const uint32_t cross = opmula ? upperExt(ux::OPMULA, dest, fs, ft) : upper(up::OPMSUB, dest, 1 + g.below(7), fs, ft);
    const uint32_t written = writesFs ? fs : ft;
    // The lanes the cross product reads without waiting for them: fs.y, fs.z
    // and fs.x for the result's x, y and z beyond its mask, and ft.w for
    // OPMSUB's w. The writer mostly writes those (and lanes nobody waits
    // for), so that the cross product issues before the result lands.
    const uint32_t fsRead = ((dest & X) ? Y : 0) | ((dest & Y) ? Z : 0) | ((dest & Z) ? X : 0);
    const uint32_t unwaited = writesFs ? fsRead & ~dest : (opmula ? 0 : dest & W);
    const uint32_t waited = writesFs ? dest : XYZ;
    uint32_t mask = g.mask();
    if (unwaited != 0 && g.chance(75)) mask = unwaited | (g.below(16) & ~waited);
    if (mask == 0) mask = XYZW;
    const uint32_t writer = upper(g.chance(50) ? up::ADD : up::MUL, mask, written, 1 + g.below(7), 1 + g.below(7));
    // Random upper halves beside straight lower ones (no branch, no end).
    auto filler = [&] {
      const uint32_t low = g.chance(60) ? kLowerNop
                                        : g.chance(50) ? lower(lo::IADDIU, 0, 1 + g.below(5), g.below(6), g.below(8))
                                                       : lowerExt(lx::MOVE, g.mask(), 1 + g.below(7), 1 + g.below(7));
      return vutest::pairOf(low, g.upperWord());
    };
    std::vector<uint64_t> program;
    for (uint32_t k = g.below(4); k > 0; --k) program.push_back(filler());
    program.push_back(vutest::pairOf(kLowerNop, writer));
    for (uint32_t k = g.below(4); k > 0; --k) program.push_back(g.chance(50) ? vuprog::nop() : filler());
    program.push_back(vutest::pairOf(kLowerNop, cross));
    for (uint32_t k = g.below(4); k > 0; --k) program.push_back(filler());
    program.push_back(vuprog::nop(kEBit));
    program.push_back(vuprog::nop());
    for (const bool slices : {false, true}) {
      SCOPED_TRACE(slices ? "small budgets" : "one budget");
      SideBySide both(program, seed, 0);
      vurandom::Generator budgets(seed * 13u + (slices ? 1 : 0));
      uint64_t spent = 0;
      for (bool start = true; start || (both.timed().runOpen && spent < kTotalBudget); start = false) {
        const uint32_t budget = slices ? 1 + budgets.below(40) : kTotalBudget;
        const uint64_t before = both.timed().cycle;
        const std::string d = both.step(start, budget);
        spent += both.timed().cycle - before;
        ASSERT_TRUE(d.empty()) << "after " << spent << " cycles: " << d;
      }
      EXPECT_FALSE(both.timed().runOpen);
      timedPairs += both.timed().runPairs;
    }
  }
  EXPECT_GT(timedPairs, 384u);
}

// A pair in the middle of a loop's timed run rewritten between two runs of
// the loop (the microprogram left open on its budget): from the next pass on
// the run from the loop's head must be worked out afresh and run the
// rewritten pair, with its own timing (it now waits on the pair before it)
// and destination, as the pair steps run it.
TEST(VuDifferential, MicrocodeWrittenUnderATimedRunRunsAsWritten) {
  constexpr uint32_t kIterations = 40;
  const uint64_t rewritten = vutest::pairOf(kLowerNop, upper(up::MULbc + 3, XYZW, 7, 4, 4));  // VF7 = VF4 * VF4.w
  const std::vector<uint64_t> program = {
      vutest::pairOf(lower(lo::IADDIU, 0, 3, 0, kIterations), kUpperNop),       // 0x00 VI3 = count
      vutest::pairOf(kLowerNop, upper(up::ADDbc, XYZW, 4, 1, 2)),               // 0x08 loop: VF4 = VF1 + VF2.x
      vutest::pairOf(lower(lo::IADDIU, 0, 5, 5, 1), upper(up::MUL, XYZW, 5, 2, 3)),  // 0x10 VI5++
      vutest::pairOf(kLowerNop, upper(up::ADD, XYZW, 6, 3, 3)),                 // 0x18 rewritten later
      vutest::pairOf(lower(lo::ISUBIU, 0, 3, 3, 1), upper(up::SUB, XYZW, 8, 1, 3)),  // 0x20
      vuprog::nop(),                                                            // 0x28
      vutest::pairOf(branch(lo::IBNE, 0, 3, -6), kUpperNop),                    // 0x30 back to 0x08
      vuprog::nop(),                                                            // 0x38 delay slot
      vuprog::nop(kEBit),                                                       // 0x40
      vuprog::nop(),                                                            // 0x48
  };
  vutest::Recorder host;
  std::unique_ptr<vutest::Memories> mems[2] = {vutest::makeMemories(), vutest::makeMemories()};
  std::unique_ptr<VuCore> units[2] = {vutest::makeUnit(1), vutest::makeUnit(1)};
  uint64_t timedAfterWrite = 0;
  for (unsigned side = 0; side < 2; ++side) {
    vutest::Memories& mem = *mems[side];
    VuCore& unit = *units[side];
    host.attach(mem);
    mem.loadMicrocode(1, 0, program);
    for (unsigned r = 1; r < 8; ++r) {
      for (unsigned f = 0; f < 4; ++f) unit.vf[r][f] = std::bit_cast<uint32_t>(0.25f * static_cast<float>(r + f));
    }
    unit.timedRuns = side == 1;
    // About a third of the passes, then the write, then the rest.
    unit.startMicroprogram(mem.vu1Micro, 16384, mem.vu1Data, 16384, nullptr, mem.owner(), 0, 0, 0, 100);
    ASSERT_TRUE(unit.runOpen);
    const uint64_t timedBefore = unit.runPairs;
    mem.loadMicrocode(1, 0x18, {rewritten});
    EXPECT_TRUE(unit.finishMicroprogram(mem.vu1Micro, 16384, mem.vu1Data, 16384, nullptr, mem.owner(), 100, 100000));
    if (side == 1) timedAfterWrite = unit.runPairs - timedBefore;
    EXPECT_EQ(unit.vi[5], kIterations);
    EXPECT_NE(unit.vf[7][0], 0u);  // the rewritten pair's destination
  }
  const std::vector<std::string> d = vudiff::differences(*units[0], *units[1]);
  EXPECT_TRUE(d.empty()) << d.front();
  EXPECT_EQ(std::memcmp(units[0]->vf, units[1]->vf, sizeof units[0]->vf), 0);
  EXPECT_GT(units[1]->runPairs, 0u);
  EXPECT_GT(timedAfterWrite, 8u * 10);  // the loop went on in timed runs after the write
  EXPECT_EQ(units[0]->runPairs, 0u);
}

// The handler a plan runs a lower word with does what the lower executor
// does with it: the same registers, branch state, Q result, data memory and
// log lines, for words of every family on random registers (a VI value
// saved by the previous pair included, which a branch must see).
TEST(VuDifferential, LowerHandlersDoWhatTheExecutorDoes) {
  for (uint32_t seed = 1; seed <= 4000; ++seed) {
    SCOPED_TRACE(seed);
    vurandom::Generator g(seed * 104729u);
    const uint32_t count = 64;
    const uint32_t at = g.below(count);
    const uint32_t word = g.lowerWord(at, count);
    const VuLowerHandler handler = vuLowerHandler(word);
    ASSERT_NE(handler, nullptr);
    const uint32_t dataSeed = g.below(1u << 30);
    const uint32_t backupReg = g.below(16);
    const bool backup = g.chance(30);
    auto runOnce = [&](bool throughHandler) {
      vutest::Recorder host;
      std::unique_ptr<vutest::Memories> mem = vutest::makeMemories();
      std::unique_ptr<VuCore> unit = vutest::makeUnit(1);
      host.attach(*mem);
      host.unit = unit.get();
      vurandom::Generator fill(dataSeed);
      fill.fillRegisters(*unit);
      fill.fillData(mem->vu1Data, 16384);
      unit->pc = at * 8;
      if (backup) unit->saveViBackup(static_cast<uint8_t>(backupReg), fill.below(1u << 16));
      unit->dataMemory = mem->vu1Data;
      unit->dataMemorySize = 16384;
      unit->owner = mem->owner();
      unit->currentUpperWord = kUpperNop;
      if (throughHandler) {
        handler(*unit, word);
      } else {
        unit->executeLower(word, mem->vu1Data, 16384, nullptr, mem->owner(), kUpperNop);
      }
      std::string out = vurandom::digest(*unit, mem->vu1Data, 16384, host);
      const VuScalarResult& q = unit->qResult;
      out.append(reinterpret_cast<const char*>(&q.readyCycle), sizeof q.readyCycle);
      out.append(reinterpret_cast<const char*>(&q.value), sizeof q.value);
      out.append(reinterpret_cast<const char*>(&q.statusBits), sizeof q.statusBits);
      out.push_back(q.pending ? 1 : 0);
      return out;
    };
    ASSERT_TRUE(runOnce(true) == runOnce(false)) << std::hex << word;
  }
}

// A micro-memory write in the middle of a loop, made at the hand-over of an
// XGKICK packet (inside the run): the rewritten pair must run as written from
// the next time it comes round, with its timing and its destination too.
TEST(VuDifferential, MicrocodeWrittenInsideALoopRunsAsWritten) {
  constexpr uint32_t kIterations = 20;
  constexpr uint32_t kPayload = 30;  // qwords after the tag: the hand-over comes some iterations in
  const uint64_t counted = vutest::pairOf(lower(lo::IADDIU, 0, 5, 5, 1), upper(up::ADDbc, XYZW, 1, 1, 2));
  const uint64_t rewritten = vutest::pairOf(lower(lo::IADDIU, 0, 5, 5, 100), upper(up::MULbc + 1, XYZW, 6, 1, 2));
  const std::vector<uint64_t> program = {
      vutest::pairOf(lower(lo::IADDIU, 0, 3, 0, kIterations), kUpperNop),  // 0x00 VI3 = count
      vutest::pairOf(lower(lo::IADDIU, 0, 4, 0, 0), kUpperNop),            // 0x08 VI4 = the packet
      vutest::pairOf(lowerExt(lx::XGKICK, 0, 0, 4), kUpperNop),           // 0x10
      counted,                                                             // 0x18 loop
      vutest::pairOf(lower(lo::ISUBIU, 0, 3, 3, 1), kUpperNop),            // 0x20
      vuprog::nop(),                                                       // 0x28
      vutest::pairOf(branch(lo::IBNE, 0, 3, -4), kUpperNop),               // 0x30 back to 0x18
      vuprog::nop(),                                                       // 0x38
      vuprog::nop(kEBit),                                                  // 0x40
      vuprog::nop(),                                                       // 0x48
  };

  std::string digests[2];
  for (const bool plans : {false, true}) {
    SCOPED_TRACE(plans ? "plans" : "decoded fields");
    vutest::Recorder host;
    auto mem = vutest::makeMemories();
    auto unit = vutest::makeUnit(1);
    host.attach(*mem);
    host.unit = unit.get();
    mem->loadMicrocode(1, 0, program);
    const uint32_t tag[4] = {kPayload | 1u << 15, 1u << 28, 0x1, 0};  // PACKED, EOP, one register
    mem->putQword(1, 0, tag);
    for (unsigned r = 1; r < 8; ++r) {
      for (unsigned f = 0; f < 4; ++f) unit->vf[r][f] = std::bit_cast<uint32_t>(0.5f + static_cast<float>(r + f));
    }
    uint64_t writeCycle = 0;
    host.onPacket = [&](const void*) {
      mem->loadMicrocode(1, 0x18, {rewritten});
      writeCycle = unit->cycle;
    };
    unit->pairPlans = plans;
    unit->startMicroprogram(mem->vu1Micro, 16384, mem->vu1Data, 16384, nullptr, mem->owner(), 0, 0, 0, 100000);

    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_FALSE(unit->runOpen);
    // k passes ran the first form (+1), the others the rewritten one (+100).
    const uint32_t total = unit->vi[5];
    ASSERT_EQ((100 * kIterations - total) % 99, 0u) << total;
    const uint32_t firstForm = (100 * kIterations - total) / 99;
    EXPECT_GE(firstForm, 2u);
    EXPECT_LT(firstForm, kIterations - 2);
    EXPECT_GT(writeCycle, 0u);
    EXPECT_NE(unit->vf[6][0], 0u);  // the rewritten upper half's destination
    digests[plans ? 1 : 0] = vurandom::digest(*unit, mem->vu1Data, 16384, host);
  }
  EXPECT_TRUE(digests[0] == digests[1]);
}

}  // namespace
