#pragma once

// The arithmetic steps both skinning programs' host forms are made of, on
// lanes kept as bits: every operand clamped as the vector unit's
// interpreter clamps it (exponent 0 read as a signed zero, exponent 255 as
// the largest value of its sign), one host rounding a multiply, one fused
// rounding a multiply-add, with the underflow test of the full form and the
// overflow test of the products after the divide. Included only by files
// compiled with -frounding-math and run in the vector unit's float mode.

#include <bit>
#include <cmath>
#include <cstdint>

#include "native/skin_machinery.h"
#include "vu/vu_float.h"

namespace zant::native {

struct SkinSteps {
  bool full;  // the underflow tests are on
  bool underflow = false, overflow = false;

  static float operand(uint32_t bits) { return std::bit_cast<float>(clampVuBits(bits)); }
  static uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }
  static uint32_t itof(uint32_t v) { return bitsOf(static_cast<float>(static_cast<int32_t>(v))); }
  static uint32_t sext16(uint32_t v) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
  }

  uint32_t mul(uint32_t a, uint32_t b) {
    const float x = operand(a), y = operand(b), r = x * y;
    if (full && x != 0.0f && y != 0.0f && r == 0.0f) underflow = true;
    return bitsOf(r);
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
  uint32_t sub(uint32_t a, uint32_t b) {
    const float x = operand(a), y = operand(b), r = x - y;
    if (full && r == 0.0f && x != y) underflow = true;
    return bitsOf(r);
  }
  // A product after the divide: an overflow is recorded when the clamped
  // result stands for a value beyond the single range.
  uint32_t mulTested(uint32_t a, uint32_t b) {
    const uint32_t r = mul(a, b);
    if ((r & 0x7FFFFFFFu) == 0x7F7FFFFFu &&
        std::fabs(static_cast<double>(operand(a)) * static_cast<double>(operand(b))) > kVuMaxFloat)
      overflow = true;
    return r;
  }
  uint32_t addTested(uint32_t a, uint32_t b) {
    const uint32_t r = add(a, b);
    if ((r & 0x7FFFFFFFu) == 0x7F7FFFFFu &&
        std::fabs(static_cast<double>(operand(a)) + static_cast<double>(operand(b))) > kVuMaxFloat)
      overflow = true;
    return r;
  }

  // acc = a0 x b0 (+ a1 x b1 ...) over the lanes in `lanes` (bit 3 x ..
  // bit 0 w), then out = acc + last x bLast, lane by lane.
  void chain(const uint32_t* const columns[], const uint32_t scalars[], int terms, uint32_t lanes, uint32_t* out,
             uint32_t* accOut) {
    for (int l = 0; l < 4; ++l) {
      if ((lanes & (8u >> l)) == 0) continue;
      uint32_t acc = mul(columns[0][l], scalars[0]);
      for (int t = 1; t < terms - 1; ++t) acc = madd(acc, columns[t][l], scalars[t]);
      if (accOut != nullptr) accOut[l] = acc;
      out[l] = madd(acc, columns[terms - 1][l], scalars[terms - 1]);
    }
  }
};

}  // namespace zant::native
