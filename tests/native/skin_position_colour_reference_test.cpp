// Skin: position, colour (guest 0x1af040) against its reference, the
// routine written in guest assembly from its steps and translated: its DMA
// register writes go through the DMA controller and VIF0, its VCALLMS runs
// our own program of the routine's steps on the VU0 interpreter. Random
// parts in batches of 48 and 49 and of one vertex, in the full and the
// short form; the charges; leaving at checkpoints A and B and the rest
// finished by the reference; check mode.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "guest/skin_position_colour_reference/guest_code.h"
#include "native/machine_state.h"
#include "native/native_bodies.h"
#include "runtime/ps2_runtime.h"
#include "tests/native/skin_colour_rig.h"
#include "vu/vu_calls.h"

namespace zant::test {
namespace {

using namespace native;
using namespace skin_colour;

constexpr uint32_t kRoutine = 0x1af040;

// All a call can change: main memory, the context and the scratchpad, VU0's
// memories, VIF0's block and the I/O registers.
struct SkinEnd {
  GuestEnd guest;
  MachineState machine;
};

class SkinColourReferenceTest : public SkinColourRig {
 public:
  void SetUp() override {
    SkinColourRig::SetUp();
    zt_skin_position_colour_reference::installFunctionTable();
  }
  void TearDown() override {
    for (uint32_t i = 0; i < zt_skin_position_colour_reference::kFunctionCount; ++i)
      for (uint32_t pc = zt_skin_position_colour_reference::kFunctions[i].entry;
           pc < zt_skin_position_colour_reference::kFunctions[i].end; pc += 4)
        PS2Runtime::setFunction(pc, nullptr);
    SkinColourRig::TearDown();
  }

  void take(SkinEnd& end) {
    capture(end.guest);
    end.machine.capture(*ctx, runtime->memory);
  }
  void give(const SkinEnd& end) {
    restore(end.guest);
    end.machine.restore(*ctx, runtime->memory);
  }
  static std::string differ(const SkinEnd& body, const SkinEnd& reference) {
    std::string out = differences(body.guest, reference.guest);
    const std::string machine = compareStates(body.machine, reference.machine, reference.machine, Footprint{});
    return machine.empty() ? out : out + machine;
  }

  // The body and then the reference from the state now; their ends' differences
  // and of their charges ("" when equal). `bodyEnd` keeps the body's end.
  std::string againstReference(SkinEnd* bodyEnd = nullptr) {
    SkinEnd start, mine, theirs;
    take(start);
    if (!runBody(&nativeSkinPositionColour)) return "the body declined: " + declined;
    take(mine);
    const std::vector<uint32_t> charges = scheduler->charges;
    give(start);
    scheduler->charges.clear();
    ctx->pc = kRoutine;
    runReference(kRoutine);
    take(theirs);
    std::string out = differ(mine, theirs);
    if (charges != scheduler->charges) out += "\n  the cycle charges differ";
    if (bodyEnd != nullptr) *bodyEnd = mine;
    return out;
  }
};

TEST_F(SkinColourReferenceTest, RunsOnTheInterpreter) {
  ASSERT_EQ(ps2_runtime::vu0MicroprogramStart.load(), &vuInterpretStart);
}

TEST_F(SkinColourReferenceTest, PartsEndAsTheReference) {
  struct Case {
    std::vector<uint32_t> counts;
    bool full;
    uint32_t charges;
  };
  const Case cases[] = {
      {{48}, true, 0},  {{48}, false, 0}, {{49}, true, 1},     {{49}, false, 1},     {{1}, true, 0},
      {{20}, false, 0}, {{100}, true, 2}, {{49, 3}, false, 2}, {{1, 48, 9}, true, 2}, {{97, 1}, false, 3},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.counts.size() << " groups, first " << c.counts[0]
                                      << (c.full ? " full" : " short"));
    for (int trial = 0; trial < 3; ++trial) {
      randomParts(c.counts, seed++);
      ctx->vu0_status = c.full ? 0x0C0 : 0x1C0;
      SkinEnd mine;
      EXPECT_EQ(againstReference(&mine), "") << "seed " << seed - 1;
      EXPECT_EQ(scheduler->charges.size(), c.charges);
      EXPECT_EQ(mine.guest.ctx.pc, kRa);
    }
  }
}

TEST_F(SkinColourReferenceTest, LeavingAtEachCheckpointAndTheReferenceFinishes) {
  // Groups of 100 and 3: batches of 48, 48 and 4 (two charges before
  // checkpoint A), the group's end (a charge before checkpoint B), then the
  // second group's one batch and the finish.
  struct Case {
    uint32_t charge;
    uint32_t pc, branch;
  };
  const Case cases[] = {{1, 0x1af278, 0x1af4b8}, {2, 0x1af278, 0x1af4b8}, {3, 0x1af144, 0x1af4ec}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charge);
    randomParts({100, 3}, 700 + c.charge);
    std::deque<bool> answers(c.charge - 1, false);
    answers.push_back(true);
    SkinEnd start, whole, left, referenceLeft, finished;
    take(start);
    ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
    take(whole);
    give(start);
    scheduler->answers = answers;
    ASSERT_TRUE(runBody(&nativeSkinPositionColour));
    EXPECT_EQ(ctx->pc, c.pc);
    EXPECT_EQ(ctx->branch_pc, c.branch);
    take(left);
    give(start);
    scheduler->answers = answers;
    guestThreadState.unwinding = false;
    runReference(kRoutine);
    take(referenceLeft);
    EXPECT_EQ(differ(left, referenceLeft), "");
    give(left);
    guestThreadState.unwinding = false;
    scheduler->answers.clear();
    resumeReference(kRa, kSp);
    take(finished);
    EXPECT_EQ(differences(finished.guest, whole.guest), "");
    EXPECT_EQ(compareStates(finished.machine, whole.machine, whole.machine, Footprint{}), "");
  }
}

TEST_F(SkinColourReferenceTest, PassesCheckModeWithItsLeaveTests) {
  for (const std::vector<uint32_t>& counts : {std::vector<uint32_t>{49, 3}, std::vector<uint32_t>{30}}) {
    SCOPED_TRACE(counts[0]);
    randomParts(counts, 90 + counts[0]);
    const Checked c = throughCheckMode(kRoutine, &nativeSkinPositionColour, &footprintSkinPositionColour);
    EXPECT_EQ(c.printed, "");
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    // One group of 48 or fewer charges nothing and offers nothing to leave at.
    EXPECT_EQ(c.slot.leaveTests, counts.size() > 1 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zant::test
