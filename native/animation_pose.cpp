// The animation pose (guest 0x1b2e84): the checks that decide whether the
// call may run natively, and the footprint check mode compares. The run
// itself is not built yet: a call that passes the checks still declines, so
// the recompiled function does the work.

#include "native/animation_pose.h"

#include "native/body_memory.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {

enum Gpr { kA0 = 4, kA1 = 5, kGp = 28, kSp = 29 };

bool decline(NativeCall* call, const char* reason) {
  if (call->decline != nullptr) call->decline(call, reason);
  return false;
}

}  // namespace

bool poseJointCount(const NativeCall& call, uint32_t object, uint32_t& count) {
  const uint8_t* field = NativeCall::guestPointer(call, object + 212, 4);
  if (field == nullptr || ps2_runtime::isSpecialAddress(object)) return false;
  const uint32_t skeleton = readAt<uint32_t>(field);
  const uint8_t* joints = NativeCall::guestPointer(call, skeleton + 36, 4);
  if (joints == nullptr || ps2_runtime::isSpecialAddress(skeleton)) return false;
  count = readAt<uint32_t>(joints);
  return true;
}

const char* poseDeclineReason(const NativeCall& call, const R5900Context* ctx) {
  const uint32_t sp = gpr32(ctx, kSp);
  const uint32_t low = sp - kPoseStackSize;
  if (ps2_runtime::isSpecialAddress(low) || ps2_runtime::isSpecialAddress(sp - 1) ||
      NativeCall::guestPointer(call, low, kPoseStackSize) == nullptr)
    return kPoseStackText;
  uint32_t count = 0;
  if (!poseJointCount(call, gpr32(ctx, kA0), count)) return kPoseObjectText;
  if (count > kPoseScratchpadJoints) return kPoseScratchpadText;
  if (count > kPoseFrameJoints) return kPoseFrameText;
  return nullptr;
}

bool nativeAnimationPose(uint8_t*, R5900Context* ctx, NativeCall* call) {
  if (const char* reason = poseDeclineReason(*call, ctx)) return decline(call, reason);
  return decline(call, kBodyNotBuilt);
}

void footprintAnimationPose(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  const uint32_t sp = gpr32(ctx, kSp);
  addRange(*footprint, sp - kPoseStackSize, kPoseStackSize);
  uint32_t count = 0;
  if (poseJointCount(*call, gpr32(ctx, kA0), count) && count <= kPoseFrameJoints) {
    if (count != 0) addRange(*footprint, gpr32(ctx, kA1), 64 * count);
    addRange(*footprint, kPoseJointTableAddress, 4 * count + 4);
  }
  addRange(*footprint, gpr32(ctx, kGp) + static_cast<uint32_t>(kPoseKeptKeysOffset), 8);
}

}  // namespace zant::native
