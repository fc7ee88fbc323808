#pragma once

// The joint-offset routine: one joint's offset read from a model's joint
// table and returned as (x, y, z, 1.0). The joint-matrix body performs it
// inline at its call of the routine; the joint-offset body performs it for a
// call on its own.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

inline constexpr uint32_t kJointOffsetAddress = 0x1bc998;

// What the checks found, for the effects.
struct JointOffsetRead {
  uint8_t* frame;   // the routine's 32-byte frame below q
  uint8_t* vector;  // 16 bytes at v
  uint32_t modelOffset;  // m
  uint32_t table;        // M + m
  uint32_t entry;        // E = M + m + 8 j
  int16_t x, y, z;
};

// The checks, in order: null when they pass (and `out` is filled), else the
// reason. `callerFrame` (may be null) is the host range the routine's caller
// works in; the model pointer, the model word and the entry must lie apart
// from it.
const char* readJointOffset(const NativeCall& call, uint32_t v, uint32_t p, uint32_t j, uint32_t q,
                            const uint8_t* callerFrame, uint32_t callerFrameSize, JointOffsetRead& out);

// The effects on memory and on the registers of the context as it stands at
// the routine's entry (a0 the vector, sp the caller's, ra the return).
void performJointOffset(R5900Context* ctx, const JointOffsetRead& read);

}  // namespace zant::native
