// Stand-ins of the bodies still to come: each declines with one reason and
// names no range. A body's own file replaces its two functions here.

#include "native/native_bodies.h"

namespace zant::native {

bool nativeCollisionSegment(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeCollisionSphere(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}

void footprintCollisionSegment(R5900Context*, NativeCall*, Footprint*) {}
void footprintCollisionSphere(R5900Context*, NativeCall*, Footprint*) {}

}  // namespace zant::native
