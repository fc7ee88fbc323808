#pragma once

// The collision bodies' guest call of the matrix-times-vector routine
// (0x381c60): its body in place when its pointer checks pass and interrupts
// are on, else the guest routine through NativeCall::callGuest; and the
// checks the two collision queries (segment 0x1d7b30, sphere 0x1d8310) share.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

// a0 = the result, a1 = the matrix, a2 = the vector and ra = `returnAddress`
// set by the caller. True when the routine returned to the caller; false
// when the caller must stop with the state as it stands (pc at the routine's
// entry with the call set up, or at a resume point inside it).
bool callMatrixRoutine(R5900Context* ctx, NativeCall& call, uint32_t returnAddress);

// The query's size and the part of it the call writes.
inline constexpr uint32_t kCollisionQuerySize = 132;
inline constexpr uint32_t kCollisionResultOffset = 64;
inline constexpr uint32_t kCollisionResultSize = 68;
inline constexpr uint32_t kCollisionObjectSize = 140;
inline constexpr uint32_t kCollisionMaxObjects = 0x10000;
inline constexpr int32_t kCollisionCountOffset = -5708;  // of the triangle count word from gp
inline constexpr uint32_t kCollisionEdgeTableSize = 24;

// A query's checks with a0 = the query, a1 = the number of objects, a2 = the
// list, sp and gp as on entry: null when they pass, else the reason. The
// call uses [sp - stackSize, sp); `edgeTable` (0 for none) is a 24-byte table
// the call reads. Nothing is written.
const char* checkCollisionCall(const NativeCall& call, const R5900Context* ctx, uint32_t stackSize,
                               uint32_t edgeTable);

}  // namespace zant::native
