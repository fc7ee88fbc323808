#pragma once

// The collision queries' guest steps one by one: VU0 macro operations on
// the context with their MAC and status effects, FPU moves and compares,
// and the GPR write forms of generated code. Shared by the segment and the
// sphere query, whose bodies stand for their functions step for step.

#include <cstdint>

#include "native/guest_float.h"
#include "native/native_call.h"
#include "native/vu0_macro.h"

namespace zant::native::steps {

using vu0::Lanes;

enum Gpr {
  kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12,
  kT5 = 13, kT6 = 14, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22, kS7 = 23, kGp = 28,
  kSp = 29, kFp = 30, kRa = 31
};

// Destinations in the MAC order (x = 8 ... w = 1).
inline constexpr uint32_t kX = 0x8, kW = 0x1, kXyz = 0xe, kXyzw = 0xf;
inline constexpr int kAcc = -1;

// The lanes of `dest` as an all-ones mask per lane.
inline __m128i laneMask(uint32_t dest) {
  return _mm_set_epi32((dest & 1) ? -1 : 0, (dest & 2) ? -1 : 0, (dest & 4) ? -1 : 0, (dest & 8) ? -1 : 0);
}

inline Lanes sub(Lanes a, Lanes b) {
  return vu0::clamp(_mm_castps_si128(_mm_sub_ps(_mm_castsi128_ps(vu0::clamp(a)), _mm_castsi128_ps(vu0::clamp(b)))));
}
inline Lanes madd(Lanes acc, Lanes a, Lanes b) { return vu0::add(acc, vu0::mul(a, b)); }
inline Lanes msub(Lanes acc, Lanes a, Lanes b) { return sub(acc, vu0::mul(a, b)); }
// (y, z, x, w) and (z, x, y, w): the outer product's operand orders.
inline Lanes yzx(Lanes v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 0, 2, 1)); }
inline Lanes zxy(Lanes v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 0, 2)); }
inline Lanes bc(Lanes v, int i) { return vu0::broadcast(v, i); }

inline Lanes vf(const R5900Context* ctx, int n) { return n == kAcc ? vu0::load(&ctx->vu0_acc) : vu0::load(&ctx->vf[n]); }
// A move or a load: the lanes of `dest`, no flags.
inline void move(R5900Context* ctx, int n, Lanes v, uint32_t dest = kXyzw) {
  Reg128* d = n == kAcc ? &ctx->vu0_acc : &ctx->vf[n];
  const __m128i m = laneMask(dest);
  vu0::store(d, _mm_or_si128(_mm_and_si128(m, v), _mm_andnot_si128(m, vu0::load(d))));
}
// A flag-setting operation's result into the lanes of `dest`.
inline void op(R5900Context* ctx, int n, Lanes r, uint32_t dest) {
  if (n != 0) move(ctx, n, r, dest);
  const uint32_t mac = vu0::macOf(r, dest);
  ctx->vu0_mac_flags = mac;
  const uint32_t z = (mac & 0x0f) != 0 ? 1u : 0u, s = (mac & 0xf0) != 0 ? 1u : 0u;
  ctx->vu0_status = (ctx->vu0_status & 0xff0u) | z | (s << 1) | (z << 6) | (s << 7);
}
// The x lane's sum of a vector's x, y and z: x += y, then x += z.
inline void sumInX(R5900Context* ctx, int n) {
  op(ctx, n, vu0::add(vf(ctx, n), bc(vf(ctx, n), 1)), kX);
  op(ctx, n, vu0::add(vf(ctx, n), bc(vf(ctx, n), 2)), kX);
}
// d.xyz = ACC - b.yzx x a.zxy after ACC.xyz = a.yzx x b.zxy: a x b.
inline void cross(R5900Context* ctx, int d, int a, int b) {
  op(ctx, kAcc, vu0::mul(yzx(vf(ctx, a)), zxy(vf(ctx, b))), kXyz);
  op(ctx, d, msub(vf(ctx, kAcc), yzx(vf(ctx, b)), zxy(vf(ctx, a))), kXyz);
}

inline uint32_t lane(const R5900Context* ctx, int n, int i) { return ctx->vf[n].u32[i]; }

// GPR forms: a 32-bit result sign-extended, a 64-bit copy, 128 bits.
inline void set32(R5900Context* ctx, int i, uint32_t v) {
  ctx->r[i].u64[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
}
inline void set64(R5900Context* ctx, int i, uint64_t v) { ctx->r[i].u64[0] = v; }
inline uint32_t get32(const R5900Context* ctx, int i) { return static_cast<uint32_t>(ctx->r[i].u64[0]); }
inline uint64_t get64(const R5900Context* ctx, int i) { return ctx->r[i].u64[0]; }
inline void set128(R5900Context* ctx, int i, Lanes v) { vu0::store(&ctx->r[i], v); }
inline Lanes get128(const R5900Context* ctx, int i) { return vu0::load(&ctx->r[i]); }

// FPU registers by their bits; the compare condition.
inline uint32_t fpr(const R5900Context* ctx, int n) { return guestfp::bits(ctx->f[n]); }
inline void setFpr(R5900Context* ctx, int n, uint32_t b) { ctx->f[n] = guestfp::value(b); }
inline void compare(R5900Context* ctx, bool c) { ctx->fcr31 = guestfp::withCompare(ctx->fcr31, c); }
inline bool condition(const R5900Context* ctx) { return (ctx->fcr31 & guestfp::kCompareBit) != 0; }
// QMFC2 of vf[n] into t4, then MTC1 of its low word into f[m].
inline uint32_t vfToFpr(R5900Context* ctx, int n, int m, int gpr = kT4) {
  set128(ctx, gpr, vf(ctx, n));
  setFpr(ctx, m, lane(ctx, n, 0));
  return lane(ctx, n, 0);
}

// 128 bits at a host view of guest memory.
inline Lanes load128(const uint8_t* p, uint32_t offset = 0) { return vu0::load(p + offset); }
inline void store128(uint8_t* p, uint32_t offset, Lanes v) { vu0::store(p + offset, v); }

// The functions' wait loop of one back edge at `branch` (head branch - 20):
// v1 counts 0, -1, -2 against v0 = -1; 32 cycles for the back edge. True =
// leave now, at the head.
inline bool waitLoop(R5900Context* ctx, NativeCall& call, uint32_t branch) {
  set32(ctx, kV1, 0);
  set32(ctx, kV0, 0xffffffffu);
  ctx->branch_pc = branch;
  set32(ctx, kV1, 0xffffffffu);
  if (charge(call, 32)) {
    ctx->pc = branch - 20;
    return true;
  }
  set32(ctx, kV1, 0xfffffffeu);
  return false;
}

}  // namespace zant::native::steps
