// Collision: segment (guest 0x1d7b30), the first triangle of a list of
// collision objects that a segment in world space meets.

#include "native/body_memory.h"
#include "native/collision_calls.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {

// The function's 400-byte frame and the 64 levels of the walk below it.
constexpr uint32_t kSegmentStackArea = 3472;

}  // namespace

bool nativeCollisionSegment(uint8_t*, R5900Context* ctx, NativeCall* call) {
  if (const char* reason = checkCollisionCall(*call, ctx, kSegmentStackArea, 0)) {
    call->decline(call, reason);
    return false;
  }
  // The search itself is still the recompiled function's.
  call->decline(call, kBodyNotBuilt);
  return false;
}

void footprintCollisionSegment(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, 29) - kSegmentStackArea, kSegmentStackArea);
  addRange(*footprint, gpr32(ctx, 4) + kCollisionResultOffset, kCollisionResultSize);
  addRange(*footprint, gpr32(ctx, 28) + static_cast<uint32_t>(kCollisionCountOffset), 4);
}

}  // namespace zant::native
