/*
 * Exercises callGuest, the way a native body calls a guest function. A test puts a small callee in
 * the function table, calls it by address with a kind, and checks the result together with pc, the
 * unwinding flag and the cycles charged. The scheduler of the rig plays back the queued answers
 * and notes the charges. Counters, guest thread state and the stop flag are shared, so rounds that
 * depend on them reset them first.
 */
#include <gtest/gtest.h>

#include "tests/native/native_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kCallee = 0x210000;
constexpr uint32_t kCalleeResume = 0x210020;  // the callee's checkpoint
constexpr uint32_t kBodyReturn = 0x200040;    // ra: the body's return point
constexpr uint32_t kSp = 0x1F0000;

int calleeRuns = 0;
// Returns to its caller.
void calleeReturns(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++calleeRuns;
  ctx->pc = gpr32(ctx, 31);
}
// Returns without setting pc.
void calleeLeavesPcAlone(uint8_t*, R5900Context*, PS2Runtime*) { ++calleeRuns; }
// Leaves at its checkpoint through checkYield (the epoch moves).
void calleeYields(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++calleeRuns;
  // The moved count is what sets this apart from calleeTailLeaves, which leaves the same pc and
  // flag. Under kind 0 callGuest returns false here, but resumes the callee there.
  ++schedulerYieldCount;
  guestThreadState.unwinding = true;
  ctx->pc = kCalleeResume;
}
// Leaves by a tail jump that sets pc and the unwinding flag (no yield).
void calleeTailLeaves(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++calleeRuns;
  guestThreadState.unwinding = true;
  ctx->pc = kCalleeResume;
}
int resumes = 0;
void calleeResumed(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++resumes;
  ctx->pc = gpr32(ctx, 31);
}

class CallGuestTest : public NativeCallTest {
 public:
  void SetUp() override {
    NativeCallTest::SetUp();
    calleeRuns = 0;
    resumes = 0;
    put(kCalleeResume, &calleeResumed);
    setGpr64(ctx, 31, kBodyReturn);
    setGpr64(ctx, 29, kSp);
    ctx->pc = 0x200000;
  }
  void TearDown() override {
    runtime->stopRequested = false;
    NativeCallTest::TearDown();
  }
};

// A plain return costs one charge of 8 under kind 0, none under kind 1 and two under kind 2. A
// tail leave that gets resumed adds one charge of 8 under kind 1 and two under kind 0.
TEST_F(CallGuestTest, KindsZeroToTwoCallAndChargeAsThePartsOfTheCallSay) {
  struct Case {
    const char* name;
    GuestFunction callee;
    uint32_t kind;
    bool result;
    uint32_t pc;
    bool yieldRequested;
    int resumed;
    std::vector<uint32_t> charges;
  };
  const Case cases[] = {
      {"plain return", &calleeReturns, 0, true, kBodyReturn, false, 0, {8}},
      {"pc left alone", &calleeLeavesPcAlone, 0, true, kBodyReturn, false, 0, {8}},
      {"kind 0, yield inside", &calleeYields, 0, false, kCalleeResume, false, 0, {8}},
      {"kind 0, tail leave", &calleeTailLeaves, 0, true, kBodyReturn, true, 1, {8, 8, 8}},
      {"kind 1, tail leave", &calleeTailLeaves, 1, true, kBodyReturn, true, 1, {8}},
      {"kind 1, yield inside", &calleeYields, 1, false, kCalleeResume, false, 0, {}},
      {"kind 1, plain return", &calleeReturns, 1, true, kBodyReturn, false, 0, {}},
      {"kind 2, plain return", &calleeReturns, 2, true, kBodyReturn, true, 0, {8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(kCallee, c.callee);
    scheduler->charges.clear();
    call.yieldRequested = false;
    guestThreadState.unwinding = false;
    resumes = 0;
    // Without this reset the "pc left alone" row would start with the kBodyReturn of the row
    // before it and pass even if callGuest never set pc.
    ctx->pc = 0x200000;
    EXPECT_EQ(call.callGuest(&call, kCallee, c.kind), c.result);
    EXPECT_EQ(ctx->pc, c.pc);
    EXPECT_EQ(call.yieldRequested, c.yieldRequested);
    EXPECT_EQ(resumes, c.resumed);
    EXPECT_EQ(scheduler->charges, c.charges);
  }
}

TEST_F(CallGuestTest, LeavesBeforeTheCalleeWhenTheChargeSaysSo) {
  put(kCallee, &calleeReturns);
  scheduler->answers = {true};
  EXPECT_FALSE(call.callGuest(&call, kCallee, 0));
  EXPECT_EQ(ctx->pc, kCallee);  // the scheduler starts the callee later
  EXPECT_EQ(calleeRuns, 0);
  // Kind 2: the checkpoint after the charge says leave.
  scheduler->answers = {false, true};
  // The answers are used in order: the charge takes false and goes on, the checkpoint takes true
  // and leaves.
  EXPECT_FALSE(call.callGuest(&call, kCallee, 2));
  EXPECT_EQ(ctx->pc, kCallee);
  EXPECT_TRUE(call.yieldRequested);
  EXPECT_EQ(calleeRuns, 0);
}

TEST_F(CallGuestTest, KindThreeIsACheckpointThatLeavesPcAlone) {
  struct Case {
    bool pendingWork;
    bool chargeLeaves;
    bool result;
  };
  // Pending work makes it leave even when the charge answers false. This test puts no function at
  // kCallee, as kind 3 makes no call.
  for (const Case c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}}) {
    scheduler->pendingWork = c.pendingWork;
    scheduler->answers = {c.chargeLeaves};
    guestThreadState.unwinding = false;
    ctx->pc = 0x200000;
    EXPECT_EQ(call.callGuest(&call, kCallee, 3), c.result);
    EXPECT_EQ(ctx->pc, 0x200000u);
    EXPECT_EQ(guestThreadState.unwinding, c.result);
  }
}

TEST_F(CallGuestTest, AnAddressWithoutAFunctionUnwinds) {
  // The first address is aligned but has no function, the second is no multiple of 4, and the
  // third lies far above main memory.
  for (uint32_t address : {0x210100u, 0x210002u, 0x50000000u}) {
    guestThreadState.unwinding = false;
    EXPECT_FALSE(call.callGuest(&call, address, 1)) << std::hex << address;
    EXPECT_TRUE(guestThreadState.unwinding);
    EXPECT_EQ(ctx->pc, address);
  }
}

TEST_F(CallGuestTest, TheResumeLoopStopsForTheStopFlagAndForSchedulerWork) {
  put(kCallee, &calleeTailLeaves);
  runtime->stopRequested = true;
  EXPECT_FALSE(call.callGuest(&call, kCallee, 1));
  EXPECT_TRUE(guestThreadState.unwinding);
  EXPECT_EQ(resumes, 0);
  // The flag must be down again, or the second half would leave because of it and prove nothing
  // about pending work.
  runtime->stopRequested = false;
  scheduler->pendingWork = true;
  EXPECT_FALSE(call.callGuest(&call, kCallee, 1));
  EXPECT_TRUE(guestThreadState.unwinding);
  EXPECT_EQ(ctx->pc, kCalleeResume);
  EXPECT_EQ(resumes, 0);
}

TEST_F(CallGuestTest, ADryRunCountsLeavesInItsBudget) {
  put(kCallee, &calleeTailLeaves);
  NativeCycleBudget budget;
  budget.limit = 8;
  budget.unlimited = 1;  // the limit applies between entries only
  nativeCycleBudget = &budget;
  context.budget = &budget;
  EXPECT_FALSE(call.callGuest(&call, kCallee, 0));  // 8 cycles reach the limit; the loop leaves
  // The global must not keep pointing at a local that ends with this test.
  nativeCycleBudget = nullptr;
  EXPECT_EQ(budget.consumed, 8u);
  EXPECT_EQ(budget.yields, 1u);
  EXPECT_EQ(resumes, 0);
  EXPECT_TRUE(scheduler->charges.empty());
}

}  // namespace
}  // namespace zant::test
