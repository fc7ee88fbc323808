// Stand-ins of the bodies still to come: each declines with one reason and
// names no range. A body's own file replaces its two functions here.

#include "native/native_bodies.h"

namespace zant::native {

bool nativeListsBlending(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeListsBlendingTest(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeEmitColourPosition(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeEffectFullScreen(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeCollisionSegment(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeSkinPositionColourMap(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeSkinPositionColour(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeCollisionSphere(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeTreeSegment(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}
bool nativeTreeSphere(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, kBodyNotBuilt);
  return false;
}

void footprintListsBlending(R5900Context*, NativeCall*, Footprint*) {}
void footprintListsBlendingTest(R5900Context*, NativeCall*, Footprint*) {}
void footprintEmitColourPosition(R5900Context*, NativeCall*, Footprint*) {}
void footprintEffectFullScreen(R5900Context*, NativeCall*, Footprint*) {}
void footprintCollisionSegment(R5900Context*, NativeCall*, Footprint*) {}
void footprintSkinPositionColourMap(R5900Context*, NativeCall*, Footprint*) {}
void footprintSkinPositionColour(R5900Context*, NativeCall*, Footprint*) {}
void footprintCollisionSphere(R5900Context*, NativeCall*, Footprint*) {}
void footprintTree(R5900Context*, NativeCall*, Footprint*) {}

}  // namespace zant::native
