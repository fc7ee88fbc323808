// The registrations of the native bodies, run before `main` in this order.
// Linked into the program as objects so that the linker keeps them.

#include <cstdlib>

#include "native/native_bodies.h"
#include "native/native_registry.h"

namespace zant::native {
namespace {

// The fifth body is registered only on request.
bool jointOffsetWanted() {
  const char* value = std::getenv("SKORVANHEL2_NATIVE_CALLEES");
  // Just the first character counts: "1" and "10" both ask for the body, while "0", an empty value
  // or an unset variable do not.
  return value != nullptr && value[0] == '1';
}

// The object holds nothing; constructing it is what adds the callee. This works before `main`
// because registry() creates its vector on first use, and it has to happen before configure copies
// that vector.
struct Registration {
  Registration(const NativeCallee& callee, bool wanted = true) {
    if (wanted) registerCallee(callee);
  }
};

// Each line gives the guest entry address, the role shown in messages, the body and its footprint.
// configure sorts by address, so the order here does not set the slot numbers; it matters when two
// entries share an address, where the earlier one is kept.
const Registration r1{NativeCallee{0x1b8138, "lists: blending", &nativeListsBlending, &footprintListsBlending}};
const Registration r2{NativeCallee{0x1b8600, "lists: blending, test", &nativeListsBlendingTest, &footprintListsBlendingTest}};
const Registration r3{NativeCallee{0x1b5964, "joint: matrix", &nativeJointMatrix, &footprintJointMatrix}};
const Registration r4{NativeCallee{0x1af7c8, "emit: colour, position", &nativeEmitColourPosition, &footprintEmitColourPosition}};
// The variable is read during static initialisation, so setting it from within `main` comes too
// late.
const Registration r5{NativeCallee{0x1bc998, "joint: offset", &nativeJointOffset, &footprintJointOffset}, jointOffsetWanted()};
const Registration r6{NativeCallee{0x1ba8e8, "animation: a layer's joints", &nativeAnimationLayerJoints, &footprintAnimationLayerJoints}};
const Registration r7{NativeCallee{0x381c60, "matrix * vector", &nativeMatrixTimesVector, &footprintMatrixTimesVector}};
const Registration r8{NativeCallee{0x1b2e84, "animation: pose", &nativeAnimationPose, &footprintAnimationPose}};
const Registration r9{NativeCallee{0x1a5340, "animation: translation", &nativeAnimationTranslation, &footprintAnimationTranslation}};
const Registration r10{NativeCallee{0x1a5468, "animation: rotation", &nativeAnimationRotation, &footprintAnimationRotation}};
const Registration r11{NativeCallee{0x280cbc, "effect: full screen", &nativeEffectFullScreen, &footprintEffectFullScreen}};
const Registration r12{NativeCallee{0x1d7b30, "collision: segment", &nativeCollisionSegment, &footprintCollisionSegment}};
const Registration r13{NativeCallee{0x1aea74, "skin: position, colour, map", &nativeSkinPositionColourMap, &footprintSkinPositionColourMap}};
const Registration r14{NativeCallee{0x1af040, "skin: position, colour", &nativeSkinPositionColour, &footprintSkinPositionColour}};
const Registration r15{NativeCallee{0x1d8310, "collision: sphere", &nativeCollisionSphere, &footprintCollisionSphere}};
const Registration r16{NativeCallee{0x1c5ea0, "text: a glyph drawn", &nativeTextGlyph, &footprintTextGlyph}};
const Registration r17{NativeCallee{0x1c599c, "text: a font's page sent", &nativeTextFontPage, &footprintTextFontPage}};
const Registration r18{NativeCallee{0x1c7b4c, "texture: sent to a place", &nativeTextureSend, &footprintTextureSend}};
// Both tree bodies, this one and the next, use the same footprint, so a change to footprintTree
// affects the two of them.
const Registration r19{NativeCallee{0x1d8158, "tree: segment", &nativeTreeSegment, &footprintTree}};
const Registration r20{NativeCallee{0x1d8a74, "tree: sphere", &nativeTreeSphere, &footprintTree}};

}  // namespace
}  // namespace zant::native
