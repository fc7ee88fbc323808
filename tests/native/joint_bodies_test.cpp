// The joint-matrix and joint-offset bodies against their references.

#include <gtest/gtest.h>

#include <bit>

#include "guest/joint_matrix_reference/guest_code.h"
#include "native/joint_offset.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// The ranges lie apart because the bodies decline a call whose data runs into the routine's frame.
// With joint 2 the pose matrix is at 0x203000 + 64 * 2 = 0x203080, and the model's entry at
// 0x202000 + 0x100 + 8 * 2 = 0x202110. kFrame is the stack pointer inside the matrix routine, 192
// bytes below the caller's.
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kFrame = kSp - 192;
constexpr uint32_t kResult = 0x200000;
constexpr uint32_t kObject = 0x201000;
constexpr uint32_t kModel = 0x202000;
constexpr uint32_t kTableOffset = 0x100;
constexpr uint32_t kPose = 0x203000;
constexpr uint32_t kJoint = 2;
constexpr uint32_t kFrameMatrix = 0x4572c0;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Lays out one guest call in memory and registers and leaves the running to the tests. A set-up
// call comes first, since it rewrites the fields an earlier case may have changed; the test then
// overrides single fields and runs the body, the reference, or both from one captured state.
// jointOffsetCall does not write the entry, so its callers add one with putEntry where its values
// matter.
class JointTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_joint_matrix_reference::installFunctionTable();
  }

  void putFloat(uint32_t address, float f) { poke32(address, bits(f)); }
  void putMatrix(uint32_t address, const float m[16]) {
    for (int i = 0; i < 16; ++i) putFloat(address + 4 * i, m[i]);
  }
  // Entries are 8 bytes apart and hold signed 16-bit values at +0, +2 and +4. The last two bytes
  // of the entry keep whatever was there.
  void putEntry(uint32_t joint, int16_t x, int16_t y, int16_t z) {
    const uint32_t e = kModel + kTableOffset + 8 * joint;
    std::memcpy(rdram + e, &x, 2);
    std::memcpy(rdram + e + 2, &y, 2);
    std::memcpy(rdram + e + 4, &z, 2);
  }

  // A posed object whose joint matrix is worked out with every field set.
  void jointMatrixCall(float s = 2.0f, float t = 3.0f) {
    // The two matrices do not commute, so a product taken in the wrong order shows. The first
    // element of the last row is 4 * 0.5 + 10 = 12 for pose times frame, but 10 + 4 = 14 the other
    // way round.
    static const float kPoseMatrix[16] = {1, 0.5f, 0, 0, 0, 1, -0.25f, 0, 0, 0, 1, 0, 4, 5, 6, 1};
    static const float kFrameRows[16] = {0.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0.125f, 10, 20, 30, 1};
    putFloat(kObject + 116, t);
    putFloat(kObject + 120, s);
    poke32(kObject + 212, kModel);
    poke32(kModel + 44, kTableOffset);
    putEntry(kJoint, 1, -2, 3);
    putMatrix(kPose + 64 * kJoint, kPoseMatrix);
    putMatrix(kFrameMatrix, kFrameRows);
    setGpr(4, kResult);
    setGpr(5, kObject);
    setGpr(6, kJoint);
    setGpr(8, kPose);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    // The upper 32 bits of these registers are set too, 0x11111111 for register 16 up to
    // 0x55555555 for register 20, so a save or restore of just the low word would show as a
    // difference.
    for (int i : {16, 17, 18, 19, 20}) ctx->r[i].u64[0] = 0x1111111100000000ull * (i - 15) + i;
    for (int i = 0; i < 32; ++i) ctx->r[i].u64[1] = 0xabcd000000000000ull | i;  // upper halves kept
    ctx->vu0_status = 0x0f00;
    ctx->vf[0] = Reg128{};
    ctx->vf[0].u32[3] = bits(1.0f);
  }

  // The joint offset called on its own.
  void jointOffsetCall(uint32_t vector, uint32_t pointer) {
    // The pointer may be a scratchpad address such as 0x70000040 as well as one in main memory,
    // while the model and its table stay in main memory.
    putWord(pointer, kModel);
    poke32(kModel + 44, kTableOffset);
    setGpr(4, vector);
    setGpr(5, pointer);
    setGpr(6, kJoint);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
  }

  float resultAt(int i) const { return std::bit_cast<float>(peek32(kResult + 4 * i)); }
};

TEST_F(JointTest, JointMatrixAgreesWithItsReferenceOverEdgeInputs) {
  struct Case {
    const char* name;
    // The scales are kept as raw bits so that the exact NaN, infinity and denormal patterns reach
    // guest memory without passing through float arithmetic.
    uint32_t s, t;
    int16_t x, y, z;
    float poseScale;
  };
  const Case cases[] = {
      {"ordinary", bits(2.0f), bits(3.0f), 1, -2, 3, 1.0f},
      {"NaN first scale", 0x7fc00001u, bits(1.0f), 4, 5, 6, 1.0f},
      {"negative NaN second scale", bits(0.5f), 0xffc00000u, 7, 8, 9, 1.0f},
      {"infinite scale", 0x7f800000u, 0xff800000u, 1, 1, 1, 1.0f},
      {"overflowing products", bits(3.0e38f), bits(2.0e38f), 100, -100, 5, 1.0e30f},
      {"table extremes", bits(1.0f), bits(1.0f), -32768, 32767, -1, 1.0f},
      {"denormal scale", 0x00000003u, bits(1.0f), 0, 0, 0, 1.0f},
      {"negative zero scale", 0x80000000u, bits(-1.0f), 2, 0, -2, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jointMatrixCall();
    // The same order as in jointMatrixCall: s goes to +120 and t to +116.
    poke32(kObject + 120, c.s);
    poke32(kObject + 116, c.t);
    putEntry(kJoint, c.x, c.y, c.z);
    // Scales the pose in place by reading it back. jointMatrixCall wrote it afresh for this case,
    // so the factors of earlier cases do not build up.
    for (int i = 0; i < 16; ++i)
      putFloat(kPose + 64 * kJoint + 4 * i, std::bit_cast<float>(peek32(kPose + 64 * kJoint + 4 * i)) * c.poseScale);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeJointMatrix, 0x1b5964, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
  }
}

TEST_F(JointTest, JointMatrixWorksOutTheProductOfItsFourMatrices) {
  // Pose and frame matrices of identity: the result is the joint's offset
  // scaled by s, with the first three rows scaled by s and t.
  jointMatrixCall(2.0f, 3.0f);
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  putMatrix(kPose + 64 * kJoint, kIdentity);
  putMatrix(kFrameMatrix, kIdentity);
  ASSERT_TRUE(runBody(&nativeJointMatrix)) << declined;
  // With s = 2 and t = 3 the diagonal is 2 * 3 = 6, and the entry (1, -2, 3) times s gives the
  // last row (2, -4, 6). The translation is not multiplied by t.
  const float expected[16] = {6, 0, 0, 0, 0, 6, 0, 0, 0, 0, 6, 0, 2, -4, 6, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(resultAt(i), expected[i]) << i;
  EXPECT_EQ(ctx->pc, kTestReturn);
  EXPECT_EQ(ctx->branch_pc, 0x1b5cd0u);
  EXPECT_EQ(gpr(2), kResult);
  EXPECT_EQ(gpr(29), kSp);
  EXPECT_EQ(ctx->r[7].u64[1], uint64_t{bits(1.0f)} << 32 | bits(3.0f));  // a3's upper half is V's
  EXPECT_EQ(std::bit_cast<uint32_t>(ctx->f[1]), bits(1.0f));
  // The braces make a vector of one element: a single charge of 8 for the whole call, not eight
  // charges.
  EXPECT_EQ(scheduler->charges, std::vector<uint32_t>{8});
}

TEST_F(JointTest, JointMatrixLeavesAtItsCallAndTheReferenceFinishesFromThere) {
  jointMatrixCall();
  GuestEnd start, whole;
  // Both runs below have to begin from this same state. The first goes to its end and gives the
  // result that the interrupted call must reach as well.
  capture(start);
  ASSERT_TRUE(runBody(&nativeJointMatrix));
  capture(whole);
  restore(start);

  // One true answer makes the first charge a leave, so the body stops at its call to the joint
  // offset instead of going through it.
  scheduler->answers.push_back(true);
  ASSERT_TRUE(runBody(&nativeJointMatrix));
  EXPECT_EQ(ctx->pc, 0x1bc998u);
  // The return address is the branch at 0x1b5ab0 plus 8, past the branch and its delay slot. The
  // stack pointer is still the lowered one, as the routine is in the middle of its work.
  EXPECT_EQ(gpr(31), 0x1b5ab8u);
  EXPECT_EQ(gpr(29), kFrame);
  EXPECT_EQ(ctx->branch_pc, 0x1b5ab0u);
  EXPECT_EQ(std::memcmp(rdram + kResult, start.rdram.data() + kResult, 64), 0) << "the result is untouched";
  // The 64 bytes cover four vector registers of 16 bytes each, vf[12] to vf[15], one for each row
  // of the matrix.
  EXPECT_EQ(std::memcmp(rdram + kFrame, &ctx->vf[12], 64), 0) << "F + 0 holds M1";
  EXPECT_TRUE(guestThreadState.unwinding);
  // The leave set this flag, and it has to be cleared by hand before guest code runs again.
  guestThreadState.unwinding = false;

  // The reference stops at the same place...
  GuestEnd left;
  capture(left);
  restore(start);
  scheduler->answers.push_back(true);
  runReference(0x1b5964);
  GuestEnd referenceLeft;
  capture(referenceLeft);
  EXPECT_EQ(differences(left, referenceLeft), "");
  // ...and finishes the call from the body's stop as the body would have.
  restore(left);
  guestThreadState.unwinding = false;
  // Carries on from the pc in the restored state rather than from the routine's start, up to the
  // test's return address with the caller's stack pointer back in place.
  resumeReference(kTestReturn, kSp);
  GuestEnd finished;
  capture(finished);
  EXPECT_EQ(differences(finished, whole), "");
}

TEST_F(JointTest, JointMatrixDeclinesEachCheckWithItsTextAndTouchesNothing) {
  struct Case {
    const char* reason;
    void (*breakIt)(JointTest&);
  };
  // Each row breaks one input and leaves the others good, so the text tells which check fired.
  // Offsets are chosen to land an address exactly: the pose at kSp - 224 - 128 - 60 puts joint 2's
  // matrix at kSp - 284, and its 64 bytes end at kSp - 220, one word inside the 224 bytes of
  // stack. Likewise 0x12000000 - kModel - 16 puts the entry itself at 0x12000000.
  const Case cases[] = {
      {"the pose is to be worked out first: a call to another function", [](JointTest& t) { t.setGpr(8, 0); }},
      {"VF0 is not (0, 0, 0, 1)", [](JointTest& t) { t.ctx->vf[0].u32[1] = 0x80000000u; }},
      {"the stack is not in memory", [](JointTest& t) { t.setGpr(29, 0x10000100); }},
      {"the object, the pose, the frame matrix or the result is not in memory",
       [](JointTest& t) { t.setGpr(4, 0x1fc00000); }},
      {"the object, the pose, the frame matrix or the result is not in memory",
       [](JointTest& t) { t.setGpr(8, 0x11004000 - 64 * kJoint); }},
      {"the object, the pose, the frame matrix or the result is in the routine's frame",
       [](JointTest& t) { t.setGpr(4, kSp - 100); }},
      {"the object, the pose, the frame matrix or the result is in the routine's frame",
       [](JointTest& t) { t.setGpr(8, kSp - 224 - 64 * kJoint - 60); }},
      {"the joint's frame, vector or model pointer is not in memory",
       [](JointTest& t) {  // the scales in memory, the model pointer in the boot ROM
         // The scales at +116 and +120 end at 0x1fbffffc, below 0x1fc00000, while the model
         // pointer at +212 falls on 0x1fc00054. The earlier check of the object passes and the
         // joint's own check is reached.
         t.setGpr(5, 0x1fbfff80);
       }},
      {"the joint's model is not in memory", [](JointTest& t) { t.poke32(kObject + 212, 0x10000000); }},
      {"the joint's entry is not in memory",
       [](JointTest& t) { t.poke32(kModel + 44, 0x12000000 - kModel - 8 * kJoint); }},
      {"the joint's frame is not apart from what the routine reads and writes",
       [](JointTest& t) { t.poke32(kModel + 44, kSp - 224 + 8 - kModel - 8 * kJoint); }},
      {"the joint's model is in the caller's frame",
       [](JointTest& t) { t.poke32(kModel + 44, kFrame + 150 - kModel - 8 * kJoint); }},
      {"the joint's model is in the caller's frame",
       [](JointTest& t) {  // the model pointer at F + 0, the scales below the stack
         // The scales then sit at kSp - 288 and kSp - 284, clear of the 224 bytes of stack, so the
         // object passes the frame check and just the pointer overlaps.
         const uint32_t object = kFrame - 212;
         t.poke32(object + 212, kModel);
         t.setGpr(5, object);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    jointMatrixCall();
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeJointMatrix));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
    // A decline has to come before the first charge as well as before the first store.
    EXPECT_TRUE(scheduler->charges.empty());
  }
}

TEST_F(JointTest, JointMatrixFootprintIsTheStackAndTheResult) {
  jointMatrixCall();
  Footprint footprint{};
  footprintJointMatrix(ctx, &call, &footprint);
  ASSERT_EQ(footprint.count, 2u);
  // The 224 bytes are the routine's own frame of 192 and 32 more below it for the joint offset it
  // calls.
  EXPECT_EQ(footprint.ranges[0].address, kSp - 224);
  EXPECT_EQ(footprint.ranges[0].size, 224u);
  EXPECT_EQ(footprint.ranges[1].address, kResult);
  EXPECT_EQ(footprint.ranges[1].size, 64u);
}

TEST_F(JointTest, JointOffsetConvertsTheEntryExactly) {
  jointOffsetCall(0x204000, kObject + 212);
  // A signed 16-bit value fits in a float's 24-bit significand, so the conversion is exact even
  // for 32767 and -32768.
  putEntry(kJoint, -1, 0, 32767);
  GuestEnd end;
  EXPECT_EQ(bodyAgainstReference(&nativeJointOffset, kJointOffsetAddress, &end), "");
  float vector[4];
  std::memcpy(vector, end.rdram.data() + 0x204000, 16);
  EXPECT_EQ(vector[0], -1.0f);
  EXPECT_EQ(vector[1], 0.0f);
  EXPECT_EQ(vector[2], 32767.0f);
  EXPECT_EQ(vector[3], 1.0f);
  // The register holds the vector's last two floats as one doubleword: z in the low half, and w =
  // 1.0 in the high half.
  EXPECT_EQ(end.ctx.r[3].u64[0], uint64_t{0x3f800000} << 32 | bits(32767.0f));
  EXPECT_EQ(end.ctx.r[6].u32[0], kModel + kTableOffset + 8 * kJoint);
}

TEST_F(JointTest, JointOffsetTakesAModelPointerInTheScratchpad) {
  jointOffsetCall(0x204000, 0x70000040);
  putEntry(kJoint, -32768, 12, 32767);
  EXPECT_EQ(bodyAgainstReference(&nativeJointOffset, kJointOffsetAddress), "");
}

TEST_F(JointTest, JointOffsetDeclinesEachCheck) {
  struct Case {
    const char* reason;
    uint32_t vector, pointer, model, tableOffset;
  };
  // In the last three rows the vector, the model pointer and the entry in turn are moved to just
  // below the stack pointer, where the routine's own frame goes.
  const Case cases[] = {
      {"the joint's frame, vector or model pointer is not in memory", 0x10000000, kObject + 212, kModel, kTableOffset},
      {"the joint's frame, vector or model pointer is not in memory", 0x204000, 0x1fc00000, kModel, kTableOffset},
      {"the joint's model is not in memory", 0x204000, kObject + 212, 0x10000000, kTableOffset},
      {"the joint's entry is not in memory", 0x204000, kObject + 212, kModel, 0x12000000 - kModel - 8 * kJoint},
      {"the joint's frame is not apart from what the routine reads and writes", kSp - 24, kObject + 212, kModel,
       kTableOffset},
      {"the joint's frame is not apart from what the routine reads and writes", 0x204000, kSp - 4, kModel,
       kTableOffset},
      {"the joint's frame is not apart from what the routine reads and writes", 0x204000, kObject + 212, kModel,
       kSp - 16 - kModel - 8 * kJoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    jointOffsetCall(0x204000, kObject + 212);
    poke32(kModel + 44, c.tableOffset);
    setGpr(4, c.vector);
    setGpr(5, c.pointer);
    // Nothing is stored for the pointer at 0x1fc00000, since that address is the one the body must
    // refuse.
    if (c.pointer != 0x1fc00000) putWord(c.pointer, c.model);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeJointOffset));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test

namespace zant::test {
namespace {

// Check mode: each call checked, deep and with a leave test.
TEST_F(JointTest, CheckModeFindsNoMismatch) {
  // Each pair is s then t: ordinary values, a NaN with negative infinity, and two numbers whose
  // product is beyond the range of a float.
  const uint32_t scales[][2] = {{bits(2.0f), bits(3.0f)}, {0x7fc00001u, 0xff800000u}, {bits(3.0e38f), bits(2.0e38f)}};
  for (const auto& st : scales) {
    jointMatrixCall();
    poke32(kObject + 120, st[0]);
    poke32(kObject + 116, st[1]);
    putEntry(kJoint, -32768, 32767, 7);
    const Checked c = throughCheckMode(0x1b5964, &nativeJointMatrix, &footprintJointMatrix);
    EXPECT_EQ(c.printed, "");
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    EXPECT_EQ(c.slot.deep, 1u);
    EXPECT_EQ(c.slot.leaveTests, 1u);
    EXPECT_EQ(c.slot.leaveTestsDropped, 0u);
    EXPECT_EQ(ctx->pc, kTestReturn);
  }
  jointOffsetCall(0x204000, 0x70000040);
  putEntry(kJoint, -1, 0, 32767);
  const Checked c = throughCheckMode(kJointOffsetAddress, &nativeJointOffset, &footprintJointOffset);
  EXPECT_EQ(c.printed, "");
  EXPECT_EQ(c.slot.checksDone, 1u);
  EXPECT_EQ(c.slot.mismatches, 0u);
}

}  // namespace
}  // namespace zant::test
