#pragma once

// Scalar guest floating point as the game's recompiled code computes it, for
// the bodies that stand for FPU and VU0 code: operands and results clamped
// (vu0::clamp), divisions by a zero or denormal divisor giving the largest
// value of the signs' exclusive or, the square root of the magnitude, the
// compares' integer keys (no unordered case) and VU0's division of Q. All
// inline and stateless; host single precision, round to nearest, never
// fused.

#include <bit>
#include <cmath>
#include <cstdint>

#include "native/vu0_macro.h"

namespace zant::native::guestfp {

inline constexpr uint32_t kSign = 0x80000000u;
inline constexpr uint32_t kExponent = 0x7f800000u;
inline constexpr uint32_t kLargest = 0x7f7fffffu;
inline constexpr uint32_t kOne = 0x3f800000u;
// Bit 23 of FCR31, the compare condition.
inline constexpr uint32_t kCompareBit = 0x800000u;

inline float value(uint32_t b) { return std::bit_cast<float>(b); }
inline uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
inline uint32_t clamp(uint32_t b) { return vu0::clamp(b); }

inline uint32_t add(uint32_t a, uint32_t b) { return clamp(bits(value(clamp(a)) + value(clamp(b)))); }
inline uint32_t sub(uint32_t a, uint32_t b) { return clamp(bits(value(clamp(a)) - value(clamp(b)))); }
inline uint32_t mul(uint32_t a, uint32_t b) { return clamp(bits(value(clamp(a)) * value(clamp(b)))); }
// The product clamped, then the sum clamped.
inline uint32_t madd(uint32_t acc, uint32_t a, uint32_t b) { return add(acc, mul(a, b)); }

// FPU division.
inline uint32_t fpuDivide(uint32_t a, uint32_t b) {
  if ((b & kExponent) == 0) return ((a ^ b) & kSign) | kLargest;
  return clamp(bits(value(clamp(a)) / value(clamp(b))));
}
// FPU square root: of the clamped operand's magnitude.
inline uint32_t fpuSqrt(uint32_t b) { return bits(std::sqrt(value(clamp(b) & ~kSign))); }

// The compares' key: 0 for exponent 0, else the low 31 bits, negated for a
// set sign.
inline int32_t compareKey(uint32_t b) {
  if ((b & kExponent) == 0) return 0;
  const auto magnitude = static_cast<int32_t>(b & 0x7fffffffu);
  return (b & kSign) != 0 ? -magnitude : magnitude;
}
inline bool lessEqual(uint32_t a, uint32_t b) { return compareKey(a) <= compareKey(b); }
inline bool less(uint32_t a, uint32_t b) { return compareKey(a) < compareKey(b); }
inline bool equal(uint32_t a, uint32_t b) { return compareKey(a) == compareKey(b); }
// FCR31 with the compare bit set to `c`, its other bits kept.
inline uint32_t withCompare(uint32_t fcr31, bool c) { return c ? fcr31 | kCompareBit : fcr31 & ~kCompareBit; }

// VU0's Q division: denormals flushed to zero of their sign and both
// operands clamped; a zero divisor gives the largest value of the signs'
// exclusive or; otherwise the quotient clamped and a denormal one flushed.
inline uint32_t flush(uint32_t b) {
  b = clamp(b);
  return (b & kExponent) == 0 ? (b & kSign) : b;
}
inline uint32_t divideQ(uint32_t a, uint32_t b) {
  a = flush(a);
  b = flush(b);
  if ((b & kExponent) == 0) return ((a ^ b) & kSign) | kLargest;
  return flush(bits(value(a) / value(b)));
}
// Q = a / sqrt(|b|) under the same rules.
inline uint32_t reciprocalRootQ(uint32_t a, uint32_t b) {
  a = flush(a);
  b = flush(b);
  if ((b & kExponent) == 0) return ((a ^ b) & kSign) | kLargest;
  return flush(bits(value(a) / std::sqrt(value(b & ~kSign))));
}

}  // namespace zant::native::guestfp
