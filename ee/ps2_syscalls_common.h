#pragma once

// Helpers the kernel-call files share: arguments, the v0 result, unaligned
// words in guest records, and the scheduler a call works on.

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "ee/ee_context.h"
#include "ee/ps2_syscalls.h"
#include "runtime/r5900_context.h"

namespace ps2_syscalls::detail {

// Argument n (a0 = 0 ... a3 = 3, then t0...) as its low 32 bits.
inline uint32_t arg(const R5900Context* ctx, int n) { return ctx->r[4 + n].u32[0]; }
inline int32_t sarg(const R5900Context* ctx, int n) { return static_cast<int32_t>(ctx->r[4 + n].u32[0]); }
inline void result(R5900Context* ctx, int32_t v) { ee_context::setResult(*ctx, v); }

inline uint32_t load32(const uint8_t* p, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}
inline void store32(uint8_t* p, uint32_t offset, uint32_t v) { std::memcpy(p + offset, &v, 4); }

// The call's scheduler, synchronised with its context; `what` names the kind
// of call in the error when there is none.
inline EeScheduler& schedulerFor(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                                 const char* what = "a kernel call without an EE scheduler") {
  EeScheduler* s = syncSchedulerContext(rdram, ctx, runtime);
  if (!s) throw std::logic_error(what);
  return *s;
}

}  // namespace ps2_syscalls::detail
