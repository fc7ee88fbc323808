#pragma once

// The arithmetic steps both skinning programs' host forms are made of, on
// lanes kept as bits: every operand clamped as the vector unit's
// interpreter clamps it (exponent 0 read as a signed zero, exponent 255 as
// the largest value of its sign), one host rounding a multiply, one fused
// rounding a multiply-add, with the underflow test of the full form and the
// overflow test of the products after the divide. Included only by files
// compiled with -frounding-math and run in the vector unit's float mode.

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "native/skin_machinery.h"
#include "native/vu0_macro.h"
#include "runtime/r5900_context.h"
#include "vu/vu_float.h"

namespace zant::native {

struct SkinSteps {
  bool full;  // the underflow tests are on
  bool underflow = false, overflow = false;

  static float operand(uint32_t bits) { return std::bit_cast<float>(clampVuBits(bits)); }
  static uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }
  static uint32_t sext16(uint32_t v) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
  }

  uint32_t madd(uint32_t acc, uint32_t a, uint32_t b) {
    const float c = operand(acc), x = operand(a), y = operand(b), r = std::fmaf(x, y, c);
    if (full) {
      const float addend[4] = {c}, f1[4] = {x}, f2[4] = {y}, res[4] = {r};
      vuMaddUnderflow(underflow, addend, f1, f2, res, 1);
    }
    return bitsOf(r);
  }
  uint32_t add(uint32_t a, uint32_t b) {
    const float x = operand(a), y = operand(b), r = x + y;
    if (full && r == 0.0f && x != -y) underflow = true;
    return bitsOf(r);
  }

  // Four lanes at once. An operand is clamped at exponent 255 here; the
  // float mode reads exponent 0 as a signed zero and flushes results the
  // same way. `lanes` numbers x as bit 0 (movemask order).
  static __m128 operands(const uint32_t* v) { return _mm_castsi128_ps(vu0::clamp(vu0::load(v))); }
  static __m128 splat(uint32_t bits) { return _mm_set1_ps(operand(bits)); }
  // The lanes of `lanes` as a mask (constant where `lanes` is).
  [[gnu::always_inline]] static __m128i laneMask(unsigned lanes) {
    const __m128i bits = _mm_setr_epi32(1, 2, 4, 8);
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int>(lanes)), bits), bits);
  }
  [[gnu::always_inline]] static void store(uint32_t* to, __m128 v, unsigned lanes) {
    if (lanes == 0xF) {
      vu0::store(to, _mm_castps_si128(v));
      return;
    }
    const __m128i keep = laneMask(lanes);
    vu0::store(to, _mm_or_si128(_mm_and_si128(keep, _mm_castps_si128(v)), _mm_andnot_si128(keep, vu0::load(to))));
  }
  // a x b + c with one rounding. Without the FMA instructions, in double
  // precision: the product is exact there, and under rounding toward zero
  // the sum truncated to 53 bits and then to 24 is the sum truncated to 24
  // bits at once (flushed below the normal range the same way), so the
  // two roads give the same bits in the vector unit's float mode.
  static __m128 fused(__m128 a, __m128 b, __m128 c) {
#if defined(__FMA__)
    return _mm_fmadd_ps(a, b, c);
#else
    auto half = [](__m128 x, __m128 y, __m128 z) {
      return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(x), _mm_cvtps_pd(y)), _mm_cvtps_pd(z)));
    };
    return _mm_movelh_ps(half(a, b, c), half(_mm_movehl_ps(a, a), _mm_movehl_ps(b, b), _mm_movehl_ps(c, c)));
#endif
  }
  // ITOF0 of the lanes in `lanes` (x bit 0), in place.
  static void toFloat(uint32_t* to, const uint32_t* from, unsigned lanes) {
    store(to, _mm_cvtepi32_ps(vu0::load(from)), lanes);
  }
  // MAX and MINI of four lanes with one value, in the sign-and-magnitude
  // order (-0 below +0; equal bits give the value).
  static __m128i orderKey(__m128i v) {
    return _mm_xor_si128(v, _mm_and_si128(_mm_srai_epi32(v, 31), _mm_set1_epi32(0x7FFFFFFF)));
  }
  static void maxWith(uint32_t* v, uint32_t b) {
    const __m128i a = vu0::load(v), bs = _mm_set1_epi32(static_cast<int>(b));
    const __m128i aAbove = _mm_cmpgt_epi32(orderKey(a), orderKey(bs));
    vu0::store(v, _mm_or_si128(_mm_and_si128(aAbove, a), _mm_andnot_si128(aAbove, bs)));
  }
  static void minWith(uint32_t* v, uint32_t b) {
    const __m128i a = vu0::load(v), bs = _mm_set1_epi32(static_cast<int>(b));
    const __m128i aBelow = _mm_cmpgt_epi32(orderKey(bs), orderKey(a));
    vu0::store(v, _mm_or_si128(_mm_and_si128(aBelow, a), _mm_andnot_si128(aBelow, bs)));
  }

  // FTOI0 and FTOI4 of four lanes: truncation toward zero (of x times 16),
  // saturating; the conversion itself gives 0x80000000 beyond either end.
  static void toInt(uint32_t* v, bool times16) {
    __m128 x = operands(v);
    if (times16) x = _mm_mul_ps(x, _mm_set1_ps(16.0f));
    const __m128i r = _mm_cvttps_epi32(x);
    const __m128 high = _mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f));
    vu0::store(v, _mm_xor_si128(r, _mm_castps_si128(high)));
  }
  // Both factors non-zero and their product zero, in a lane of `lanes`.
  static bool productUnderflows(__m128 a, __m128 b, __m128 product, unsigned lanes) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 tiny = _mm_and_ps(_mm_and_ps(_mm_cmpneq_ps(a, zero), _mm_cmpneq_ps(b, zero)),
                                   _mm_cmpeq_ps(product, zero));
    return (static_cast<unsigned>(_mm_movemask_ps(tiny)) & lanes) != 0;
  }
  [[gnu::always_inline]] __m128 mul4(__m128 a, __m128 b, unsigned lanes) {
    const __m128 r = _mm_mul_ps(a, b);
    if (full && productUnderflows(a, b, r, lanes)) underflow = true;
    return r;
  }
  // `vuMaddUnderflow` four lanes at once: a product of non-zero factors
  // that came out zero, or a zero result where the exact value c + a x b
  // (in double precision, where the product is exact and the sum is zero
  // only when it is exactly so) is not.
  [[gnu::always_inline]] __m128 madd4(__m128 c, __m128 a, __m128 b, unsigned lanes) {
    const __m128 r = fused(a, b, c);
    if (full && !underflow) {
      const unsigned zeros = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(r, _mm_setzero_ps()))) & lanes;
      if (productUnderflows(a, b, _mm_mul_ps(a, b), lanes) || (zeros != 0 && (exactNonZero(c, a, b) & zeros) != 0))
        underflow = true;
    }
    return r;
  }
  // The lanes (x bit 0) where c + a x b, exact in double precision, is not 0.
  static unsigned exactNonZero(__m128 c, __m128 a, __m128 b) {
    auto half = [](__m128d cs, __m128d as, __m128d bs) {
      return static_cast<unsigned>(
          _mm_movemask_pd(_mm_cmpneq_pd(_mm_add_pd(cs, _mm_mul_pd(as, bs)), _mm_setzero_pd())));
    };
    const unsigned low = half(_mm_cvtps_pd(c), _mm_cvtps_pd(a), _mm_cvtps_pd(b));
    const unsigned high =
        half(_mm_cvtps_pd(_mm_movehl_ps(c, c)), _mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_cvtps_pd(_mm_movehl_ps(b, b)));
    return low | high << 2;
  }

  // Additions and subtractions of four lanes, with the underflow test of
  // the full form: a zero result of operands that are not opposites (add)
  // or not equal (subtract).
  [[gnu::always_inline]] __m128 add4(__m128 a, __m128 b, unsigned lanes) {
    const __m128 r = _mm_add_ps(a, b);
    if (full && zeroWhere(r, _mm_cmpneq_ps(a, _mm_xor_ps(b, _mm_set1_ps(-0.0f))), lanes)) underflow = true;
    return r;
  }
  [[gnu::always_inline]] __m128 sub4(__m128 a, __m128 b, unsigned lanes) {
    const __m128 r = _mm_sub_ps(a, b);
    if (full && zeroWhere(r, _mm_cmpneq_ps(a, b), lanes)) underflow = true;
    return r;
  }
  static bool zeroWhere(__m128 r, __m128 where, unsigned lanes) {
    const __m128 zero = _mm_and_ps(_mm_cmpeq_ps(r, _mm_setzero_ps()), where);
    return (static_cast<unsigned>(_mm_movemask_ps(zero)) & lanes) != 0;
  }
  // Lanes of `lanes` that came out at the largest value of their sign.
  static unsigned atLimit(__m128 r, unsigned lanes) {
    const __m128i magnitude = _mm_and_si128(_mm_castps_si128(r), _mm_set1_epi32(0x7FFFFFFF));
    const __m128i limit = _mm_cmpeq_epi32(magnitude, _mm_set1_epi32(0x7F7FFFFF));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(limit))) & lanes;
  }
  // The products and sums after the divide, four lanes at once: a lane at
  // the limit is recomputed in double precision from its operands (bits as
  // the program read them), and an overflow recorded when the exact value
  // lies beyond the single range.
  [[gnu::always_inline]] __m128 mul4Tested(const uint32_t* a, uint32_t b, unsigned lanes) {
    const __m128 r = mul4(operands(a), splat(b), lanes);
    if (const unsigned limit = atLimit(r, lanes); limit != 0) [[unlikely]]
      for (int l = 0; l < 4; ++l)
        if ((limit & (1u << l)) != 0 &&
            std::fabs(static_cast<double>(operand(a[l])) * static_cast<double>(operand(b))) > kVuMaxFloat)
          overflow = true;
    return r;
  }
  [[gnu::always_inline]] __m128 add4Tested(const uint32_t* a, uint32_t b, unsigned lanes) {
    const __m128 r = add4(operands(a), splat(b), lanes);
    if (const unsigned limit = atLimit(r, lanes); limit != 0) [[unlikely]]
      for (int l = 0; l < 4; ++l)
        if ((limit & (1u << l)) != 0 &&
            std::fabs(static_cast<double>(operand(a[l])) + static_cast<double>(operand(b))) > kVuMaxFloat)
          overflow = true;
    return r;
  }
  // `vuSubtractFlags` of a subtraction of lanes x, y, z computed as
  // `result` from `minuend` and `subtrahend` (bits as the program read
  // them); a lane at the limit takes the exact road of `vuSubtractFlags`.
  static uint32_t subtractFlags(const uint32_t* minuend, const uint32_t* subtrahend, __m128 result,
                                uint32_t& statusBits) {
    if (atLimit(result, 0x7) != 0) [[unlikely]] {
      alignas(16) uint32_t r[4];
      _mm_store_ps(reinterpret_cast<float*>(r), result);
      return vuSubtractFlags(minuend, subtrahend, r, statusBits);
    }
    const __m128i bits = _mm_castps_si128(result);
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
    const unsigned zero =
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(magnitude, _mm_setzero_si128())))) & 7;
    const unsigned sign = static_cast<unsigned>(_mm_movemask_ps(result)) & 7;
    const __m128 differ = _mm_cmpneq_ps(_mm_castsi128_ps(vu0::load(minuend)), _mm_castsi128_ps(vu0::load(subtrahend)));
    const unsigned under = zero & static_cast<unsigned>(_mm_movemask_ps(differ));
    // x is the group's bit 3, z its bit 1.
    auto order = [](unsigned m) { return (m & 1) << 3 | (m & 2) << 1 | (m & 4) >> 1; };
    statusBits = (zero != 0 ? 1u : 0u) | (sign != 0 ? 2u : 0u) | (under != 0 ? 4u : 0u);
    return order(zero) | order(sign) << 4 | order(under) << 8;
  }

  // The four bones of the vertex in vf30 (position) and vf31 (normal):
  // each computed only for a positive integer weight (vi12 to vi15) into
  // vf09 to vf12 and vf01 to vf04; the first two steps are taken in any
  // case and leave ACC.
  [[gnu::always_inline]] void bones(R5900Context* ctx) {
    const uint32_t* p = ctx->vf[30].u32;
    const uint32_t* nm = ctx->vf[31].u32;
    const __m128 px = splat(p[0]), py = splat(p[1]), pz = splat(p[2]), pw = splat(p[3]);
    const __m128 nx = splat(nm[0]), ny = splat(nm[1]), nz = splat(nm[2]);
    for (int k = 0; k < 4; ++k) {
      const __m128 m0 = operands(ctx->vf[13 + 4 * k].u32), m1 = operands(ctx->vf[14 + 4 * k].u32);
      const __m128 m2 = operands(ctx->vf[15 + 4 * k].u32), m3 = operands(ctx->vf[16 + 4 * k].u32);
      const __m128 part = madd4(mul4(m0, px, 0xF), m1, py, 0xF);
      store(ctx->vu0_acc.u32, part, 0xF);
      if (static_cast<int16_t>(ctx->vi[12 + k]) <= 0) continue;
      store(ctx->vf[9 + k].u32, madd4(madd4(part, m2, pz, 0xF), m3, pw, 0xF), 0xF);
      const __m128 normalAcc = madd4(mul4(m0, nx, 0xF), m1, ny, 0xF);
      store(ctx->vu0_acc.u32, normalAcc, 0xF);
      store(ctx->vf[1 + k].u32, madd4(normalAcc, m2, nz, 0xF), 0xF);
    }
  }

  // acc = a0 x b0 (+ a1 x b1 ...) over the lanes in `lanes` (bit 3 x ..
  // bit 0 w), then out = acc + last x bLast, lane by lane.
  [[gnu::always_inline]] void chain(const uint32_t* const columns[], const uint32_t scalars[], int terms,
                                    uint32_t lanes, uint32_t* out, uint32_t* accOut) {
    const unsigned mask = (lanes >> 3 & 1) | (lanes >> 1 & 2) | (lanes << 1 & 4) | (lanes << 3 & 8);
    __m128 acc = mul4(operands(columns[0]), splat(scalars[0]), mask);
    for (int t = 1; t < terms - 1; ++t) acc = madd4(acc, operands(columns[t]), splat(scalars[t]), mask);
    const __m128 result = madd4(acc, operands(columns[terms - 1]), splat(scalars[terms - 1]), mask);
    if (accOut != nullptr) store(accOut, acc, mask);
    store(out, result, mask);
  }
};

// What both programs' host forms hold, and the steps the two programs
// share: a vertex's loads and conversions, and the run from the projection
// to the colour.
struct SkinProgramRun : SkinSteps {
  R5900Context* ctx;
  const uint8_t* data;
  uint8_t* out;
  uint32_t vertices;
  uint32_t runFlags = 0, lastFlags = 0;

  uint32_t (&vf(int i))[4] { return ctx->vf[i].u32; }

  void load(int reg, uint32_t q) { std::memcpy(vf(reg), data + 16 * (q & 0xFF), 16); }

  // Vertex i's position into vf30, weights into vf10 and normal into vf31,
  // converted (the weights into vf29), the bone indices into vi12 to vi15.
  [[gnu::always_inline]] void loadVertex(uint32_t i, const SkinBases& bases) {
    uint32_t(&p)[4] = vf(30);
    uint32_t(&nm)[4] = vf(31);
    vf(9)[0] = vf(9)[1] = vf(9)[2] = 0;
    vf(9)[3] = 0x3F800000;
    load(30, bases.pos + i);
    load(10, bases.wt + i);
    load(31, bases.nrm + i);
    ctx->vi[1] = static_cast<uint16_t>(ctx->vi[1] - 1);
    toFloat(p, p, 0x7);
    toFloat(nm, nm, 0x7);
    toFloat(vf(29), vf(10), 0xF);
    for (int k = 0; k < 4; ++k) ctx->vi[12 + k] = static_cast<uint16_t>(vf(10)[k]);
  }

  // From the fourth bone column's load on: the projection of vf9, the
  // light in `light` made +0 below zero and squared when vi8 says, the fog,
  // the divide (Q, returned) and the colour into `light`.
  [[gnu::always_inline]] uint32_t projectAndColour(uint32_t* light, uint32_t* acc) {
    constexpr uint32_t kOne = 0x3F800000;
    load(4, 3);
    load(5, 8);
    load(6, 9);
    // Projection.
    {
      const uint32_t* cols[4] = {vf(1), vf(2), vf(3), vf(4)};
      uint32_t projected[4];
      chain(cols, vf(9), 4, 0xF, projected, acc);
      std::memcpy(vf(9), projected, 16);
    }
    load(7, 10);
    load(8, 11);
    load(1, 13);
    maxWith(light, 0);
    load(29, 12);
    if (ctx->vi[8] != 0) {
      const __m128 term = operands(light);
      store(light, mul4(term, term, 0x7), 0x7);
    }
    // Fog, and the divide.
    acc[0] = add(0, vf(1)[1]);
    vf(1)[0] = madd(acc[0], vf(1)[0], vf(9)[3]);
    lastFlags = 0;
    const uint32_t q = vuDivide(vf(9)[3], lastFlags);
    runFlags |= lastFlags;
    ctx->vu0_q = std::bit_cast<float>(q);
    // Colour.
    {
      const uint32_t* cols[4] = {vf(5), vf(6), vf(7), vf(8)};
      const uint32_t scalars[4] = {light[0], light[1], light[2], kOne};
      chain(cols, scalars, 4, 0xF, light, acc);
    }
    return q;
  }
};

// Runs `Run::vertex` over vertices 0 to `Run::vertices` - 1 in the vector
// unit's float mode, the form fixed at compile time: each form on a copy of
// its own, so that the short form keeps no trace of the underflow tests;
// the copy goes back into `run` at the end.
template <class Run, bool Full>
void runVerticesAs(void* arg) {
  Run& run = *static_cast<Run*>(arg);
  Run local = run;
  local.full = Full;
  for (uint32_t i = 0; i < local.vertices; ++i) local.vertex(i);
  run = local;
}
template <class Run>
void runFormInVuFloatMode(Run& run, bool full) {
  runInVuFloatMode(full ? &runVerticesAs<Run, true> : &runVerticesAs<Run, false>, &run);
}

}  // namespace zant::native
