/*
 * Declares the entry points that let native code stand in for guest functions: bodies that carry
 * out a call, and footprint functions that name the guest ranges such a call may touch. Both sets
 * keep the fixed signatures of NativeBody and FootprintFunction, so they can be passed around as
 * plain function pointers. In a check the footprint function runs first, on the registers at the
 * call's entry, and its ranges decide which memory is saved, put back and compared around the
 * body.
 */
#pragma once

// The native bodies and their footprint functions.

#include "native/native_call.h"

namespace zant::native {

// A body that returns false has declined, and a check then runs the recompiled function from the
// same state, so tests that can decline belong before the first change to guest state.
bool nativeListsBlending(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeListsBlendingTest(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeJointMatrix(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeEmitColourPosition(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeJointOffset(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeAnimationLayerJoints(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeMatrixTimesVector(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeAnimationPose(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeAnimationTranslation(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeAnimationRotation(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeEffectFullScreen(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeCollisionSegment(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeSkinPositionColourMap(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeSkinPositionColour(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeCollisionSphere(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeTextGlyph(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeTextFontPage(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeTextureSend(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeTreeSegment(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
bool nativeTreeSphere(uint8_t* rdram, R5900Context* ctx, NativeCall* call);

// The list has room for 16 ranges. Outside deep and identity checks, a main memory range left out
// is not put back between the two runs, so the recompiled function would start from what the body
// wrote there.
void footprintListsBlending(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintListsBlendingTest(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintJointMatrix(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintEmitColourPosition(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintJointOffset(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintAnimationLayerJoints(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintMatrixTimesVector(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintAnimationPose(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintAnimationTranslation(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintAnimationRotation(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintEffectFullScreen(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintCollisionSegment(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintSkinPositionColourMap(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintSkinPositionColour(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintCollisionSphere(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintTextGlyph(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintTextFontPage(R5900Context* ctx, NativeCall* call, Footprint* footprint);
void footprintTextureSend(R5900Context* ctx, NativeCall* call, Footprint* footprint);
// Declared once, while there are two tree bodies, nativeTreeSegment and nativeTreeSphere.
void footprintTree(R5900Context* ctx, NativeCall* call, Footprint* footprint);

}  // namespace zant::native
