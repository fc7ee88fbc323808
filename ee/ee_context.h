#pragma once

// Register writes the scheduler makes on guest contexts.

#include <cstdint>

#include "runtime/r5900_context.h"

namespace ee_context {

// The low 64 bits of GPR n; the high 64 bits keep their value.
inline void setGpr64(R5900Context& c, uint32_t n, uint64_t value) { c.setGpr64(n, value); }

// A 32-bit value sign-extended into the low 64 bits of GPR n.
inline void setGpr32(R5900Context& c, uint32_t n, uint32_t value) {
  setGpr64(c, n, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))));
}

// A kernel result in v0 as a whole 128-bit register: sign-extended into the
// low 64 bits, the high 64 bits zero.
inline void setResult(R5900Context& c, int32_t value) {
  c.r[2].s64[0] = value;
  c.r[2].u64[1] = 0;
}

}  // namespace ee_context
