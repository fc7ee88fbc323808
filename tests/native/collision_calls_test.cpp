// The collision bodies' two guest calls, the walk and the matrix routine:
// done in place they end as the translated guest functions do, and when
// their checks fail the guest function runs through the call's callGuest.

#include <gtest/gtest.h>

#include <bit>

#include "guest/collision_calls_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/collision_calls.h"
#include "native/matrix_times_vector.h"
#include "native/tree_walk.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kCount = kGp - 5708;
constexpr uint32_t kQuery = 0x200000;
constexpr uint32_t kRoot = 0x210000;
constexpr uint32_t kChild = 0x210100;
constexpr uint32_t kWalkReturn = 0x1d7b30 + 628;  // the segment query's return point
constexpr uint32_t kMatrixReturn = 0x1d7b30 + 476;
constexpr uint32_t kResult = 0x220000;
constexpr uint32_t kMatrix = 0x220100;
constexpr uint32_t kVector = 0x220200;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

class CollisionCallTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_collision_calls_reference::installFunctionTable();
    treeWalkDepth = 0;
  }
  void TearDown() override {
    treeWalkDepth = 0;
    BodyTest::TearDown();
  }
  // A root hit with 2 triangles and one child hit with 1; the segment from
  // (0, 0, 0) to (10, 0, 0).
  void walkCall() {
    const uint32_t root[] = {bits(1), 0, 0, bits(3), 2, 0x400000, 1, kChild};
    const uint32_t child[] = {bits(2), bits(0.5f), 0, bits(1), 1, 0x401000, 0};
    for (uint32_t i = 0; i < 8; ++i) putWord(kRoot + 4 * i, root[i]);
    for (uint32_t i = 0; i < 7; ++i) putWord(kChild + 4 * i, child[i]);
    for (uint32_t i = 0; i < 48; i += 4) putWord(kQuery + i, 0);
    putWord(kQuery + 32, bits(10));
    putWord(kCount, 3);
    setGpr(4, kRoot);
    setGpr(5, kQuery);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kWalkReturn);
    ctx->branch_pc = 0x1d7b30 + 620;
  }
  void matrixCall() {
    static const float kRows[16] = {1, 2, 3, 4, 0.5f, -1, 0, 2, 0, 0, 1, 0, 10, 20, 30, 1};
    static const float kVec[4] = {1, -2, 0.25f, 1};
    for (int i = 0; i < 16; ++i) putWord(kMatrix + 4 * i, bits(kRows[i]));
    for (int i = 0; i < 4; ++i) putWord(kVector + 4 * i, bits(kVec[i]));
    setGpr(4, kResult);
    setGpr(5, kMatrix);
    setGpr(6, kVector);
    setGpr(29, kSp);
    setGpr(31, kMatrixReturn);
    ctx->cop0_status |= R5900Context::kStatusEie;
  }
  // The step, then the guest function at `entry` from the same start; the
  // differences of the two ends.
  template <typename Step>
  std::string againstGuest(Step step, uint32_t entry, bool expected = true) {
    GuestEnd start, mine, theirs;
    capture(start);
    scheduler->charges.clear();
    const bool returned = step();
    stepCharges = scheduler->charges;
    capture(mine);
    restore(start);
    runReference(entry);
    capture(theirs);
    std::string out = differences(mine, theirs);
    if (returned != expected) out += "\n  the step's answer";
    return out;
  }
  std::vector<uint32_t> stepCharges;
};

TEST_F(CollisionCallTest, TheWalkInPlaceEndsAsTheGuestWalk) {
  walkCall();
  EXPECT_EQ(againstGuest([&] { return callTreeWalk(kSegmentWalk, &segmentNodeTest, kWalkReturn, ctx, call); },
                         kSegmentWalk.walk),
            "");
  EXPECT_EQ(ctx->pc, kWalkReturn);
  EXPECT_EQ(readAt<uint32_t>(NativeCall::guestPointer(call, kCount, 4)), 6u);
  // The call's 8 cycles, the triangle loop's 32, the check after the child
  // returned and the one after the walk in which a nested level returned.
  EXPECT_EQ(stepCharges, (std::vector<uint32_t>{8, 32, 8, 8}));
  EXPECT_FALSE(call.yieldRequested) << "a walk that ran to its end returns to the body";
}

TEST_F(CollisionCallTest, AWalkThatFailsItsChecksRunsTheGuestWalk) {
  walkCall();
  treeWalkDepth = 8;
  slot = NativeSlot{};
  EXPECT_EQ(againstGuest([&] { return callTreeWalk(kSegmentWalk, &segmentNodeTest, kWalkReturn, ctx, call); },
                         kSegmentWalk.walk),
            "");
  EXPECT_EQ(slot.declineReasons[0].text, nullptr) << "not declined";
  EXPECT_EQ(stepCharges.front(), 8u);
  EXPECT_EQ(readAt<uint32_t>(NativeCall::guestPointer(call, kCount, 4)), 6u);
}

TEST_F(CollisionCallTest, TheWalkStopsTheBodyWhereItLeaves) {
  // The call's charge says leave: pc at W with the call set up.
  walkCall();
  GuestEnd start;
  capture(start);
  scheduler->answers.push_back(true);
  EXPECT_FALSE(callTreeWalk(kSegmentWalk, &segmentNodeTest, kWalkReturn, ctx, call));
  EXPECT_EQ(ctx->pc, kSegmentWalk.walk);
  EXPECT_EQ(gpr(31), kWalkReturn);
  EXPECT_EQ(gpr(29), kSp);
  // The return check after the child says leave: pc at the child's return point.
  restore(start);
  scheduler->answers.assign({false, false, true});
  EXPECT_FALSE(callTreeWalk(kSegmentWalk, &segmentNodeTest, kWalkReturn, ctx, call));
  EXPECT_EQ(ctx->pc, kSegmentWalk.walk + kSegmentWalk.commonPart + 124);
  // Without guest calls a walk that fails its checks leaves at W.
  restore(start);
  scheduler->answers.clear();
  treeWalkDepth = 8;
  call.callGuest = nullptr;
  EXPECT_FALSE(callTreeWalk(kSegmentWalk, &segmentNodeTest, kWalkReturn, ctx, call));
  EXPECT_EQ(ctx->pc, kSegmentWalk.walk);
}

TEST_F(CollisionCallTest, TheMatrixRoutineInPlaceOrThroughTheGuest) {
  struct Case {
    const char* what;
    bool interruptsOn;
    uint32_t result;
  };
  const Case cases[] = {
      {"in place", true, kResult},
      {"interrupts off: the guest routine", false, kResult},
      {"a result not 16-aligned: the guest routine", true, kResult + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    matrixCall();
    setGpr(4, c.result);
    if (!c.interruptsOn) ctx->cop0_status &= ~R5900Context::kStatusEie;
    EXPECT_EQ(againstGuest([&] { return callMatrixRoutine(ctx, call, kMatrixReturn); }, kMatrixTimesVectorAddress),
              "");
    EXPECT_EQ(ctx->pc, kMatrixReturn);
    EXPECT_EQ(stepCharges.front(), 8u) << "the call's own 8 cycles";
  }
  matrixCall();
  scheduler->answers.push_back(true);
  EXPECT_FALSE(callMatrixRoutine(ctx, call, kMatrixReturn));
  EXPECT_EQ(ctx->pc, kMatrixTimesVectorAddress);
  EXPECT_EQ(gpr(31), kMatrixReturn);
  scheduler->answers.clear();
  matrixCall();
  ctx->cop0_status &= ~R5900Context::kStatusEie;
  call.callGuest = nullptr;
  EXPECT_FALSE(callMatrixRoutine(ctx, call, kMatrixReturn));
  EXPECT_EQ(ctx->pc, kMatrixTimesVectorAddress);
}

}  // namespace
}  // namespace zant::test
