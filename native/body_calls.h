#pragma once

// Three small routines the display-list, effect and emit bodies share: a
// decline that also works for a call without the operation, a register
// write as generated code does it, and a plain call of a guest function.

#include "native/native_call.h"

namespace zant::native {

// Declines with `reason` when the call can; always false, for `return`.
inline bool declineAndFail(NativeCall* call, const char* reason) {
  if (call->decline != nullptr) call->decline(call, reason);
  return false;
}

// General register n's low 64 bits take the sign extension of a 32-bit
// value; the upper 64 keep theirs.
inline void setRegister(R5900Context* ctx, int n, uint32_t value) {
  ctx->r[n].u64[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
}

// Runs the guest function at `address` as a plain call (8 cycles, then the
// call): true when it came back, false when the body must leave now or the
// call has no such operation.
inline bool callGuestFunction(NativeCall* call, uint32_t address) {
  return call->callGuest != nullptr && call->callGuest(call, address, kCallPlain);
}

}  // namespace zant::native
