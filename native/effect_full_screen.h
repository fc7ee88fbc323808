#pragma once

// The full-screen effect's checks, apart for its tests.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

// What the checks found: whether packets are built (a0 not 0), the frame
// table's entry of list n, the end tag it points at, and the list's place
// and size.
struct EffectCall {
  bool packets = false;
  uint32_t entry = 0, endTag = 0, list = 0, listSize = 0;
};

// The list size allowed for a pass count (a1) and a buffer size (t0).
uint32_t effectListSize(int32_t passCount, int32_t size);
// Null when the checks pass.
const char* checkEffectCall(const uint8_t* rdram, const R5900Context* ctx, EffectCall& out);

}  // namespace zant::native
