#pragma once

// The semantic helpers that the test toolchain's translated guest code calls:
// register access, the memory roads of every width (direct RDRAM with the
// 32 MiB wrap, or the runtime's slow path), the console's float rules (clamp,
// clamp with flush, compare key, division, float-to-word), the multiply and
// divide families, trapping arithmetic, VU0 lanes, flags and the division
// unit, the micro-program calls and the COP0 sequences.
//
// Everything here is inline and stateless. Only the translator's output and
// the tests include this header.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tests/toolchain/runtime_api.h"

namespace zt {

// Guest instructions executed, counted only by programs translated with
// --count-instructions.
inline constinit uint64_t executedInstructions = 0;

// --- General registers ------------------------------------------------------

inline uint64_t r64(const R5900Context* c, uint32_t n) { return c->r[n].u64[0]; }
inline uint32_t r32(const R5900Context* c, uint32_t n) { return c->r[n].u32[0]; }
inline int32_t s32(const R5900Context* c, uint32_t n) { return c->r[n].s32[0]; }
inline Reg128 r128(const R5900Context* c, uint32_t n) { return c->r[n]; }

// A 32-bit result: sign-extended into the low 64 bits, the upper 64 kept.
inline void set32(R5900Context* c, uint32_t n, uint32_t v) { c->r[n].s64[0] = int32_t(v); }
// A 64-bit result: the low 64 bits, the upper 64 kept.
inline void set64(R5900Context* c, uint32_t n, uint64_t v) { c->r[n].u64[0] = v; }
inline void set128(R5900Context* c, uint32_t n, const Reg128& v) { c->r[n] = v; }

inline uint64_t sext32(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }

inline Reg128 make128(uint64_t lo, uint64_t hi) {
  Reg128 v;
  v.u64[0] = lo;
  v.u64[1] = hi;
  return v;
}

// --- Memory -----------------------------------------------------------------
// A load or store of n bytes at guest address a: special addresses take the
// runtime's slow path of the width (which makes its own watch test); all
// others reach RDRAM at a & 0x1FFFFFF directly, one host access when the n
// bytes fit below 32 MiB and byte by byte with wrap-around otherwise. Stores
// on the direct road report to the write watch first. The caller has stored
// pc = the instruction's address.

inline uint8_t ld8(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]]
    return uint8_t(PS2Runtime::guestRead8(rt, m, c, a));
  return ps2_runtime::readGuest8(m, a);
}
inline uint16_t ld16(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]]
    return uint16_t(PS2Runtime::guestRead16(rt, m, c, a));
  return ps2_runtime::readGuest16(m, a);
}
inline uint32_t ld32(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]]
    return uint32_t(PS2Runtime::guestRead32(rt, m, c, a));
  return ps2_runtime::readGuest32(m, a);
}
inline uint64_t ld64(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]]
    return uint64_t(PS2Runtime::guestRead64(rt, m, c, a));
  return ps2_runtime::readGuest64(m, a);
}
inline Reg128 ld128(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]]
    return PS2Runtime::guestRead128(rt, m, c, a);
  return ps2_runtime::readGuest128(m, a);
}

inline void st8(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a, uint8_t v) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite8(rt, m, c, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 1)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 1, v, 0, "WRITE8", c);
  ps2_runtime::writeGuest8(m, a, v);
}
inline void st16(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a, uint16_t v) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite16(rt, m, c, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 2)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 2, v, 0, "WRITE16", c);
  ps2_runtime::writeGuest16(m, a, v);
}
inline void st32(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a, uint32_t v) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite32(rt, m, c, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 4)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 4, v, 0, "WRITE32", c);
  ps2_runtime::writeGuest32(m, a, v);
}
inline void st64(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a, uint64_t v) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite64(rt, m, c, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 8)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 8, v, 0, "WRITE64", c);
  ps2_runtime::writeGuest64(m, a, v);
}
inline void st128(uint8_t* m, R5900Context* c, PS2Runtime* rt, uint32_t a, const Reg128& v) {
  if (ps2_runtime::isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite128(rt, m, c, a, v.u8);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 16)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 16, v.u64[0], v.u64[1], "WRITE128", c);
  ps2_runtime::writeGuest128(m, a, v);
}

// The unaligned forms (little-endian). Each loads or stores the aligned word
// or doubleword that holds byte a, through the roads above, and merges.
// LWL always sign-extends its merged word; LWR does so when it loads the
// whole word (a & 3 == 0) and otherwise keeps the upper 32 bits.
inline uint64_t mergeLwl(uint64_t old, uint32_t word, uint32_t a) {
  const uint32_t k = a & 3;
  const uint32_t keep = 0x00FFFFFFu >> (8 * k);
  return sext32((word << (24 - 8 * k)) | (uint32_t(old) & keep));
}
inline uint64_t mergeLwr(uint64_t old, uint32_t word, uint32_t a) {
  const uint32_t k = a & 3;
  if (k == 0) return sext32(word);
  const uint32_t keep = ~(0xFFFFFFFFu >> (8 * k));
  return (old & 0xFFFFFFFF00000000ull) | ((word >> (8 * k)) | (uint32_t(old) & keep));
}
inline uint64_t mergeLdl(uint64_t old, uint64_t dword, uint32_t a) {
  const uint32_t k = a & 7;
  const uint64_t keep = 0x00FFFFFFFFFFFFFFull >> (8 * k);
  return (dword << (56 - 8 * k)) | (old & keep);
}
inline uint64_t mergeLdr(uint64_t old, uint64_t dword, uint32_t a) {
  const uint32_t k = a & 7;
  const uint64_t keep = k == 0 ? 0 : ~(~0ull >> (8 * k));
  return (dword >> (8 * k)) | (old & keep);
}
inline uint32_t mergeSwl(uint32_t memory, uint32_t value, uint32_t a) {
  const uint32_t k = a & 3;
  const uint32_t stored = 0xFFFFFFFFu >> (24 - 8 * k);
  return (memory & ~stored) | (value >> (24 - 8 * k));
}
inline uint32_t mergeSwr(uint32_t memory, uint32_t value, uint32_t a) {
  const uint32_t k = a & 3;
  return (memory & ~(0xFFFFFFFFu << (8 * k))) | (value << (8 * k));
}
inline uint64_t mergeSdl(uint64_t memory, uint64_t value, uint32_t a) {
  const uint32_t k = a & 7;
  const uint64_t stored = ~0ull >> (56 - 8 * k);
  return (memory & ~stored) | (value >> (56 - 8 * k));
}
inline uint64_t mergeSdr(uint64_t memory, uint64_t value, uint32_t a) {
  const uint32_t k = a & 7;
  return (memory & ~(~0ull << (8 * k))) | (value << (8 * k));
}

// --- Multiply and divide ----------------------------------------------------
// Every result goes into HI and LO (or HI1 and LO1 for the pipeline-1 forms)
// as sign-extended 32-bit halves.

inline uint64_t& hiOf(R5900Context* c, bool pipe1) { return pipe1 ? c->hi1 : c->hi; }
inline uint64_t& loOf(R5900Context* c, bool pipe1) { return pipe1 ? c->lo1 : c->lo; }

inline void setHiLo(R5900Context* c, bool pipe1, uint32_t hi, uint32_t lo) {
  hiOf(c, pipe1) = sext32(hi);
  loOf(c, pipe1) = sext32(lo);
}

// MULT / MULT1; the result is LO's value for the destination register.
inline uint32_t mult(R5900Context* c, bool pipe1, uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t(int64_t(int32_t(a)) * int64_t(int32_t(b)));
  setHiLo(c, pipe1, uint32_t(p >> 32), uint32_t(p));
  return uint32_t(p);
}
inline uint32_t multu(R5900Context* c, bool pipe1, uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t(a) * uint64_t(b);
  setHiLo(c, pipe1, uint32_t(p >> 32), uint32_t(p));
  return uint32_t(p);
}
// MADD / MADDU (and the pipeline-1 forms): {HI, LO} += the product.
inline uint32_t madd(R5900Context* c, bool pipe1, uint32_t a, uint32_t b) {
  const uint64_t acc = (uint64_t(uint32_t(hiOf(c, pipe1))) << 32) | uint32_t(loOf(c, pipe1));
  const uint64_t sum = acc + uint64_t(int64_t(int32_t(a)) * int64_t(int32_t(b)));
  setHiLo(c, pipe1, uint32_t(sum >> 32), uint32_t(sum));
  return uint32_t(sum);
}
inline uint32_t maddu(R5900Context* c, bool pipe1, uint32_t a, uint32_t b) {
  const uint64_t acc = (uint64_t(uint32_t(hiOf(c, pipe1))) << 32) | uint32_t(loOf(c, pipe1));
  const uint64_t sum = acc + uint64_t(a) * uint64_t(b);
  setHiLo(c, pipe1, uint32_t(sum >> 32), uint32_t(sum));
  return uint32_t(sum);
}
// DIV: a divisor of 0 gives LO = -1 (dividend >= 0) or +1 (negative) and
// HI = the dividend; 0x80000000 / -1 gives LO = 0x80000000 and HI = 0.
inline void div(R5900Context* c, bool pipe1, uint32_t a, uint32_t b) {
  const int32_t n = int32_t(a), d = int32_t(b);
  if (d == 0) {
    setHiLo(c, pipe1, a, n >= 0 ? 0xFFFFFFFFu : 1u);
  } else if (a == 0x80000000u && d == -1) {
    setHiLo(c, pipe1, 0, 0x80000000u);
  } else {
    setHiLo(c, pipe1, uint32_t(n % d), uint32_t(n / d));
  }
}
// DIVU: a divisor of 0 gives LO = all ones and HI = the dividend.
inline void divu(R5900Context* c, bool pipe1, uint32_t a, uint32_t b) {
  if (b == 0) {
    setHiLo(c, pipe1, a, 0xFFFFFFFFu);
  } else {
    setHiLo(c, pipe1, a % b, a / b);
  }
}

// --- Trapping arithmetic ----------------------------------------------------
// On signed overflow exception 12 is raised and the destination keeps its
// value; either way execution goes on with the next instruction.

inline void add32Trap(PS2Runtime* rt, R5900Context* c, uint32_t d, uint32_t a, uint32_t b) {
  int32_t r;
  if (__builtin_add_overflow(int32_t(a), int32_t(b), &r)) {
    ps2_runtime::raiseGuestException(rt, c, 12);
  } else if (d != 0) {
    set32(c, d, uint32_t(r));
  }
}
inline void sub32Trap(PS2Runtime* rt, R5900Context* c, uint32_t d, uint32_t a, uint32_t b) {
  int32_t r;
  if (__builtin_sub_overflow(int32_t(a), int32_t(b), &r)) {
    ps2_runtime::raiseGuestException(rt, c, 12);
  } else if (d != 0) {
    set32(c, d, uint32_t(r));
  }
}
inline void add64Trap(PS2Runtime* rt, R5900Context* c, uint32_t d, uint64_t a, uint64_t b) {
  int64_t r;
  if (__builtin_add_overflow(int64_t(a), int64_t(b), &r)) {
    ps2_runtime::raiseGuestException(rt, c, 12);
  } else if (d != 0) {
    set64(c, d, uint64_t(r));
  }
}
inline void sub64Trap(PS2Runtime* rt, R5900Context* c, uint32_t d, uint64_t a, uint64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(int64_t(a), int64_t(b), &r)) {
    ps2_runtime::raiseGuestException(rt, c, 12);
  } else if (d != 0) {
    set64(c, d, uint64_t(r));
  }
}

// --- Floats (FPU and VU0 alike) ---------------------------------------------
// Values travel as their bits. The host rounding mode is never changed.

inline constexpr uint32_t kMaxFloat = 0x7F7FFFFFu;  // 3.4028235e38
inline constexpr uint32_t kSign = 0x80000000u;
inline constexpr uint32_t kExponent = 0x7F800000u;

inline float fval(uint32_t bits) { return std::bit_cast<float>(bits); }
inline uint32_t fbits(float v) { return std::bit_cast<uint32_t>(v); }

// Exponent 255 (infinities and NaN) becomes the largest float of its sign.
inline uint32_t clamp(uint32_t b) { return (b & kExponent) == kExponent ? (b & kSign) | kMaxFloat : b; }
// The clamp, and exponent 0 (zero and denormals) becomes 0 of its sign.
inline uint32_t clampFlush(uint32_t b) {
  b = clamp(b);
  return (b & kExponent) == 0 ? (b & kSign) : b;
}
// The order the compares use: 0 for exponent 0, else the magnitude, negated
// for a set sign bit. +0, -0 and every denormal are equal; nothing is
// unordered.
inline int64_t compareKey(uint32_t b) {
  if ((b & kExponent) == 0) return 0;
  const int64_t magnitude = b & 0x7FFFFFFFu;
  return (b & kSign) ? -magnitude : magnitude;
}

// Arithmetic: operands clamped, the host operation, the result clamped.
// Operands and results with exponent 0 stay as the host computes them.
inline uint32_t fadd(uint32_t a, uint32_t b) { return clamp(fbits(fval(clamp(a)) + fval(clamp(b)))); }
inline uint32_t fsub(uint32_t a, uint32_t b) { return clamp(fbits(fval(clamp(a)) - fval(clamp(b)))); }
inline uint32_t fmul(uint32_t a, uint32_t b) { return clamp(fbits(fval(clamp(a)) * fval(clamp(b)))); }
// Division by a divisor with exponent 0 gives the largest float with the
// exclusive or of the operands' signs.
inline uint32_t fdiv(uint32_t a, uint32_t b) {
  if ((b & kExponent) == 0) return ((a ^ b) & kSign) | kMaxFloat;
  return clamp(fbits(fval(clamp(a)) / fval(clamp(b))));
}
// SQRT.S: the root of the magnitude of the clamped operand (a denormal's
// root is taken as the host computes it).
inline uint32_t fsqrt(uint32_t b) { return fbits(std::sqrt(fval(clamp(b) & ~kSign))); }
// acc + a * b and acc - a * b, each step clamped.
inline uint32_t fmadd(uint32_t acc, uint32_t a, uint32_t b) { return fadd(acc, fmul(a, b)); }
inline uint32_t fmsub(uint32_t acc, uint32_t a, uint32_t b) { return fsub(acc, fmul(a, b)); }

// Float to word: magnitudes of 2^31 and more (infinities and NaN included)
// saturate by the sign; everything else truncates toward zero.
inline uint32_t floatToWord(uint32_t b) {
  if ((b & kExponent) >= 0x4F000000u) return (b & kSign) ? 0x80000000u : 0x7FFFFFFFu;
  return uint32_t(int32_t(fval(b)));
}
inline uint32_t wordToFloat(uint32_t w) { return fbits(float(int32_t(w))); }

// The FPU registers and the condition bit (fcr31 bit 23).
inline uint32_t fpr(const R5900Context* c, uint32_t n) { return fbits(c->f[n]); }
inline void setFpr(R5900Context* c, uint32_t n, uint32_t bits) { c->f[n] = fval(bits); }
inline uint32_t fpuAcc(const R5900Context* c) { return fbits(c->fpu_acc); }
inline void setFpuAcc(R5900Context* c, uint32_t bits) { c->fpu_acc = fval(bits); }
inline constexpr uint32_t kFpuCondition = 0x800000u;
inline void setCondition(R5900Context* c, bool holds) {
  c->fcr31 = holds ? (c->fcr31 | kFpuCondition) : (c->fcr31 & ~kFpuCondition);
}
inline bool condition(const R5900Context* c) { return (c->fcr31 & kFpuCondition) != 0; }
inline void cEq(R5900Context* c, uint32_t a, uint32_t b) { setCondition(c, compareKey(a) == compareKey(b)); }
inline void cLt(R5900Context* c, uint32_t a, uint32_t b) { setCondition(c, compareKey(a) < compareKey(b)); }
inline void cLe(R5900Context* c, uint32_t a, uint32_t b) { setCondition(c, compareKey(a) <= compareKey(b)); }

// --- 128-bit multimedia -----------------------------------------------------

// Lane-wise operations on words (w), halfwords (h) and bytes (b); the
// "extend" forms interleave the lower (l) or upper (u) halves of rt and rs,
// rt's element first.
template <typename F>
inline Reg128 words(const Reg128& a, const Reg128& b, F f) {
  Reg128 r;
  for (int i = 0; i < 4; ++i) r.u32[i] = f(a.u32[i], b.u32[i]);
  return r;
}
inline Reg128 paddw(const Reg128& a, const Reg128& b) { return words(a, b, [](uint32_t x, uint32_t y) { return x + y; }); }
inline Reg128 psubw(const Reg128& a, const Reg128& b) { return words(a, b, [](uint32_t x, uint32_t y) { return x - y; }); }
inline Reg128 pcgtw(const Reg128& a, const Reg128& b) {
  return words(a, b, [](uint32_t x, uint32_t y) { return int32_t(x) > int32_t(y) ? 0xFFFFFFFFu : 0u; });
}
inline Reg128 pceqw(const Reg128& a, const Reg128& b) {
  return words(a, b, [](uint32_t x, uint32_t y) { return x == y ? 0xFFFFFFFFu : 0u; });
}
inline Reg128 pmaxw(const Reg128& a, const Reg128& b) {
  return words(a, b, [](uint32_t x, uint32_t y) { return int32_t(x) > int32_t(y) ? x : y; });
}
inline Reg128 pminw(const Reg128& a, const Reg128& b) {
  return words(a, b, [](uint32_t x, uint32_t y) { return int32_t(x) < int32_t(y) ? x : y; });
}
inline Reg128 paddh(const Reg128& a, const Reg128& b) {
  Reg128 r;
  for (int i = 0; i < 8; ++i) r.u16[i] = uint16_t(a.u16[i] + b.u16[i]);
  return r;
}
inline Reg128 psubh(const Reg128& a, const Reg128& b) {
  Reg128 r;
  for (int i = 0; i < 8; ++i) r.u16[i] = uint16_t(a.u16[i] - b.u16[i]);
  return r;
}
inline Reg128 paddb(const Reg128& a, const Reg128& b) {
  Reg128 r;
  for (int i = 0; i < 16; ++i) r.u8[i] = uint8_t(a.u8[i] + b.u8[i]);
  return r;
}
inline Reg128 psubb(const Reg128& a, const Reg128& b) {
  Reg128 r;
  for (int i = 0; i < 16; ++i) r.u8[i] = uint8_t(a.u8[i] - b.u8[i]);
  return r;
}
inline Reg128 pextlw(const Reg128& rs, const Reg128& rt) {
  Reg128 r;
  r.u32[0] = rt.u32[0];
  r.u32[1] = rs.u32[0];
  r.u32[2] = rt.u32[1];
  r.u32[3] = rs.u32[1];
  return r;
}
inline Reg128 pextuw(const Reg128& rs, const Reg128& rt) {
  Reg128 r;
  r.u32[0] = rt.u32[2];
  r.u32[1] = rs.u32[2];
  r.u32[2] = rt.u32[3];
  r.u32[3] = rs.u32[3];
  return r;
}
inline Reg128 pextlh(const Reg128& rs, const Reg128& rt) {
  Reg128 r;
  for (int i = 0; i < 4; ++i) {
    r.u16[2 * i] = rt.u16[i];
    r.u16[2 * i + 1] = rs.u16[i];
  }
  return r;
}
inline Reg128 pextuh(const Reg128& rs, const Reg128& rt) {
  Reg128 r;
  for (int i = 0; i < 4; ++i) {
    r.u16[2 * i] = rt.u16[4 + i];
    r.u16[2 * i + 1] = rs.u16[4 + i];
  }
  return r;
}
inline Reg128 pextlb(const Reg128& rs, const Reg128& rt) {
  Reg128 r;
  for (int i = 0; i < 8; ++i) {
    r.u8[2 * i] = rt.u8[i];
    r.u8[2 * i + 1] = rs.u8[i];
  }
  return r;
}
inline Reg128 pextub(const Reg128& rs, const Reg128& rt) {
  Reg128 r;
  for (int i = 0; i < 8; ++i) {
    r.u8[2 * i] = rt.u8[8 + i];
    r.u8[2 * i + 1] = rs.u8[8 + i];
  }
  return r;
}
// PPACW: the even words of rt, then those of rs.
inline Reg128 ppacw(const Reg128& rs, const Reg128& rt) {
  Reg128 r;
  r.u32[0] = rt.u32[0];
  r.u32[1] = rt.u32[2];
  r.u32[2] = rs.u32[0];
  r.u32[3] = rs.u32[2];
  return r;
}
inline Reg128 pcpyld(const Reg128& rs, const Reg128& rt) { return make128(rt.u64[0], rs.u64[0]); }
inline Reg128 pcpyud(const Reg128& rs, const Reg128& rt) { return make128(rs.u64[1], rt.u64[1]); }
inline Reg128 pand(const Reg128& a, const Reg128& b) { return make128(a.u64[0] & b.u64[0], a.u64[1] & b.u64[1]); }
inline Reg128 por(const Reg128& a, const Reg128& b) { return make128(a.u64[0] | b.u64[0], a.u64[1] | b.u64[1]); }
inline Reg128 pxor(const Reg128& a, const Reg128& b) { return make128(a.u64[0] ^ b.u64[0], a.u64[1] ^ b.u64[1]); }
inline Reg128 pnor(const Reg128& a, const Reg128& b) {
  return make128(~(a.u64[0] | b.u64[0]), ~(a.u64[1] | b.u64[1]));
}
// PCPYH: halfword 0 into the lower four, halfword 4 into the upper four.
inline Reg128 pcpyh(const Reg128& rt) {
  Reg128 r;
  for (int i = 0; i < 4; ++i) {
    r.u16[i] = rt.u16[0];
    r.u16[4 + i] = rt.u16[4];
  }
  return r;
}
// PROT3W: words (1, 2, 0, 3); PEXCW: words (0, 2, 1, 3).
inline Reg128 prot3w(const Reg128& rt) {
  Reg128 r;
  r.u32[0] = rt.u32[1];
  r.u32[1] = rt.u32[2];
  r.u32[2] = rt.u32[0];
  r.u32[3] = rt.u32[3];
  return r;
}
inline Reg128 pexcw(const Reg128& rt) {
  Reg128 r;
  r.u32[0] = rt.u32[0];
  r.u32[1] = rt.u32[2];
  r.u32[2] = rt.u32[1];
  r.u32[3] = rt.u32[3];
  return r;
}
// PLZCW: per low word of rs, the leading bits equal to the sign bit, minus 1.
inline uint64_t plzcw(const Reg128& rs) {
  auto count = [](uint32_t w) -> uint64_t {
    const uint32_t x = (w & kSign) ? ~w : w;
    return uint64_t(std::countl_zero(x) - 1);
  };
  return count(rs.u32[0]) | (count(rs.u32[1]) << 32);
}
template <typename F>
inline Reg128 eachWord(const Reg128& a, F f) {
  Reg128 r;
  for (int i = 0; i < 4; ++i) r.u32[i] = f(a.u32[i]);
  return r;
}
template <typename F>
inline Reg128 eachHalf(const Reg128& a, F f) {
  Reg128 r;
  for (int i = 0; i < 8; ++i) r.u16[i] = uint16_t(f(a.u16[i]));
  return r;
}
inline Reg128 psllw(const Reg128& a, uint32_t s) { return eachWord(a, [s](uint32_t w) { return w << s; }); }
inline Reg128 psrlw(const Reg128& a, uint32_t s) { return eachWord(a, [s](uint32_t w) { return w >> s; }); }
inline Reg128 psraw(const Reg128& a, uint32_t s) {
  return eachWord(a, [s](uint32_t w) { return uint32_t(int32_t(w) >> s); });
}
inline Reg128 psllh(const Reg128& a, uint32_t s) {
  return eachHalf(a, [s](uint16_t h) { return uint32_t(h) << (s & 15); });
}
inline Reg128 psrlh(const Reg128& a, uint32_t s) { return eachHalf(a, [s](uint16_t h) { return uint32_t(h) >> (s & 15); }); }
inline Reg128 psrah(const Reg128& a, uint32_t s) {
  return eachHalf(a, [s](uint16_t h) { return uint32_t(int32_t(int16_t(h)) >> (s & 15)); });
}

// QFSRV: the 256-bit value rs:rt shifted right by SA bits, low 128 kept.
// SA holds a bit count: MTSAB stores ((rs ^ imm) & 15) * 8, MTSAH
// ((rs ^ imm) & 7) * 16, MTSA the register's low bits as they are.
inline Reg128 qfsrv(const Reg128& rs, const Reg128& rt, uint32_t sa) {
  const uint32_t shift = sa & 127;
  Reg128 r;
  if (shift == 0) {
    r = rt;
  } else {
    r.u128 = (rt.u128 >> shift) | (rs.u128 << (128 - shift));
  }
  return r;
}

// --- VU0 macro mode ---------------------------------------------------------
// Lanes are x, y, z, w = 0..3 (x at the lowest address); in a destination
// mask x is 8, y 4, z 2, w 1; in the MAC flags x is bit 3 (zero) and 7 (sign).

struct Lanes {
  uint32_t v[4];
};

inline constexpr uint32_t kOne = 0x3F800000u;  // 1.0

// vf[0] always reads (0, 0, 0, 1.0).
inline Lanes vf(const R5900Context* c, uint32_t n) {
  if (n == 0) return {{0, 0, 0, kOne}};
  return {{c->vf[n].u32[0], c->vf[n].u32[1], c->vf[n].u32[2], c->vf[n].u32[3]}};
}
inline uint32_t vfLane(const R5900Context* c, uint32_t n, uint32_t lane) { return vf(c, n).v[lane]; }
inline Reg128 vf128(const R5900Context* c, uint32_t n) {
  const Lanes l = vf(c, n);
  Reg128 r;
  for (int i = 0; i < 4; ++i) r.u32[i] = l.v[i];
  return r;
}
inline uint32_t absBits(uint32_t b) { return b & 0x7FFFFFFFu; }
// MR32: (y, z, w, x).
inline Lanes mr32(const Lanes& a) { return {{a.v[1], a.v[2], a.v[3], a.v[0]}}; }
inline Lanes splat(uint32_t bits) { return {{bits, bits, bits, bits}}; }
inline Lanes broadcast(const R5900Context* c, uint32_t n, uint32_t lane) { return splat(vfLane(c, n, lane)); }
inline Lanes acc(const R5900Context* c) {
  return {{c->vu0_acc.u32[0], c->vu0_acc.u32[1], c->vu0_acc.u32[2], c->vu0_acc.u32[3]}};
}
inline uint32_t qReg(const R5900Context* c) { return fbits(c->vu0_q); }
inline uint32_t iReg(const R5900Context* c) { return fbits(c->vu0_i); }
// (y, z, x) and (z, x, y): the operand orders of the outer product.
inline Lanes yzx(const Lanes& a) { return {{a.v[1], a.v[2], a.v[0], a.v[3]}}; }
inline Lanes zxy(const Lanes& a) { return {{a.v[2], a.v[0], a.v[1], a.v[3]}}; }

inline bool inMask(uint32_t mask, uint32_t lane) { return (mask & (8u >> lane)) != 0; }

// Writes the masked lanes of a vector register; vf[0] is never written.
inline void setVf(R5900Context* c, uint32_t n, uint32_t mask, const Lanes& r) {
  if (n == 0) return;
  for (uint32_t i = 0; i < 4; ++i)
    if (inMask(mask, i)) c->vf[n].u32[i] = r.v[i];
}
inline void setAcc(R5900Context* c, uint32_t mask, const Lanes& r) {
  for (uint32_t i = 0; i < 4; ++i)
    if (inMask(mask, i)) c->vu0_acc.u32[i] = r.v[i];
}

// MAC and status flags of a result, from the lanes in the mask only: a lane's
// zero bit when its exponent is 0, its sign bit when its sign is set. Status
// keeps bits 4 to 11, gets Z (bit 0) and S (bit 1) and ORs them into the
// sticky bits 6 and 7.
inline void setFlags(R5900Context* c, uint32_t mask, const Lanes& r) {
  uint32_t zero = 0, sign = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!inMask(mask, i)) continue;
    const uint32_t bit = 1u << (3 - i);
    if ((r.v[i] & kExponent) == 0) zero |= bit;
    if (r.v[i] & kSign) sign |= bit;
  }
  c->vu0_mac_flags = zero | (sign << 4);
  const uint32_t z = zero ? 1u : 0u, s = sign ? 1u : 0u;
  c->vu0_status = (c->vu0_status & 0xFF0u) | z | (s << 1) | (z << 6) | (s << 7);
}

template <typename F>
inline Lanes map2(const Lanes& a, const Lanes& b, F f) {
  return {{f(a.v[0], b.v[0]), f(a.v[1], b.v[1]), f(a.v[2], b.v[2]), f(a.v[3], b.v[3])}};
}
template <typename F>
inline Lanes map3(const Lanes& a, const Lanes& b, const Lanes& d, F f) {
  return {{f(a.v[0], b.v[0], d.v[0]), f(a.v[1], b.v[1], d.v[1]), f(a.v[2], b.v[2], d.v[2]),
           f(a.v[3], b.v[3], d.v[3])}};
}
template <typename F>
inline Lanes map1(const Lanes& a, F f) {
  return {{f(a.v[0]), f(a.v[1]), f(a.v[2]), f(a.v[3])}};
}

// MAX and MINI choose between the clamped operands by the sign-magnitude
// order (-0 below +0).
inline int64_t orderKey(uint32_t b) {
  const int64_t magnitude = b & 0x7FFFFFFFu;
  return (b & kSign) ? -magnitude - 1 : magnitude;
}
inline uint32_t fmax(uint32_t a, uint32_t b) {
  a = clamp(a);
  b = clamp(b);
  return orderKey(a) >= orderKey(b) ? a : b;
}
inline uint32_t fmin(uint32_t a, uint32_t b) {
  a = clamp(a);
  b = clamp(b);
  return orderKey(a) <= orderKey(b) ? a : b;
}

// FTOIn: the value times 2^n, truncated with saturation; ITOFn: the word as a
// float divided by 2^n.
template <int Shift>
inline uint32_t floatToFixed(uint32_t b) {
  const double v = double(fval(clamp(b))) * double(1u << Shift);
  if (v >= 2147483648.0) return 0x7FFFFFFFu;
  if (v <= -2147483648.0) return 0x80000000u;
  return uint32_t(int32_t(v));
}
template <int Shift>
inline uint32_t fixedToFloat(uint32_t w) {
  return fbits(float(int32_t(w)) * (1.0f / float(1u << Shift)));
}

// VDIV: Q = fs / ft of the clamped and flushed operands, clamped and flushed;
// a zero divisor gives the largest float with the exclusive or of the signs.
inline void vdiv(R5900Context* c, uint32_t a, uint32_t b) {
  a = clampFlush(a);
  b = clampFlush(b);
  if ((b & kExponent) == 0) {
    c->vu0_q = fval(((a ^ b) & kSign) | kMaxFloat);
    return;
  }
  c->vu0_q = fval(clampFlush(fbits(fval(a) / fval(b))));
}
// VSQRT: Q = sqrt(|ft|) of the clamped and flushed operand.
inline void vsqrt(R5900Context* c, uint32_t b) {
  c->vu0_q = std::sqrt(std::fabs(fval(clampFlush(b))));
}
// VRSQRT: Q = fs / sqrt(|ft|) of the clamped and flushed operands, clamped
// and flushed; a zero divisor gives the largest float, positive when the two
// signs agree and negative when they differ.
inline void vrsqrt(R5900Context* c, uint32_t a, uint32_t b) {
  a = clampFlush(a);
  b = clampFlush(b);
  if ((b & kExponent) == 0) {
    c->vu0_q = fval((((a ^ b) & kSign) ? kSign : 0u) | kMaxFloat);
    return;
  }
  c->vu0_q = fval(clampFlush(fbits(fval(a) / std::sqrt(std::fabs(fval(b))))));
}

// The R register (its 23 random bits with the exponent of 1.0), kept in all
// four lanes of vu0_r.
inline void setR(R5900Context* c, uint32_t bits) {
  for (uint32_t i = 0; i < 4; ++i) c->vu0_r.u32[i] = bits;
}
inline uint32_t rReg(const R5900Context* c) { return c->vu0_r.u32[0]; }
inline uint32_t vrnext(R5900Context* c) {
  const uint32_t r = rReg(c);
  const uint32_t next = ((r << 1) & 0x7FFFFEu) | (((r >> 4) ^ (r >> 22)) & 1u) | kOne;
  setR(c, next);
  return next;
}
inline void vrinit(R5900Context* c, uint32_t b) { setR(c, (b & 0x7FFFFFu) | kOne); }
inline void vrxor(R5900Context* c, uint32_t b) { setR(c, ((rReg(c) ^ b) & 0x7FFFFFu) | kOne); }

// VU0 integer registers (16 bits; vi[0] stays 0).
inline uint32_t vi(const R5900Context* c, uint32_t n) { return n == 0 ? 0u : c->vi[n]; }
inline void setVi(R5900Context* c, uint32_t n, uint32_t v) {
  if (n != 0) c->vi[n] = uint16_t(v);
}

// CFC2 / CTC2: the integer registers 0 to 15 and the control registers.
inline uint32_t cfc2(const R5900Context* c, uint32_t reg) {
  if (reg < 16) return vi(c, reg);
  switch (reg) {
    case 16: return c->vu0_status;
    case 17: return c->vu0_mac_flags;
    case 18: return c->vu0_clip_flags;
    case 20: return rReg(c);
    case 21: return iReg(c);
    case 22: return qReg(c);
    case 26: return c->vu0_tpc;
    case 27: return c->vu0_cmsar0;
    case 28: return c->vu0_fbrst;
    case 29: return c->vu0_vpu_stat;
    default: return 0;
  }
}
inline void ctc2(R5900Context* c, uint32_t reg, uint32_t v) {
  if (reg < 16) {
    setVi(c, reg, v);
    return;
  }
  switch (reg) {
    case 16: c->vu0_status = v; break;
    case 18:
      c->vu0_clip_flags = v;
      c->vu0_clip_flags2 = v;
      break;
    case 20: setR(c, (v & 0x7FFFFFu) | kOne); break;
    case 21: c->vu0_i = fval(v); break;
    case 22: c->vu0_q = fval(v); break;
    case 27: c->vu0_cmsar0 = v; break;
    case 28: c->vu0_fbrst = v & 0xC0Cu; break;
    default: break;
  }
}

// VCALLMS n at A: pc = A, TPC = n * 8, then the micro call from n * 8.
// VCALLMSR: the VU0 pc = (CMSAR0 & 0x1FF) * 8, then the thunk from there.
// The micro program has run when the call returns.
using MicroCall = void (*)(PS2Runtime*, uint8_t*, R5900Context*, uint32_t);
template <MicroCall Call = &PS2Runtime::vu0CallMicroProgram>
inline void vcallms(PS2Runtime* rt, uint8_t* m, R5900Context* c, uint32_t address, uint32_t n) {
  c->pc = address;
  c->vu0_tpc = n * 8;
  Call(rt, m, c, n * 8);
}
template <MicroCall Call = &PS2Runtime::vu0CallMicroProgramThunk>
inline void vcallmsr(PS2Runtime* rt, uint8_t* m, R5900Context* c, uint32_t address) {
  c->pc = address;
  c->vu0_pc = (c->vu0_cmsar0 & 0x1FFu) * 8;
  Call(rt, m, c, c->vu0_pc);
}

// --- COP0 -------------------------------------------------------------------

inline constexpr uint32_t kStatusEie = 0x10000u;
inline constexpr uint32_t kStatusExl = 0x2u;
inline constexpr uint32_t kStatusErl = 0x4u;

inline void ei(R5900Context* c) { c->cop0_status |= kStatusEie; }
inline void di(R5900Context* c) { c->cop0_status &= ~kStatusEie; }
inline uint32_t mfc0(const R5900Context* c, uint32_t reg) { return c->cop0[reg & 31]; }
// A write to Wired (6) also sets Random (1) to 47.
inline void mtc0(R5900Context* c, uint32_t reg, uint32_t v) {
  c->cop0[reg & 31] = v;
  if ((reg & 31) == 6) c->cop0_random = 47;
}
// ERET: back to ErrorEPC (clearing ERL) or EPC (clearing EXL); the caller
// then tail-calls ps2_runtime::clearLinkState.
inline void eret(R5900Context* c) {
  if (c->cop0_status & kStatusErl) {
    c->pc = c->cop0_error_epc;
    c->cop0_status &= ~kStatusErl;
  } else {
    c->pc = c->cop0_epc;
    c->cop0_status &= ~kStatusExl;
  }
}

}  // namespace zt
