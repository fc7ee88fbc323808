// The animation pose's checks and footprint: one row per check with a
// fixture that breaks exactly it, the state compared untouched after a
// decline, and the calls the checks accept.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "native/animation_pose.h"
#include "native/native_bodies.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kObject = 0x200000;
constexpr uint32_t kSkeleton = 0x200c00;
constexpr uint32_t kMatrices = 0x210000;
constexpr uint32_t kRoot = 0x220000;

class PoseTest : public BodyTest {
 public:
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
  // The reason of the checks (null when they pass).
  const char* reason() const { return poseDeclineReason(call, ctx); }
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

}  // namespace
}  // namespace zant::test
