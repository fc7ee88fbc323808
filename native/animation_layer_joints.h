#pragma once

// One animation layer of a model sampled into per-joint transforms (guest
// 0x1ba8e8): the cursor set-up and the joint test done inline, the two
// samplers called as guest functions.

#include <cstdint>

namespace zant::native {

inline constexpr uint32_t kLayerJointsAddress = 0x1ba8e8;
inline constexpr uint32_t kCursorSetupAddress = 0x1a4f20;
inline constexpr uint32_t kJointTestAddress = 0x1a4f88;
inline constexpr uint32_t kTranslationSamplerAddress = 0x1a5340;
inline constexpr uint32_t kRotationSamplerAddress = 0x1a5468;

// The code offsets (from the function) of the loop without a mask and with
// one: the joint test's call, its return, the translation call, its return,
// the rotation call, its return, the loop's end test (and, without a mask,
// the exit).
inline constexpr uint32_t kLayerLoopPlain[8] = {0xb4, 0xbc, 0x110, 0x118, 0x124, 0x12c, 0x160, 0x168};
inline constexpr uint32_t kLayerLoopMasked[7] = {0x180, 0x188, 0x1e0, 0x1e8, 0x1f4, 0x1fc, 0x240};

}  // namespace zant::native
