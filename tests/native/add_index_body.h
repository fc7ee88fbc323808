#pragma once

// The translated reference add_index (tests/native/guest/references.S) and
// a body of the tests' own that stands for it exactly, or with one planted
// fault; shared by the native layer's tests and benchmarks.

#include <cstdint>
#include <cstring>

#include "guest/native_refs/guest_code.h"
#include "native/native_call.h"

namespace zant::test {

using namespace zant::native;

inline const zt_native_refs::TranslatedFunction& translated(const char* name) {
  for (uint32_t i = 0; i < zt_native_refs::kFunctionCount; ++i)
    if (std::strcmp(zt_native_refs::kFunctions[i].name, name) == 0) return zt_native_refs::kFunctions[i];
  return zt_native_refs::kFunctions[0];  // the tests name only functions that exist
}
inline uint32_t entryOf(const char* name) { return translated(name).entry; }

enum class Fault { kNone, kExtraCycle, kWritesOutside, kChangesThenDeclines, kWrongWord, kIgnoresLeave };
inline Fault fault = Fault::kNone;

inline void setSigned(R5900Context* ctx, int i, uint32_t v) { setGpr64(ctx, i, uint64_t(int64_t(int32_t(v)))); }

// add_index in host code: the same registers, words and cycles, and the same
// resume point (the loop head) when a charge says leave.
inline bool addIndexBody(uint8_t*, R5900Context* ctx, NativeCall* call) {
  const uint32_t words = gpr32(ctx, 4), count = gpr32(ctx, 5);
  uint8_t* p = count == 0 ? nullptr : NativeCall::guestPointer(*call, words, count * 4);
  if (p == nullptr) {
    call->decline(call, "no words");
    return false;
  }
  if (count >= 4096) {
    call->decline(call, "too many words");
    return false;
  }
  if (fault == Fault::kChangesThenDeclines) {
    p[0] ^= 1;
    call->decline(call, "changed its mind");
    return false;
  }
  uint32_t sum = 0, i = 0, word = 0;
  const auto leaveState = [&] {
    setSigned(ctx, 2, sum);
    setSigned(ctx, 8, i);
    setSigned(ctx, 9, word);
    setSigned(ctx, 4, words + 4 * i);
  };
  for (;;) {
    std::memcpy(&word, p + 4 * i, 4);
    word += i + (fault == Fault::kWrongWord && i == 1 ? 1 : 0);
    std::memcpy(p + 4 * i, &word, 4);
    sum += word;
    ++i;
    if (i == count) break;
    if (charge(*call, 32) && fault != Fault::kIgnoresLeave) {
      leaveState();
      ctx->pc = entryOf("add_index") + 8;
      return true;
    }
  }
  if (fault == Fault::kExtraCycle) charge(*call, 1);
  if (fault == Fault::kWritesOutside) *NativeCall::guestPointer(*call, words + count * 4 + 64, 1) ^= 0x80;
  leaveState();
  ctx->pc = gpr32(ctx, 31);
  return true;
}

inline void addIndexFootprint(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  footprint->ranges[0] = {gpr32(ctx, 4), gpr32(ctx, 5) * 4};
  footprint->count = 1;
}

}  // namespace zant::test
