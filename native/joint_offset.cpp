// The joint-offset routine and the body of the function that is nothing but
// it (registered on request only).

#include "native/joint_offset.h"

#include <emmintrin.h>

#include <bit>

#include "native/body_memory.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {
constexpr uint32_t kOne = 0x3f800000u;
// Goes into branch_pc when the routine is done, next to the return address that goes into pc.
constexpr uint32_t kReturnBranch = 0x1bca10;
}  // namespace

const char* readJointOffset(const NativeCall& call, uint32_t v, uint32_t p, uint32_t j, uint32_t q,
                            const uint8_t* callerFrame, uint32_t callerFrameSize, JointOffsetRead& out) {
  uint8_t* frame = NativeCall::guestPointer(call, q - 32, 32);
  uint8_t* vector = NativeCall::guestPointer(call, v, 16);
  const uint8_t* pointer = NativeCall::guestPointer(call, p, 4);
  if (frame == nullptr || vector == nullptr || pointer == nullptr)
    return "the joint's frame, vector or model pointer is not in memory";
  const uint32_t model = readAt<uint32_t>(pointer);
  const uint8_t* modelWord = NativeCall::guestPointer(call, model + 44, 4);
  if (modelWord == nullptr) return "the joint's model is not in memory";
  const uint32_t m = readAt<uint32_t>(modelWord);
  // Entries are 8 bytes apart and the first 6 are read: model 0x500000, m 0x100 and j 3 give
  // 0x500118.
  const uint32_t entryAddress = model + m + 8 * j;
  const uint8_t* entry = NativeCall::guestPointer(call, entryAddress, 6);
  if (entry == nullptr) return "the joint's entry is not in memory";
  // The inputs are read here, before performJointOffset stores into the frame. That equals a run
  // with stores in between only if those stores can't change an input.
  if (rangesMeet(vector, 16, frame, 32) || rangesMeet(pointer, 4, frame, 32) ||
      rangesMeet(modelWord, 4, frame, 32) || rangesMeet(entry, 6, frame, 32))
    return "the joint's frame is not apart from what the routine reads and writes";
  if (callerFrame != nullptr &&
      (rangesMeet(pointer, 4, callerFrame, callerFrameSize) || rangesMeet(modelWord, 4, callerFrame, callerFrameSize) ||
       rangesMeet(entry, 6, callerFrame, callerFrameSize)))
    return "the joint's model is in the caller's frame";
  // Filled after the last check, so a refused read leaves `out` untouched.
  out.frame = frame;
  out.vector = vector;
  out.modelOffset = m;
  out.table = model + m;
  out.entry = entryAddress;
  out.x = readAt<int16_t>(entry, 0);
  out.y = readAt<int16_t>(entry, 2);
  out.z = readAt<int16_t>(entry, 4);
  return nullptr;
}

void performJointOffset(R5900Context* ctx, const JointOffsetRead& read) {
  // (x, y, z) converted together (each integer exactly), w = 1.0.
  const __m128 xyz = _mm_cvtepi32_ps(_mm_set_epi32(0, read.z, read.y, read.x));
  // The fourth lane converts from 0 to all zero bits, so OR puts the exact bits of 1.0 there.
  const __m128i vector = _mm_or_si128(_mm_castps_si128(xyz), _mm_set_epi32(static_cast<int>(kOne), 0, 0, 0));
  // 0xaa copies lane 2 to every lane, which brings the bits of z down to where they can be
  // extracted: z = -2 gives 0xc0000000.
  const uint32_t z = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(vector, 0xaa)));
  // The address fills both halves: 0x00500100 becomes 0x0050010000500100.
  const uint64_t table = read.table | (uint64_t{read.table} << 32);
  writeAt<uint64_t>(read.frame, 0, table);
  // Unaligned stores, because readJointOffset checks no alignment.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(read.frame + 16), vector);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(read.vector), vector);
  setGpr64(ctx, 1, kOne);
  setGpr64(ctx, 2, gpr64(ctx, 4));
  // The same 8 bytes as the upper half of the vector: z low, 1.0 high.
  setGpr64(ctx, 3, z | (uint64_t{kOne} << 32));
  setGpr64(ctx, 5, sext32(read.modelOffset));
  setGpr64(ctx, 6, sext32(read.entry));
  // The stack pointer keeps its low 32 bits; just the upper half is rewritten as their sign
  // extension.
  setGpr64(ctx, 29, sext32(gpr32(ctx, 29)));
  ctx->f[0] = std::bit_cast<float>(z);
  ctx->f[1] = 1.0f;
  ctx->pc = gpr32(ctx, 31);
  ctx->in_delay_slot = false;
  ctx->branch_pc = kReturnBranch;
}

bool nativeJointOffset(uint8_t*, R5900Context* ctx, NativeCall* call) {
  JointOffsetRead read;
  // With a null caller frame the second overlap check is skipped. Nothing has been written when
  // the call is declined.
  if (const char* reason = readJointOffset(*call, gpr32(ctx, 4), gpr32(ctx, 5), gpr32(ctx, 6), gpr32(ctx, 29),
                                           nullptr, 0, read)) {
    call->decline(call, reason);
    return false;
  }
  performJointOffset(ctx, read);
  return true;
}

void footprintJointOffset(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  // The whole frame is declared, although performJointOffset leaves its bytes 8 to 15 alone.
  addRange(*footprint, gpr32(ctx, 29) - 32, 32);
  addRange(*footprint, gpr32(ctx, 4), 16);
}

}  // namespace zant::native
