// Collision: sphere (guest 0x1d8310), the first triangle of a list of
// collision objects that a sphere touches, by its face or an edge.

#include "native/body_memory.h"
#include "native/collision_calls.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {

// The function's 368-byte frame and the 64 levels of the walk below it;
// the game's table of the three edges of a triangle.
constexpr uint32_t kSphereStackArea = 3440;
constexpr uint32_t kEdgeTable = 0x4721a0;

}  // namespace

bool nativeCollisionSphere(uint8_t*, R5900Context* ctx, NativeCall* call) {
  if (const char* reason = checkCollisionCall(*call, ctx, kSphereStackArea, kEdgeTable)) {
    call->decline(call, reason);
    return false;
  }
  // The search itself is still the recompiled function's.
  call->decline(call, kBodyNotBuilt);
  return false;
}

void footprintCollisionSphere(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, 29) - kSphereStackArea, kSphereStackArea);
  addRange(*footprint, gpr32(ctx, 4) + kCollisionResultOffset, kCollisionResultSize);
  addRange(*footprint, gpr32(ctx, 28) + static_cast<uint32_t>(kCollisionCountOffset), 4);
}

}  // namespace zant::native
