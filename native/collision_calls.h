#pragma once

// The collision bodies' guest call of the matrix-times-vector routine
// (0x381c60): its body in place when its pointer checks pass and interrupts
// are on, else the guest routine through NativeCall::callGuest.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

// a0 = the result, a1 = the matrix, a2 = the vector and ra = `returnAddress`
// set by the caller. True when the routine returned to the caller; false
// when the caller must stop with the state as it stands (pc at the routine's
// entry with the call set up, or at a resume point inside it).
bool callMatrixRoutine(R5900Context* ctx, NativeCall& call, uint32_t returnAddress);

}  // namespace zant::native
