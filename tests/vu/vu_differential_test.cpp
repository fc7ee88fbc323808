// Differential runs of the interpreter on random microprograms: a run must
// leave the same registers, flags, cycle count, data memory and GIF packets
// whether it runs in one budget or is cut into many small ones (each later
// run resumes mid-stall and works out its pending results afresh), and
// whether its pairs come from the decode cache of the owner's micro memory or
// are decoded one by one from a copy elsewhere.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/vu/vu_random_programs.h"

namespace {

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
  std::string go(bool slices, bool foreign, uint32_t sliceSeed) {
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
    auto runOnce = [&](bool slices, bool foreign) {
      ProgramRun run(s);
      run.itop = s.itop;
      return run.go(slices, foreign, seed);
    };
    const std::string expected = runOnce(false, false);
    ASSERT_TRUE(runOnce(true, false) == expected) << "cut into small budgets";
    ASSERT_TRUE(runOnce(false, true) == expected) << "decoded pair by pair";
    uint64_t cycles = 0;
    std::memcpy(&cycles, expected.data() + sizeof(VuRegisterBlock), sizeof cycles);
    if (cycles >= 200) ++longRuns;
  }
  // The programs are not all over in a few pairs: loops and stalls run long.
  EXPECT_GT(longRuns, 100u);
}

}  // namespace
