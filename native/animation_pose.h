#pragma once

// The pose of an animated object's skeleton (guest 0x1b2e84): every active
// animation slot evaluated through the layer function, the slots blended
// against the rest pose, within their groups and group onto group, then the
// joint matrices, the root, the attachments and the skeleton's call.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

inline constexpr uint32_t kAnimationPoseAddress = 0x1b2e84;
inline constexpr uint32_t kPoseSkeletonCallAddress = 0x1bca18;
// The frame and the callees' frames below it.
inline constexpr uint32_t kPoseFrameSize = 848;
inline constexpr uint32_t kPoseStackSize = 2896;
// The per-joint word table of the game the function reads (n + 1 words).
inline constexpr uint32_t kPoseJointTableAddress = 0x6cd0f0;
// The kept key indexes of the two samplers, below gp.
inline constexpr int32_t kPoseKeptKeysOffset = -6344;
// The pose blocks hold 128 records, but the touched-joint words of the frame
// hold 128 joints only: from 128 on they lie over the frame's scratch words
// and saved registers. Larger skeletons are left to the recompiled function.
inline constexpr uint32_t kPoseScratchpadJoints = 255;
inline constexpr uint32_t kPoseFrameJoints = 128;

inline constexpr const char* kPoseStackText = "the stack is not in main memory";
inline constexpr const char* kPoseObjectText = "the object or its skeleton is not in main memory";
inline constexpr const char* kPoseScratchpadText = "more joints than the scratchpad holds";
inline constexpr const char* kPoseFrameText = "more joints than the frame holds";

// The joint count read through the object (a0) and its skeleton; false when
// the object's skeleton field or the skeleton's count is not plain main
// memory.
bool poseJointCount(const NativeCall& call, uint32_t object, uint32_t& count);

// The checks of the body in their order: null when the call may run, else
// the reason it declines.
const char* poseDeclineReason(const NativeCall& call, const R5900Context* ctx);

// The joint loop on `ctx` from its head (v1 the first pose record, a0 its
// matrix, a1 the joints, at least 1), with the matrices, registers, Q and
// flags its passes leave: true at its end, false when it left at its loop
// head. The body runs it inside its run; tests run it on poses of their own.
bool poseJointLoop(uint8_t* rdram, R5900Context* ctx, NativeCall* call);

}  // namespace zant::native
