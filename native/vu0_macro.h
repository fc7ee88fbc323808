#pragma once

// VU0 macro-mode arithmetic as the game's recompiled code computes it, for
// the native bodies that stand for such code: operands and results clamped
// (an infinity or NaN becomes the largest finite value of its sign),
// products and sums rounded separately in the default rounding mode (never
// fused, denormals kept), and the MAC and status flags with their sticky
// bits. The micro-mode model of vu/vu_float.h follows other rules and is not
// used here. Stateless; every function is inline.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "runtime/r5900_context.h"

namespace zant::native::vu0 {

// Four lanes x, y, z, w (u32[0] to u32[3]) as their bits.
using Lanes = __m128i;

inline Lanes load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, Lanes v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline Lanes lanes(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return _mm_set_epi32(static_cast<int>(w), static_cast<int>(z), static_cast<int>(y), static_cast<int>(x));
}
inline uint32_t lane(Lanes v, int i) {
  uint32_t out[4];
  store(out, v);
  return out[i];
}

// Exponent all ones: sign | 0x7f7fffff.
inline Lanes clamp(Lanes v) {
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  const __m128i isMax = _mm_cmpeq_epi32(_mm_and_si128(v, exponent), exponent);
  const __m128i clamped = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0x80000000u))),
                                       _mm_set1_epi32(0x7f7fffff));
  return _mm_or_si128(_mm_andnot_si128(isMax, v), _mm_and_si128(isMax, clamped));
}
inline uint32_t clamp(uint32_t b) {
  return (b & 0x7f800000u) == 0x7f800000u ? (b & 0x80000000u) | 0x7f7fffffu : b;
}

// Clamped operands, one rounding, clamped result.
inline Lanes mul(Lanes a, Lanes b) {
  return clamp(_mm_castps_si128(_mm_mul_ps(_mm_castsi128_ps(clamp(a)), _mm_castsi128_ps(clamp(b)))));
}
inline Lanes add(Lanes a, Lanes b) {
  return clamp(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(clamp(a)), _mm_castsi128_ps(clamp(b)))));
}
inline Lanes broadcast(Lanes v, int i) {
  switch (i) {
    case 0: return _mm_shuffle_epi32(v, 0x00);
    case 1: return _mm_shuffle_epi32(v, 0x55);
    case 2: return _mm_shuffle_epi32(v, 0xaa);
    default: return _mm_shuffle_epi32(v, 0xff);
  }
}

// The zero and sign bits of a result over the lanes of `dest` (x = bit 3 ...
// w = bit 0, the MAC order), as MAC (sign << 4 | zero).
inline uint32_t macOf(Lanes v, uint32_t dest = 0xf) {
  // movemask numbers the lanes x = bit 0; the MAC groups number them x = bit 3.
  static constexpr uint8_t kReverse[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  const __m128i zero = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(0x7f800000)), _mm_setzero_si128());
  const uint32_t z = kReverse[_mm_movemask_ps(_mm_castsi128_ps(zero))] & dest;
  const uint32_t s = kReverse[_mm_movemask_ps(_mm_castsi128_ps(v))] & dest;
  return (s << 4) | z;
}

// MAC and status across a sequence of flag-setting operations: each one
// replaces MAC and the current zero and sign bits of status; the sticky bits
// 6 and 7 gather every operation's. Bits 2, 3 and 12 to 15 of status clear.
struct Flags {
  uint32_t mac;
  uint32_t current;  // h of the last operation: 2 any sign, 1 any zero
  uint32_t sticky;   // h of every operation, ORed

  void note(uint32_t m) {
    mac = m;
    current = ((m & 0xf0) ? 2u : 0u) | ((m & 0x0f) ? 1u : 0u);
    sticky |= current;
  }
  void note(Lanes v, uint32_t dest = 0xf) { note(macOf(v, dest)); }
  // The identity build from a valid vf0: MAC 0, current 0, sticky zero bit.
  void noteIdentityBuild() {
    mac = 0;
    current = 0;
    sticky |= 1;
  }
  void writeTo(R5900Context* ctx) const {
    ctx->vu0_mac_flags = mac;
    ctx->vu0_status = (ctx->vu0_status & 0xff0u) | current | (sticky << 6);
  }
};

// One row of the multiply chain: ((A0 b.x + A1 b.y) + A2 b.z) + A3 b.w, each
// step flag-setting over all lanes; `acc` is the accumulator after the third.
inline Lanes chainRow(const Lanes a[4], Lanes b, Flags& flags, Lanes& acc) {
  const Lanes s1 = mul(a[0], broadcast(b, 0));
  const Lanes s2 = add(s1, mul(a[1], broadcast(b, 1)));
  const Lanes s3 = add(s2, mul(a[2], broadcast(b, 2)));
  const Lanes s4 = add(s3, mul(a[3], broadcast(b, 3)));
  acc = s3;
  // The sticky bits see every step's zero and sign lanes; MAC and the
  // current bits are the last step's.
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  auto zero = [&](Lanes v) { return _mm_cmpeq_epi32(_mm_and_si128(v, exponent), _mm_setzero_si128()); };
  const __m128i zeros = _mm_or_si128(_mm_or_si128(zero(s1), zero(s2)), zero(s3));
  const __m128i signs = _mm_or_si128(_mm_or_si128(s1, s2), s3);
  flags.sticky |= (_mm_movemask_ps(_mm_castsi128_ps(signs)) != 0 ? 2u : 0u) |
                  (_mm_movemask_ps(_mm_castsi128_ps(zeros)) != 0 ? 1u : 0u);
  flags.note(s4);
  return s4;
}

// The chain over the rows of B: row i of the result is chainRow(A, B_i), so
// the result is B x A with rows as vectors; `acc` ends as the last row's.
inline void chain(const Lanes a[4], const Lanes b[4], Lanes out[4], Flags& flags, Lanes& acc) {
  for (int i = 0; i < 4; ++i) out[i] = chainRow(a, b[i], flags, acc);
}

// The rows of the scale matrix of the word s (copied bit for bit).
inline void scaleMatrix(uint32_t s, Lanes out[4]) {
  out[0] = lanes(s, 0, 0, 0);
  out[1] = lanes(0, s, 0, 0);
  out[2] = lanes(0, 0, s, 0);
  out[3] = lanes(0, 0, 0, 0x3f800000u);
}
inline void identityMatrix(Lanes out[4]) { scaleMatrix(0x3f800000u, out); }

// vf0 as the chain's users require it: (0, 0, 0, 1.0) bit for bit.
inline bool vf0Valid(const R5900Context* ctx) {
  static constexpr uint32_t kOne[4] = {0, 0, 0, 0x3f800000u};
  return std::memcmp(&ctx->vf[0], kOne, 16) == 0;
}

inline void setVf(R5900Context* ctx, int n, Lanes v) { store(&ctx->vf[n], v); }
inline void setAcc(R5900Context* ctx, Lanes v) { store(&ctx->vu0_acc, v); }

}  // namespace zant::native::vu0
