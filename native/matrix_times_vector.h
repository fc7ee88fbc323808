#pragma once

// The matrix-times-vector function (guest 0x381c60): one vector by a 4 x 4
// matrix on VU0 with interrupts off. Besides its body, the collision bodies
// use its pointer checks, which hand back the reason instead of declining,
// before they run the body for their own calls of the function.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

inline constexpr uint32_t kMatrixTimesVectorAddress = 0x381c60;
inline constexpr uint32_t kInterruptsOffAddress = 0x3b4340;
inline constexpr uint32_t kInterruptsOnAddress = 0x3b4398;

// NativeCall::guestPointer for an address that is a multiple of `alignment`
// (a power of two); null for any other.
uint8_t* alignedGuestPointer(const NativeCall& call, uint32_t address, uint32_t size, uint32_t alignment);

// The translations and the frame test of the body: null when they pass,
// else the reason. Interrupts are not looked at.
const char* matrixTimesVectorPointerCheck(const NativeCall& call, const R5900Context* ctx);

}  // namespace zant::native
