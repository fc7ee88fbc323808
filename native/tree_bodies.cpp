// Tree: segment (guest 0x1d8158) and tree: sphere (guest 0x1d8a74), each the
// walk engine over a whole call.

#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/tree_walk.h"

namespace zant::native {

bool nativeTreeSegment(uint8_t*, R5900Context* ctx, NativeCall* call) {
  return runTreeWalk(kSegmentWalk, ctx, *call, &segmentNodeTest, nullptr);
}

bool nativeTreeSphere(uint8_t*, R5900Context* ctx, NativeCall* call) {
  return runTreeWalk(kSphereWalk, ctx, *call, &sphereNodeTest, nullptr);
}

// The 64 frames below sp and the count word (the triangle list lies in the
// scratchpad, which is kept whole).
void footprintTree(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, 29) - kTreeStackArea, kTreeStackArea);
  addRange(*footprint, gpr32(ctx, 28) + static_cast<uint32_t>(kSegmentWalk.countOffset), 4);
}

}  // namespace zant::native
