// The animation pose against its reference: the checks (one row per check
// with a fixture that breaks exactly it, the state compared untouched after
// a decline), the footprint, runs without an active slot, with one group
// and with several compared word for word with the reference, their leaves
// at every checkpoint and check mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "guest/pose_reference/guest_code.h"

#include "native/animation_layer_joints.h"
#include "native/animation_pose.h"
#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/native_registry.h"
#include "runtime/game_identity.h"
#include "tests/native/body_test_rig.h"
#include "tests/support/scoped_env.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kObject = 0x200000;
constexpr uint32_t kSkeleton = 0x200c00;
constexpr uint32_t kMatrices = 0x210000;
constexpr uint32_t kRoot = 0x220000;
constexpr uint32_t kSlots = 0x230000;
constexpr uint32_t kAttachments = 0x240000;
constexpr uint32_t kRows = 0x455400;
constexpr uint32_t kPlacement = 0x4572c0;

uint32_t bitsOf(float v) { return std::bit_cast<uint32_t>(v); }

class PoseTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_pose_reference::installFunctionTable();
  }

  void poseCall(uint32_t joints) {
    setGpr(29, kSp);
    setGpr(28, kGp);
    setGpr(31, kTestReturn);
    setGpr(4, kObject);
    setGpr(5, kMatrices);
    setGpr(6, kRoot);
    putWord(kObject + 212, kSkeleton);
    putWord(kSkeleton + 36, joints);
  }
  void putFloat(uint32_t address, float v) { putWord(address, bitsOf(v)); }
  void putRows(uint32_t address, std::initializer_list<float> values) {
    for (float v : values) putFloat((address += 4) - 4, v);
  }
  // A whole call: the caller's registers, three slots none of which is
  // active (a zero +8 word, a weight at the threshold, a share below it),
  // the root, the game's rows and placement and `attachments` records.
  void fullCall(uint32_t joints, int32_t attachments = 2, float scale = 0.5f) {
    poseCall(joints);
    for (int i = 16; i < 24; ++i) setGpr(i, 0x1111000000000000ull * static_cast<uint64_t>(i - 15) + i);
    setGpr(30, 0x3030303030303030ull);
    ctx->f[20] = -7.25f;
    ctx->r[8].u64[1] = 0xabcdef0123456789ull;  // the upper half t0 keeps
    putWord(kObject + 64, 3);
    putWord(kObject + 2804, kSlots);
    slotArray = kSlots;
    putFloat(kObject + 116, scale);
    putWord(kObject + 224, static_cast<uint32_t>(attachments));
    putWord(kObject + 228, kAttachments);
    putFloat(kGp - 26092, 0.25f);
    const float weights[3][2] = {{1.0f, 1.0f}, {0.25f, 1.0f}, {1.0f, 0.125f}};  // weight, share
    for (uint32_t s = 0; s < 3; ++s) {
      const uint32_t slot = slotArray + 76 * s;
      putWord(slot + 8, s == 0 ? 0 : 1);
      putWord(slot + 12, 1);
      putFloat(slot + 48, weights[s][0]);
      putFloat(slot + 52, weights[s][1]);
    }
    putRows(kRoot, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    putRows(kRows, {1, 1, 1, 0});
    putRows(kPlacement, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, 0.5f, 0.25f, 0, 1});
    for (int32_t i = 0; i < attachments; ++i) {
      const uint32_t record = kAttachments + 128 * static_cast<uint32_t>(i);
      putWord(record, i == 0 ? 1 : joints - 1);
      putRows(record + 64, {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, -1, 0.5f, 1});
    }
  }
  // The three slots of `fullCall` moved to `address`.
  void moveSlots(uint32_t address) {
    for (uint32_t i = 0; i < 76 * 3; i += 4)
      putWord(address + i, readAt<uint32_t>(NativeCall::guestPointer(call, kSlots + i, 4)));
    putWord(kObject + 2804, address);
    slotArray = address;
  }
  // Slot `s` in the group with `key`.
  void group(uint32_t s, uint32_t key) { putWord(slotArray + 76 * s + 72, key); }
  // Slot `s` made active with `weight`; the test layer routine copies
  // `joints` records (rotation j/8 + lanes, translation 10 j + lanes) and
  // touched words (every joint but 2) into the block it is given.
  void activate(uint32_t s, float weight, uint32_t joints, float share = 2.0f, float sign = 1.0f) {
    const uint32_t slot = slotArray + 76 * s, records = 0x250000 + 0x1000 * s, touched = 0x280000 + 0x1000 * s;
    putWord(slot + 8, 1);
    putWord(slot + 12, 1);
    putFloat(slot + 48, weight);
    putFloat(slot + 52, share);
    putWord(slot + 0, records);
    putWord(slot + 4, touched);
    putWord(slot + 16, joints);
    for (uint32_t j = 0; j < joints; ++j) {
      for (uint32_t k = 0; k < 4; ++k) {
        putFloat(records + 32 * j + 4 * k,
                 sign * (static_cast<float>(j) / 8 + static_cast<float>(k) * 0.125f - 0.2f) + 0.01f * static_cast<float>(s));
        putFloat(records + 32 * j + 16 + 4 * k, static_cast<float>(10 * j + k + 100 * s));
      }
      putWord(touched + 4 * j, j == 2 ? 0 : 1);
    }
  }
  float matrixValue(uint32_t joint, int row, int column) {
    uint8_t* p = NativeCall::guestPointer(call, kMatrices + 64 * joint + 16 * row + 4 * column, 4);
    return std::bit_cast<float>(readAt<uint32_t>(p));
  }

  // The reason of the checks (null when they pass).
  const char* reason() const { return poseDeclineReason(call, ctx); }

  std::vector<uint32_t> leaveAtEveryCharge() {
    return BodyTest::leaveAtEveryCharge(&nativeAnimationPose, kAnimationPoseAddress, kSp);
  }

  uint32_t slotArray = kSlots;
};

TEST_F(PoseTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  struct Case {
    const char* name;
    const char* reason;
    void (*breakIt)(PoseTest&);
  };
  const Case cases[] = {
      {"the whole range in the scratchpad", kPoseStackText, [](PoseTest& t) { t.setGpr(29, 0x70000000 + 2896 + 16); }},
      {"only sp - 1 in the scratchpad", kPoseStackText, [](PoseTest& t) { t.setGpr(29, 0x70000001); }},
      {"only sp - 2896 in the I/O registers", kPoseStackText, [](PoseTest& t) { t.setGpr(29, 0x10010064); }},
      {"the range past the end of main memory", kPoseStackText, [](PoseTest& t) { t.setGpr(29, 0x2000064); }},
      {"from 0xC0000000", kPoseStackText, [](PoseTest& t) { t.setGpr(29, 0xc0010000); }},
      {"the skeleton field in the I/O registers", kPoseObjectText, [](PoseTest& t) { t.setGpr(4, 0x10000100); }},
      {"the skeleton field past the end", kPoseObjectText, [](PoseTest& t) { t.setGpr(4, 0x1ffff2a); }},
      {"the object in the scratchpad", kPoseObjectText,
       [](PoseTest& t) {
         t.setGpr(4, 0x70000100);
         t.putWord(0x70000100 + 212, kSkeleton);
       }},
      {"the skeleton in the scratchpad", kPoseObjectText,
       [](PoseTest& t) {
         t.putWord(kObject + 212, 0x70000200);
         t.putWord(0x70000200 + 36, 4);
       }},
      {"the count in the GS registers", kPoseObjectText, [](PoseTest& t) { t.putWord(kObject + 212, 0x12000000 - 36); }},
      {"256 joints", kPoseScratchpadText, [](PoseTest& t) { t.putWord(kSkeleton + 36, 256); }},
      {"a negative count", kPoseScratchpadText, [](PoseTest& t) { t.putWord(kSkeleton + 36, 0x80000000); }},
      {"a count of -1", kPoseScratchpadText, [](PoseTest& t) { t.putWord(kSkeleton + 36, 0xffffffff); }},
      {"255 joints", kPoseFrameText, [](PoseTest& t) { t.putWord(kSkeleton + 36, 255); }},
      {"129 joints", kPoseFrameText, [](PoseTest& t) { t.putWord(kSkeleton + 36, 129); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poseCall(8);
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeAnimationPose));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

TEST_F(PoseTest, TheChecksAcceptPlainMainMemoryAndUpTo128Joints) {
  struct Case {
    const char* name;
    uint32_t sp;
    uint32_t joints;
  };
  const Case cases[] = {
      {"128 joints", kSp, 128},
      {"no joint", kSp, 0},
      {"the stack ending at the end of main memory", 0x2000000, 8},
      {"the stack in the cached mirror", 0x801f0000, 8},
      {"the stack just above the scratchpad", 0x70004000 + 2896, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poseCall(c.joints);
    setGpr(29, c.sp);
    EXPECT_EQ(reason(), nullptr);
  }
}

TEST_F(PoseTest, FootprintListsTheFrameTheMatricesTheJointTableAndTheKeptKeys) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  const uint32_t frame = kSp - 2896, keys = kGp - 6344;
  struct Case {
    const char* name;
    uint32_t joints;
    uint32_t skeleton;
    Ranges ranges;
  };
  const Case cases[] = {
      {"five joints", 5, kSkeleton, {{frame, 2896}, {kMatrices, 320}, {0x6cd0f0, 24}, {keys, 8}}},
      {"128 joints", 128, kSkeleton, {{frame, 2896}, {kMatrices, 8192}, {0x6cd0f0, 516}, {keys, 8}}},
      {"no joint: no matrix range", 0, kSkeleton, {{frame, 2896}, {0x6cd0f0, 4}, {keys, 8}}},
      {"a declined count", 129, kSkeleton, {{frame, 2896}, {keys, 8}}},
      {"the skeleton in the scratchpad", 5, 0x70000200, {{frame, 2896}, {keys, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poseCall(c.joints);
    putWord(kObject + 212, c.skeleton);
    putWord(c.skeleton + 36, c.joints);
    Footprint footprint{};
    footprintAnimationPose(ctx, &call, &footprint);
    Ranges got;
    for (uint32_t i = 0; i < footprint.count; ++i) got.emplace_back(footprint.ranges[i].address, footprint.ranges[i].size);
    EXPECT_EQ(got, c.ranges);
  }
}

TEST_F(PoseTest, RunsAsTheReferenceDoes) {
  struct Case {
    const char* name;
    uint32_t joints;
    int32_t attachments;
    float scale;
    std::initializer_list<float> rows;
  };
  const Case cases[] = {
      {"five joints, two attachments", 5, 2, 0.5f, {1, 1, 1, 0}},
      {"no joint: matrix 0 still written", 0, 0, 0.5f, {1, 1, 1, 0}},
      {"one joint", 1, 1, 0.5f, {1, 1, 1, 0}},
      {"128 joints", 128, 2, 2.0f, {1, 1, 1, 0}},
      {"a root scale of 0", 3, 2, 0.0f, {1, 1, 1, 0}},
      {"a negative attachment count", 4, -3, 0.5f, {1, 1, 1, 0}},
      {"the game's rows of other values, one clamped", 4, 1, 0.5f, {0.5f, -2.0f, INFINITY, 0.75f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fullCall(c.joints, c.attachments, c.scale);
    putRows(kRows, c.rows);
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationPose, kAnimationPoseAddress), "");
    EXPECT_EQ(ctx->pc, kTestReturn);
    EXPECT_EQ(gpr(29), kSp);
  }
}

// The values themselves, worked out by hand: with the rows (1, 1, 1, 0) the
// rest pose's joints are identity matrices, joint 0 is the placement times
// the root with its translation scaled, and an attachment multiplies its
// joint's matrix.
TEST_F(PoseTest, BuildsTheRestPoseRootAndAttachmentMatrices) {
  fullCall(4, 2, 0.5f);
  ASSERT_TRUE(runBody(&nativeAnimationPose)) << declined;
  // Matrix 2: untouched by the attachments (records for joints 1 and 3).
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(matrixValue(2, r, k), r == k ? 1.0f : 0.0f) << r << k;
  // Matrix 1 = R x identity = R.
  EXPECT_EQ(matrixValue(1, 0, 0), 2.0f);
  EXPECT_EQ(matrixValue(1, 2, 2), 4.0f);
  EXPECT_EQ(matrixValue(1, 3, 1), -1.0f);
  // Root row 3 scaled: (6.5, 7, 7.5, 16); result row 0 = root row 1 (G row 0 = (0, 1, 0, 0)).
  EXPECT_EQ(matrixValue(0, 0, 0), 5.0f);
  EXPECT_EQ(matrixValue(0, 1, 0), -1.0f);                 // -(root row 0)
  EXPECT_EQ(matrixValue(0, 2, 3), 24.0f);                 // 2 x root row 2
  EXPECT_EQ(matrixValue(0, 3, 0), 0.5f * 1 + 0.25f * 5 + 6.5f);
  EXPECT_EQ(matrixValue(0, 3, 3), 0.5f * 4 + 0.25f * 8 + 16);
  // The rest pose in block 0 and the skeleton routine's view of matrix 0.
  const uint8_t* block = NativeCall::guestPointer(call, 0x70000000, 128);
  for (uint32_t j = 0; j < 4; ++j) {
    EXPECT_EQ(readAt<uint32_t>(block, 32 * j + 12), 0x3f800000u);
    EXPECT_EQ(readAt<uint32_t>(block, 32 * j + 16), 0u);
  }
  EXPECT_EQ(gpr(2), bitsOf(5.0f));
  // No slot is active: every state word 1, none counted.
  const uint32_t frame = kSp - 848;
  for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(*NativeCall::guestPointer(call, frame + 4 * s, 1), 1u);
  EXPECT_EQ(*NativeCall::guestPointer(call, frame + 740, 1), 0u);
}

TEST_F(PoseTest, OneActiveSlotRunsAsTheReferenceDoes) {
  struct Case {
    const char* name;
    uint32_t slot;
    float weight;
    uint32_t joints;
  };
  const Case cases[] = {
      {"a weight of exactly 1.0: not blended", 1, 1.0f, 6},
      {"0.99999994: blended", 1, std::bit_cast<float>(0x3f7fffffu), 6},
      {"a half, the first slot", 0, 0.5f, 6},
      {"a half, the last slot", 2, 0.5f, 6},
      {"one joint", 1, 0.5f, 1},
      {"no joint", 1, 0.5f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fullCall(c.joints, 1);
    activate(c.slot, c.weight, c.joints);
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationPose, kAnimationPoseAddress), "");
  }
  // Pinned: with a half, joint 1's rotation is halfway to the rest pose and
  // its translation halved; joint 2 (untouched) and joint 0 are as copied
  // (their rotations normalised afterwards by the joint loop, joint 0's not).
  fullCall(4, 0);
  activate(0, 0.5f, 4);
  ASSERT_TRUE(runBody(&nativeAnimationPose)) << declined;
  auto record = [&](uint32_t j, uint32_t k) {
    return std::bit_cast<float>(readAt<uint32_t>(NativeCall::guestPointer(call, 0x70000000 + 32 * j + 4 * k, 4)));
  };
  EXPECT_EQ(record(0, 0), -0.2f);
  EXPECT_EQ(record(2, 4), 20.0f);
  EXPECT_EQ(record(1, 4), 5.0f);
  EXPECT_EQ(record(1, 7), 13.0f);  // its w word untouched
  // The blend (-0.0375, 0.025, 0.0875, 0.65), normalised by the joint loop.
  const double length = std::sqrt(0.0375 * 0.0375 + 0.025 * 0.025 + 0.0875 * 0.0875 + 0.65 * 0.65);
  EXPECT_NEAR(record(1, 3), 0.65 / length, 1e-6);
  EXPECT_NEAR(record(1, 0), -0.0375 / length, 1e-6);
}

// Two or three slots of one group: the further slots weighted against the
// rest pose when their own weight is not 1.0 (by the first slot's weight),
// turned round where their rotation points away, and averaged by shares.
TEST_F(PoseTest, OneGroupOfSeveralSlotsRunsAsTheReferenceDoes) {
  struct Case {
    const char* name;
    float firstWeight, secondWeight, secondSign;
    bool third;
  };
  const Case cases[] = {
      {"both weights 1.0", 1.0f, 1.0f, 1.0f, false},
      {"the first weighted, the second not", 0.5f, 1.0f, 1.0f, false},
      {"the second weighted by the first's weight", 0.5f, 0.75f, 1.0f, false},
      {"the second pointing away", 1.0f, 1.0f, -1.0f, false},
      {"three slots", 0.5f, 0.75f, -1.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fullCall(6, 1);
    activate(0, c.firstWeight, 6, 1.0f);
    activate(1, c.secondWeight, 6, 3.0f, c.secondSign);
    if (c.third) activate(2, 0.5f, 6, 2.0f);
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationPose, kAnimationPoseAddress), "");
  }
  // Pinned: shares 1 and 3 give a quarter of the first and three quarters of
  // the second, per touched joint (the translation; joint 0 as the first's).
  fullCall(4, 0);
  activate(0, 1.0f, 4, 1.0f);
  activate(1, 1.0f, 4, 3.0f, -1.0f);
  ASSERT_TRUE(runBody(&nativeAnimationPose)) << declined;
  auto word = [&](uint32_t j, uint32_t k) {
    return std::bit_cast<float>(readAt<uint32_t>(NativeCall::guestPointer(call, 0x70000000 + 32 * j + 4 * k, 4)));
  };
  EXPECT_EQ(word(1, 4), 0.25f * 10 + 0.75f * 110);
  EXPECT_EQ(word(3, 5), 0.25f * 31 + 0.75f * 131);
  EXPECT_EQ(word(2, 4), 20.0f);  // untouched: the first slot's
  EXPECT_EQ(word(0, 4), 0.0f);
}

// Several groups: each later group built in block 1 and composed onto the
// pose (its translation turned by the pose and added, its rotation
// multiplied on), with groups of several slots, slots of a group apart,
// more slots than the frame's 16 state words (the rest lie over the
// touched-joint words) and a slot array inside the frame.
TEST_F(PoseTest, SeveralGroupsRunAsTheReferenceDoes) {
  struct Case {
    const char* name;
    uint32_t joints;
    void (*arrange)(PoseTest&);
  };
  const Case cases[] = {
      {"two groups of one slot", 6,
       [](PoseTest& t) {
         t.activate(0, 0.5f, 6);
         t.activate(1, 1.0f, 6, 2.0f, -1.0f);
         t.group(1, 1);
       }},
      {"three groups of one slot", 6,
       [](PoseTest& t) {
         t.activate(0, 1.0f, 6);
         t.activate(1, 0.75f, 6);
         t.activate(2, 0.5f, 6, 1.0f, -1.0f);
         t.group(1, 1);
         t.group(2, 2);
       }},
      {"a group of three slots after a first group", 6,
       [](PoseTest& t) {
         t.putWord(kObject + 64, 4);
         t.activate(0, 0.5f, 6);
         for (uint32_t s = 1; s < 4; ++s) {
           t.activate(s, s == 2 ? 1.0f : 0.75f, 6, static_cast<float>(s), s == 3 ? -1.0f : 1.0f);
           t.group(s, 3);
         }
       }},
      {"the groups' slots interleaved", 5,
       [](PoseTest& t) {
         t.putWord(kObject + 64, 5);
         for (uint32_t s = 0; s < 5; ++s) {
           t.activate(s, s == 1 ? 0.5f : 1.0f, 5, 1.0f + static_cast<float>(s), s % 3 == 0 ? 1.0f : -1.0f);
           t.group(s, s % 2);
         }
       }},
      {"an inactive slot between two of a later group", 6,
       [](PoseTest& t) {
         t.putWord(kObject + 64, 4);
         t.activate(0, 1.0f, 6);
         t.activate(1, 0.5f, 6);
         t.activate(3, 0.5f, 6, 3.0f);
         t.group(1, 4);
         t.group(2, 4);
         t.group(3, 4);
       }},
      {"one joint: no composition pass", 1,
       [](PoseTest& t) {
         t.activate(0, 0.5f, 1);
         t.activate(1, 0.5f, 1);
         t.group(1, 1);
       }},
      {"no joint", 0,
       [](PoseTest& t) {
         t.activate(0, 0.5f, 0);
         t.activate(1, 0.5f, 0);
         t.group(1, 1);
       }},
      {"twenty slots, four state words over the touched words", 6,
       [](PoseTest& t) {
         t.putWord(kObject + 64, 20);
         t.activate(0, 0.5f, 6);
         t.activate(17, 1.0f, 6, 1.0f, -1.0f);
         t.activate(19, 0.75f, 6);
         t.group(17, 1);
         t.group(19, 2);
       }},
      {"the slot array over the frame's scratch words", 6,
       [](PoseTest& t) {
         t.moveSlots(kSp - 848 + 560);
         t.activate(0, 0.5f, 6);
         t.activate(1, 1.0f, 6, 1.0f, -1.0f);
         t.activate(2, 0.75f, 6, 3.0f);
         t.group(1, 1);
         t.group(2, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fullCall(c.joints, 1);
    c.arrange(*this);
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationPose, kAnimationPoseAddress), "");
    EXPECT_EQ(ctx->pc, kTestReturn);
  }
}

// The composition's values worked out by hand: a quarter turn about z in
// both groups turns the second's translation (1, 0, 0) into (0, 1, 0) before
// it is added, and makes the rotation a half turn; joint 0 and the joint the
// second group does not touch keep the first group's pose.
TEST_F(PoseTest, ComposesALaterGroupOntoThePose) {
  const float s = 0.70710677f;
  fullCall(4, 0);
  activate(0, 1.0f, 4);
  activate(1, 1.0f, 4);
  group(1, 1);
  auto putRecord = [&](uint32_t records, uint32_t j, std::initializer_list<float> values) { putRows(records + 32 * j, values); };
  putRecord(0x250000, 1, {0, 0, s, s, 5, 6, 7, 8});
  putRecord(0x251000, 1, {0, 0, s, s, 1, 0, 0, 0});
  ASSERT_TRUE(runBody(&nativeAnimationPose)) << declined;
  auto word = [&](uint32_t j, uint32_t k) {
    return std::bit_cast<float>(readAt<uint32_t>(NativeCall::guestPointer(call, 0x70000000 + 32 * j + 4 * k, 4)));
  };
  EXPECT_NEAR(word(1, 4), 5.0f, 1e-6f);
  EXPECT_NEAR(word(1, 5), 7.0f, 1e-6f);
  EXPECT_NEAR(word(1, 6), 7.0f, 1e-6f);
  EXPECT_EQ(word(1, 7), 8.0f) << "the translation's w is kept";
  EXPECT_NEAR(word(1, 2), 1.0f, 1e-6f);
  EXPECT_NEAR(word(1, 3), 0.0f, 1e-6f);
  EXPECT_EQ(word(2, 4), 20.0f) << "untouched by the second group";
  EXPECT_EQ(word(0, 4), 0.0f) << "joint 0 is never composed";
  EXPECT_EQ(word(0, 5), 1.0f);
}

// A later group whose slots animate no joint leaves the pose as the first
// group alone builds it.
TEST_F(PoseTest, AGroupThatAnimatesNoJointLeavesThePose) {
  fullCall(6, 1);
  activate(0, 0.5f, 6);
  GuestEnd start, alone;
  capture(start);
  ASSERT_TRUE(runBody(&nativeAnimationPose)) << declined;
  capture(alone);
  restore(start);
  activate(1, 0.75f, 6, 1.0f, -1.0f);
  group(1, 1);
  for (uint32_t j = 0; j < 6; ++j) putWord(0x281000 + 4 * j, 0);
  ASSERT_TRUE(runBody(&nativeAnimationPose)) << declined;
  EXPECT_EQ(std::memcmp(scratchpad, alone.scratchpad.data(), 32 * 6), 0);
  EXPECT_EQ(std::memcmp(rdram + kMatrices, alone.rdram.data() + kMatrices, 64 * 6), 0);
}

// Every charge in turn answers leave: the body stops where the reference
// stops (the loop heads and the skeleton routine's call), and the reference
// finishes the call from the body's stop.
TEST_F(PoseTest, LeavesAtEveryCheckpointAndTheReferenceFinishes) {
  fullCall(4, 2);
  // Two slot passes, three rest passes, two joint passes, one attachment
  // pass and the call.
  const std::vector<uint32_t> expected = {0x1b2ee8, 0x1b2ee8, 0x1b2f6c, 0x1b2f6c, 0x1b2f6c,
                                          0x1b3904, 0x1b3904, 0x1b3aa8, 0x1bca18};
  EXPECT_EQ(leaveAtEveryCharge(), expected);
}

// The same with one group of two slots: the search for its first slot, the
// layer routine's call (and its own loop), the blending and the scan for
// further slots.
TEST_F(PoseTest, LeavesAtEveryCheckpointOfTheGroupAndTheReferenceFinishes) {
  fullCall(4, 0);
  putWord(kObject + 64, 4);
  activate(2, 0.5f, 4, 1.0f);
  activate(3, 0.75f, 4, 3.0f, -1.0f);
  const std::vector<uint32_t> pcs = leaveAtEveryCharge();
  for (uint32_t pc : {0x1b2fe0u, 0x1ba8e8u, 0x1b3090u, 0x1b3194u, 0x1b321cu, 0x1b3304u})
    EXPECT_NE(std::find(pcs.begin(), pcs.end(), pc), pcs.end()) << std::hex << pc;
}

// And with three groups, the second of two slots: the group loop's head and
// the composition's, in each of the later groups.
TEST_F(PoseTest, LeavesAtEveryCheckpointOfLaterGroupsAndTheReferenceFinishes) {
  fullCall(4, 1);
  putWord(kObject + 64, 4);
  activate(0, 0.5f, 4, 1.0f);
  activate(1, 1.0f, 4, 2.0f, -1.0f);
  activate(2, 0.75f, 4, 1.0f);
  activate(3, 1.0f, 4, 1.0f);
  group(1, 5);
  group(2, 5);
  group(3, 9);
  const std::vector<uint32_t> pcs = leaveAtEveryCharge();
  EXPECT_EQ(std::count(pcs.begin(), pcs.end(), 0x1b2fb8u), 2);
  // Three passes of the composition in each later group, two charges.
  EXPECT_EQ(std::count(pcs.begin(), pcs.end(), 0x1b3420u), 4);
  EXPECT_EQ(std::count(pcs.begin(), pcs.end(), 0x1ba8e8u), 4) << "the four layer calls";
}

TEST_F(PoseTest, LeavesTheJointLoopAfterItsFirstPass) {
  fullCall(5, 0);
  scheduler->answers = {false, false, false, false, false, false, true};
  ASSERT_TRUE(runBody(&nativeAnimationPose));
  EXPECT_EQ(ctx->pc, 0x1b3904u);
  EXPECT_EQ(gpr(3), 0x70000040u);
  EXPECT_EQ(gpr(4), kMatrices + 128);
  EXPECT_EQ(gpr(5), 3u);
  EXPECT_EQ(ctx->branch_pc, 0x1b39dcu);
  EXPECT_EQ(matrixValue(1, 1, 1), 1.0f);
  EXPECT_EQ(matrixValue(1, 3, 3), 1.0f);
}

// The joint loop on quaternions the rest pose never has, against the loop
// alone in the reference (at 0x1c0000, returning to ra): every word but the
// pcs equal.
TEST_F(PoseTest, JointLoopMatchesTheReferenceOnAnyQuaternion) {
  const float kDenormal = std::bit_cast<float>(0x00000010u);
  const float records[][8] = {
      {0.1f, -0.7f, 0.3f, 0.6f, 1, 2, 3, 4},
      {0, 0, 0, 0, -1, -2, -3, -4},                          // a zero quaternion: Q the largest value
      {1e-22f, 1e-22f, 0, 0, 5, 6, 7, 8},                    // squares summing to a denormal
      {kDenormal, 0, 0, -0.0f, 0, 0, 0, 0},
      {3e38f, 3e38f, -2.0f, 1.0f, 1e30f, -1e30f, 0, 1},      // squares clamped
      {-0.5f, 0.5f, -0.5f, -0.5f, 0.25f, 0.5f, 0.75f, 1},
      {0, 0, 0.70710677f, 0.70710677f, 9, 8, 7, 6},
  };
  const uint32_t count = sizeof records / sizeof records[0];
  for (std::initializer_list<float> rows : {std::initializer_list<float>{0.5f, -2.0f, 3.0f, 0.75f}, {1, 1, 1, 0}}) {
    poseCall(8);
    putRows(kRows, rows);
    for (uint32_t j = 0; j < count; ++j)
      for (int k = 0; k < 8; ++k) putFloat(0x70000020 + 32 * j + 4 * k, records[j][k]);
    setGpr(3, 0x70000020);
    setGpr(4, kMatrices + 64);
    setGpr(5, count);
    ctx->vu0_status = 0xfff;
    GuestEnd start, mine, theirs;
    capture(start);
    ASSERT_TRUE(poseJointLoop(rdram, ctx, &call));
    capture(mine);
    restore(start);
    runReference(0x1c0000);
    capture(theirs);
    mine.ctx.pc = theirs.ctx.pc;
    mine.ctx.branch_pc = theirs.ctx.branch_pc;
    EXPECT_EQ(differences(mine, theirs), "");
  }
  // With the rows (1, 1, 1, 0) the last record turns a quarter about z: rows
  // (0, 1, 0), (-1, 0, 0), (0, 0, 1).
  EXPECT_NEAR(matrixValue(count, 0, 1), 1.0f, 1e-6f);
  EXPECT_NEAR(matrixValue(count, 1, 0), -1.0f, 1e-6f);
  EXPECT_NEAR(matrixValue(count, 0, 0), 0.0f, 1e-6f);
  EXPECT_EQ(matrixValue(count, 3, 0), 9.0f);
  EXPECT_EQ(matrixValue(count, 3, 3), 1.0f);
}

TEST_F(PoseTest, ThroughCheckModeFindsNoMismatch) {
  for (int slots : {0, 2, 3}) {
    SCOPED_TRACE(slots);
    fullCall(6, 2);
    if (slots != 0) {
      activate(0, 0.5f, 6, 1.0f);
      activate(1, 0.75f, 6, 3.0f, -1.0f);
    }
    if (slots == 3) {  // a second group of two
      activate(2, 1.0f, 6, 2.0f);
      group(1, 1);
      group(2, 1);
    }
    const Checked c = throughCheckMode(kAnimationPoseAddress, &nativeAnimationPose, &footprintAnimationPose);
    EXPECT_EQ(c.printed, "");
    EXPECT_EQ(c.slot.checksDone, 1u);
  }
}

// The program's registrations with the shipped list of unproved bodies,
// handed over as `main` does: in mode on a pose call through the table runs
// the recompiled function alone; in mode check the body runs on the check's
// dry run, is compared and finds no mismatch. Either way the call ends as
// the reference ends it. The layer slot is put back to this test's layer
// routine, so that only the pose is under check.
TEST_F(PoseTest, WithTheShippedListModeOnRunsTheRecompiledFunctionAndModeCheckTheBody) {
  namespace id = skorvanhel2::identity;
  fullCall(6, 2);
  activate(0, 0.5f, 6, 1.0f);
  activate(1, 0.75f, 6, 3.0f, -1.0f);
  activate(2, 1.0f, 6, 2.0f);
  group(2, 1);
  GuestEnd start, expected, got;
  capture(start);
  runReference(kAnimationPoseAddress);
  capture(expected);
  const GuestFunction layer = runtime->lookupFunction(kLayerJointsAddress);
  for (const char* mode : {"on", "check"}) {
    SCOPED_TRACE(mode);
    restore(start);
    scheduler->charges.clear();
    testing::resetConfiguration();
    zt_pose_reference::installFunctionTable();
    setUncheckedBodies({id::kUncheckedNativeBodies, id::kUncheckedNativeBodyCount});
    {
      ScopedEnv variable("SKORVANHEL2_NATIVE", mode);
      ::testing::internal::CaptureStderr();
      configure(*runtime, "SKORVANHEL2_NATIVE", "on");
      ::testing::internal::GetCapturedStderr();
    }
    PS2Runtime::setFunction(kLayerJointsAddress, layer);
    const NativeSlot* pose = nullptr;
    for (uint32_t i = 0; i < slotsFilled; ++i)
      if (slots[i].callee.address == kAnimationPoseAddress) pose = &slots[i];
    ASSERT_NE(pose, nullptr);
    ::testing::internal::CaptureStderr();
    ctx->pc = kAnimationPoseAddress;
    runtime->lookupFunction(kAnimationPoseAddress)(rdram, ctx, runtime.get());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    capture(got);
    EXPECT_EQ(differences(got, expected), "");
    EXPECT_EQ(printed.find("MISMATCH"), std::string::npos) << printed;
    if (std::string(mode) == "on") {
      EXPECT_FALSE(pose->enabled);
      EXPECT_EQ(pose->bodyCalls, 0u);
      EXPECT_EQ(pose->checksDone, 0u);
    } else {
      EXPECT_TRUE(pose->enabled);
      EXPECT_EQ(pose->checksDone, 1u);
      EXPECT_EQ(pose->declined, 0u);
    }
  }
  testing::resetConfiguration();
  setUncheckedBodies({});
}

}  // namespace
}  // namespace zant::test
