// The collision bodies' call of the matrix routine.

#include "native/collision_calls.h"

#include "native/matrix_times_vector.h"
#include "native/native_bodies.h"

namespace zant::native {

bool callMatrixRoutine(R5900Context* ctx, NativeCall& call, uint32_t returnAddress) {
  if (matrixTimesVectorPointerCheck(call, ctx) == nullptr && (ctx->cop0_status & R5900Context::kStatusEie) != 0) {
    ctx->pc = kMatrixTimesVectorAddress;
    if (charge(call, 8)) return false;
    nativeMatrixTimesVector(call.rdram, ctx, &call);
    return ctx->pc == returnAddress;
  }
  if (call.callGuest == nullptr) {
    ctx->pc = kMatrixTimesVectorAddress;
    return false;
  }
  return call.callGuest(&call, kMatrixTimesVectorAddress, kCallPlain);
}

}  // namespace zant::native
