// Stand-ins of the bodies still to come: each declines with one reason and
// names no range. A body's own file replaces its two functions here.

#include "native/native_bodies.h"

namespace zant::native {

bool nativeEmitColourPosition(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeAnimationPose(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeSkinPositionColour(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}

void footprintEmitColourPosition(R5900Context*, NativeCall*, Footprint*) {}
void footprintAnimationPose(R5900Context*, NativeCall*, Footprint*) {}
void footprintSkinPositionColour(R5900Context*, NativeCall*, Footprint*) {}

}  // namespace zant::native
