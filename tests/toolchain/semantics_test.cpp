// The semantic helpers of translated guest code, against the console's
// rules: float clamping, division, compares and conversion, the multiply and
// divide results, trapping arithmetic, VU0 lanes, flags and the division
// unit, micro-program calls and the COP0 sequences.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/toolchain/guest_semantics.h"

namespace {

using zt::fbits;
using zt::fval;

// Values are kept as raw bit patterns so that every check is exact. Compared as floats, +0 and -0
// would count as equal and a NaN would never match itself.
constexpr uint32_t kMax = 0x7F7FFFFFu;
constexpr uint32_t kNegMax = 0xFF7FFFFFu;
constexpr uint32_t kInf = 0x7F800000u;
constexpr uint32_t kNegInf = 0xFF800000u;
constexpr uint32_t kNaN = 0x7FC00000u;
// The smallest positive denormal. Joined with kNegZero by OR it becomes 0x80000001, its negative
// twin.
constexpr uint32_t kDenormal = 0x00000001u;
constexpr uint32_t kNegZero = 0x80000000u;

// Turns a float literal into its bits, so that ordinary values can stand beside the constants
// above in the tables.
uint32_t f(float v) { return fbits(v); }

// Operands are clamped before the operation and the result after it, and the rows tell the two
// apart. Infinity times 0.5 must give half of the largest float; clamping only the result would
// give kMax. NaN minus kMax becomes max - max, which is 0.
TEST(FloatRules, ArithmeticClampsOperandsAndResults) {
  const struct {
    const char* what;
    uint32_t (*op)(uint32_t, uint32_t);
    uint32_t a, b, expected;
  } cases[] = {
      {"MUL.S 3e38 x 10 stops at the largest float", zt::fmul, f(3.0e38f), f(10.0f), kMax},
      {"negative overflow keeps its sign", zt::fmul, f(-3.0e38f), f(10.0f), kNegMax},
      {"ADD.S max + max", zt::fadd, kMax, kMax, kMax},
      {"SUB.S -max - max", zt::fsub, kNegMax, kMax, kNegMax},
      {"an infinite operand counts as the largest float", zt::fmul, kInf, f(0.5f), f(fval(kMax) * 0.5f)},
      {"-inf operand", zt::fadd, kNegInf, f(1.0f), kNegMax},
      {"NaN operand is the largest float of its sign", zt::fsub, kNaN, kMax, 0},
      {"a denormal operand is left as it is", zt::fadd, kDenormal, 0, kDenormal},
      {"a denormal result is left as the host makes it", zt::fmul, f(1.0e-30f), f(1.0e-10f),
       f(1.0e-30f * 1.0e-10f)},
      {"ordinary values", zt::fadd, f(1.5f), f(2.25f), f(3.75f)},
      {"DIV.S 1 / -0 gives -max", zt::fdiv, f(1.0f), kNegZero, kNegMax},
      {"DIV.S -1 / +0", zt::fdiv, f(-1.0f), 0, kNegMax},
      {"DIV.S 0 / 0 gives +max", zt::fdiv, 0, 0, kMax},
      {"DIV.S by a denormal counts as division by zero", zt::fdiv, f(-2.0f), kNegZero | kDenormal, kMax},
      {"DIV.S overflowing quotient", zt::fdiv, f(3.0e38f), f(1.0e-3f), kMax},
      {"DIV.S ordinary", zt::fdiv, f(1.0f), f(4.0f), f(0.25f)},
  };
  // All rows share this one check, so the row's text is what identifies a failing case.
  for (const auto& c : cases) EXPECT_EQ(c.op(c.a, c.b), c.expected) << c.what;
}

// The product 1e30 * 1e30 is far beyond the float range, so it becomes kMax before -1e38 is added,
// leaving about 2.4e38. A single fused step would overflow as a whole and end at kMax instead.
TEST(FloatRules, FusedAccumulatorFormsClampEachStep) {
  // acc + a * b where the product overflows: the product is clamped first.
  EXPECT_EQ(zt::fmadd(f(-1.0e38f), f(1.0e30f), f(1.0e30f)), f(fval(kMax) + -1.0e38f));
  // The product is taken away from the accumulator, not the other way round: 10 - 2 * 3 = 4.
  EXPECT_EQ(zt::fmsub(f(10.0f), f(2.0f), f(3.0f)), f(4.0f));
  // The product is 0 here, so only clamping of the accumulator itself can turn the infinity into
  // kMax.
  EXPECT_EQ(zt::fmadd(kInf, 0, 0), kMax);
}

// Compares do not clamp their operands as arithmetic does: kMax is less than +inf, and -inf is
// less than -max. Denormals of either sign equal zero, and a NaN equals itself, so no pair of
// values is unordered.
TEST(FloatRules, CompareKeysOrderEveryValue) {
  const struct {
    const char* what;
    void (*op)(R5900Context*, uint32_t, uint32_t);
    uint32_t a, b;
    bool holds;
  } cases[] = {
      {"C.EQ.S +0 and -0", zt::cEq, 0, kNegZero, true},
      {"C.EQ.S 0 and a denormal", zt::cEq, 0, kDenormal, true},
      {"C.EQ.S -denormal and +0", zt::cEq, kNegZero | 0x7FFFFF, 0, true},
      {"C.LT.S -0 and +0", zt::cLt, kNegZero, 0, false},
      {"C.LE.S -0 and +0", zt::cLe, kNegZero, 0, true},
      {"C.LT.S -1 and 1", zt::cLt, f(-1.0f), f(1.0f), true},
      {"C.LT.S -1 and -2", zt::cLt, f(-1.0f), f(-2.0f), false},
      {"C.EQ.S of NaN with itself is not unordered", zt::cEq, kNaN, kNaN, true},
      {"C.LT.S max and +inf", zt::cLt, kMax, kInf, true},
      {"C.LT.S -inf and -max", zt::cLt, kNegInf, kNegMax, true},
  };
  for (const auto& c : cases) {
    R5900Context ctx;
    // The condition is bit 23, 0x800000. Starting from the wrong answer makes a compare that
    // writes nothing fail in both directions.
    ctx.fcr31 = c.holds ? 0x1u : 0x800001u;  // the opposite, with another bit that must stay
    c.op(&ctx, c.a, c.b);
    EXPECT_EQ(zt::condition(&ctx), c.holds) << c.what;
    EXPECT_EQ(ctx.fcr31 & 1u, 1u) << c.what;
  }
}

// Conversion truncates toward zero, so -1.5 gives -1. Out-of-range values, infinities and NaNs go
// to the limit that matches their sign bit. 0x4F000000 is 2^31, the first positive float that no
// longer fits, while 0x4EFFFFFF, the float just below it, is 2147483520 and converts exactly.
TEST(FloatRules, FloatToWordSaturatesByTheSign) {
  const struct {
    uint32_t in, out;
  } cases[] = {
      {f(3.0e9f), 0x7FFFFFFFu},  {f(-3.0e9f), 0x80000000u}, {f(-1.5f), 0xFFFFFFFFu}, {f(1.99f), 1u},
      {kInf, 0x7FFFFFFFu},       {kNegInf, 0x80000000u},    {kNaN, 0x7FFFFFFFu},    {0xFFC00000u, 0x80000000u},
      {0x4F000000u, 0x7FFFFFFFu}, {0xCF000000u, 0x80000000u}, {0x4EFFFFFFu, 2147483520u},
      {kDenormal, 0},            {kNegZero, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::floatToWord(c.in), c.out) << std::hex << c.in;
  // The word is read as signed: 0xFFFFFFFD is -3.
  EXPECT_EQ(zt::wordToFloat(0xFFFFFFFDu), f(-3.0f));
  // 2^31 - 1 needs 31 significant bits and a float holds 24, so it rounds up to 2^31. Truncation
  // would give 2147483520.
  EXPECT_EQ(zt::wordToFloat(0x7FFFFFFFu), f(2147483648.0f));
}

// The two helpers differ only for denormals: clamp leaves 0x807FFFFF alone, while clampFlush turns
// it into a zero of the same sign, 0x80000000. Both turn infinities and NaNs into the largest
// float of their sign.
TEST(FloatRules, ClampAndFlush) {
  const struct {
    uint32_t in, clamped, flushed;
  } cases[] = {
      {kInf, kMax, kMax},          {kNegInf, kNegMax, kNegMax},         {kNaN, kMax, kMax},
      {0xFFFFFFFFu, kNegMax, kNegMax}, {kDenormal, kDenormal, 0},       {0x807FFFFFu, 0x807FFFFFu, kNegZero},
      {f(1.0f), f(1.0f), f(1.0f)}, {kNegZero, kNegZero, kNegZero},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zt::clamp(c.in), c.clamped) << std::hex << c.in;
    EXPECT_EQ(zt::clampFlush(c.in), c.flushed) << std::hex << c.in;
  }
}

// Both result registers hold 32-bit values sign-extended to 64 bits, even for DIVU. Division by
// zero does not trap: HI keeps the dividend, and LO becomes -1, or 1 when a signed dividend is
// negative. 0x80000000 / -1 must be handled apart, because the same signed division is undefined
// in C++.
TEST(MultiplyDivide, ResultsAsTheConsoleGivesThem) {
  const struct {
    const char* what;
    void (*op)(R5900Context*, bool, uint32_t, uint32_t);
    uint32_t a, b;
    uint64_t lo, hi;
  } cases[] = {
      {"DIV 7 / 0", zt::div, 7, 0, ~0ull, 7},
      {"DIV -7 / 0", zt::div, uint32_t(-7), 0, 1, uint64_t(-7)},
      {"DIV 0 / 0", zt::div, 0, 0, ~0ull, 0},
      {"DIV 0x80000000 / -1", zt::div, 0x80000000u, uint32_t(-1), 0xFFFFFFFF80000000ull, 0},
      {"DIV -7 / 2 truncates", zt::div, uint32_t(-7), 2, uint64_t(-3), uint64_t(-1)},
      {"DIV 7 / -2", zt::div, 7, uint32_t(-2), uint64_t(-3), 1},
      {"DIVU 7 / 0", zt::divu, 7, 0, ~0ull, 7},
      {"DIVU 0x80000000 / 0 keeps the dividend, sign-extended", zt::divu, 0x80000000u, 0, ~0ull,
       0xFFFFFFFF80000000ull},
      {"DIVU 0xFFFFFFFF / 16", zt::divu, 0xFFFFFFFFu, 16, 0x0FFFFFFFu, 15},
  };
  for (const auto& c : cases) {
    // Each case runs on both pipelines, because the flag alone decides whether LO and HI or LO1
    // and HI1 receive the result.
    for (bool pipe1 : {false, true}) {
      R5900Context ctx;
      // 0x5555 is not the result of any row, so a register that was not written, or one written by
      // mistake, shows up.
      ctx.hi = ctx.lo = ctx.hi1 = ctx.lo1 = 0x5555;
      c.op(&ctx, pipe1, c.a, c.b);
      EXPECT_EQ(pipe1 ? ctx.lo1 : ctx.lo, c.lo) << c.what;
      EXPECT_EQ(pipe1 ? ctx.hi1 : ctx.hi, c.hi) << c.what;
      EXPECT_EQ(pipe1 ? ctx.lo : ctx.lo1, 0x5555u) << c.what << ": the other pipeline is untouched";
    }
  }
}

// The multiply helpers return the low word of the product as well as filling LO and HI. The first
// product is 0x3FFFFFFF00000001, which splits into HI 0x3FFFFFFF and LO 1.
TEST(MultiplyDivide, ProductsAndAccumulation) {
  R5900Context ctx;
  EXPECT_EQ(zt::mult(&ctx, false, 0x7FFFFFFFu, 0x7FFFFFFFu), 1u);
  EXPECT_EQ(ctx.lo, 1u);
  EXPECT_EQ(ctx.hi, 0x3FFFFFFFu);
  // The returned word is not sign-extended, but LO is: the same -1 appears as 0xFFFFFFFF here and
  // as 64 set bits in LO.
  EXPECT_EQ(zt::mult(&ctx, false, uint32_t(-1), 1), 0xFFFFFFFFu);
  EXPECT_EQ(ctx.lo, ~0ull);
  EXPECT_EQ(ctx.hi, ~0ull);
  EXPECT_EQ(zt::multu(&ctx, true, 0xFFFFFFFFu, 0xFFFFFFFFu), 1u);
  EXPECT_EQ(ctx.lo1, 1u);
  // The unsigned product is 0xFFFFFFFE00000001. Its high word is still sign-extended on its way
  // into HI1.
  EXPECT_EQ(ctx.hi1, 0xFFFFFFFFFFFFFFFEull);
  // {HI, LO} = 0x00000001_FFFFFFFF; + 1 * 1 carries into HI.
  ctx.hi = 1;
  // LO is given in its sign-extended form, but only its low 32 bits may enter the sum. Adding 1 to
  // 0x1FFFFFFFF gives 0x200000000, hence HI 2 and LO 0.
  ctx.lo = 0xFFFFFFFFFFFFFFFFull;
  EXPECT_EQ(zt::madd(&ctx, false, 1, 1), 0u);
  EXPECT_EQ(ctx.hi, 2u);
  EXPECT_EQ(ctx.lo, 0u);
  ctx.hi1 = 0;
  ctx.lo1 = 5;
  // 0xFFFFFFFF * 2 is 0x1FFFFFFFE, and adding the 5 in LO1 gives 0x200000003: the low word 3 is
  // returned and HI1 becomes 2.
  EXPECT_EQ(zt::maddu(&ctx, true, 0xFFFFFFFFu, 2), 3u);
  EXPECT_EQ(ctx.hi1, 2u);
}

// Only signed overflow traps. -1 + -1 carries out of the top bit yet is a valid -2, so it must be
// stored. The result column of an overflowing row is not checked.
TEST(TrappingArithmetic, OverflowRaisesTwelveAndKeepsTheDestination) {
  const struct {
    const char* what;
    bool wide, subtract;
    uint64_t a, b;
    bool overflows;
    uint64_t result;
  } cases[] = {
      {"ADDI 0x80000000 + -1", false, false, 0xFFFFFFFF80000000ull, uint64_t(-1), true, 0},
      {"ADD 0x7FFFFFFF + 1", false, false, 0x7FFFFFFF, 1, true, 0},
      {"ADD -1 + -1", false, false, uint64_t(-1), uint64_t(-1), false, uint64_t(-2)},
      {"SUB 0x80000000 - 1", false, true, 0xFFFFFFFF80000000ull, 1, true, 0},
      {"SUB 5 - 7", false, true, 5, 7, false, uint64_t(-2)},
      {"ADD result is sign-extended", false, false, 0x7FFFFFF0, 0xF, false, 0x7FFFFFFF},
      {"DADD 2^62 + 2^62", true, false, 1ull << 62, 1ull << 62, true, 0},
      {"DSUB -2^63 - 1", true, true, 1ull << 63, 1, true, 0},
      {"DADD without overflow", true, false, 1ull << 40, 3, false, (1ull << 40) + 3},
  };
  for (const auto& c : cases) {
    R5900Context ctx;
    PS2Runtime* rt = nullptr;  // not used by the exception entry
    ctx.pc = 0x100100;
    // A marker in the destination register, which must survive when the operation traps.
    ctx.r[9].u64[0] = 0xABCDEF;
    // The 32-bit helpers take only the low words, so 0xFFFFFFFF80000000 reaches them as
    // 0x80000000.
    if (c.wide) {
      (c.subtract ? zt::sub64Trap : zt::add64Trap)(rt, &ctx, 9, c.a, c.b);
    } else {
      (c.subtract ? zt::sub32Trap : zt::add32Trap)(rt, &ctx, 9, uint32_t(c.a), uint32_t(c.b));
    }
    if (c.overflows) {
      EXPECT_EQ(ctx.r[9].u64[0], 0xABCDEFu) << c.what;
      // The exception code sits in bits 2 to 6 of Cause, and 12 is arithmetic overflow.
      EXPECT_EQ((ctx.cop0_cause >> 2) & 0x1F, 12u) << c.what;
      EXPECT_EQ(ctx.cop0_epc, 0x100100u) << c.what;
      // Bit 1 of Status is EXL, which marks that an exception is being handled.
      EXPECT_TRUE(ctx.cop0_status & 2) << c.what;
    } else {
      EXPECT_EQ(ctx.r[9].u64[0], c.result) << c.what;
      EXPECT_EQ(ctx.cop0_cause, 0u) << c.what;
    }
  }
}

// An exception in a delay slot must resume at the branch, or the jump would be lost. EPC therefore
// takes branch_pc, not pc, and bit 31 of Cause records the fact.
TEST(TrappingArithmetic, OverflowInADelaySlotNamesTheBranch) {
  R5900Context ctx;
  ctx.pc = 0x100204;
  ctx.in_delay_slot = true;
  ctx.branch_pc = 0x100200;
  zt::add32Trap(nullptr, &ctx, 2, 0x7FFFFFFF, 1);
  EXPECT_EQ(ctx.cop0_epc, 0x100200u);
  EXPECT_EQ(ctx.cop0_cause & 0x80000000u, 0x80000000u);
  // The mark must be cleared on entry, or a later exception would be blamed on this branch too.
  EXPECT_FALSE(ctx.in_delay_slot);
}

// --- VU0 ---

R5900Context withVectors() {
  // The lane sums are 0, -3, 3.5 and 0, so the flag test can choose a zero, a negative or a
  // positive lane by its mask alone.
  R5900Context ctx;
  const float a[4] = {1.0f, -2.0f, 3.0f, 4.0f};
  const float b[4] = {-1.0f, -1.0f, 0.5f, -4.0f};
  std::memcpy(ctx.vf[1].f, a, 16);
  std::memcpy(ctx.vf[2].f, b, 16);
  return ctx;
}

TEST(Vu0, FlagsComeOnlyFromTheMaskedLanes) {
  R5900Context ctx = withVectors();
  ctx.vu0_status = 0xFC0u | 0x3000u;  // sticky bits and bits above 11
  // x: 0 (zero), y: -3 (sign), z: 3.5, w: 0 (zero but not in the mask).
  const zt::Lanes r = zt::map2(zt::vf(&ctx, 1), zt::vf(&ctx, 2), zt::fadd);
  // In a mask, bit 3 is x and bit 0 is w. The MAC flags use the same lane order, with the zero
  // flags in bits 0 to 3 and the sign flags in bits 4 to 7: x gives 0x8, and y gives 0x4 shifted
  // up by 4.
  zt::setFlags(&ctx, 0xE /* xyz */, r);
  EXPECT_EQ(ctx.vu0_mac_flags, 0x8u | (0x4u << 4)) << "no w bits for an xyz mask";
  EXPECT_EQ(ctx.vu0_status, 0xFC0u | 0x3u) << "Z and S set, sticky bits kept, bits above 11 cleared";

  zt::setFlags(&ctx, 0x1 /* w */, r);
  // The MAC flags are replaced, not gathered: the x and y bits of the call before are gone. The
  // low status bits follow them, while the sticky ones build up.
  EXPECT_EQ(ctx.vu0_mac_flags, 0x1u);
  EXPECT_EQ(ctx.vu0_status & 0xFu, 0x1u);

  ctx.vu0_status = 0;
  // A positive, nonzero lane must leave even the sticky bits clear.
  zt::setFlags(&ctx, 0x2 /* z: 3.5 */, r);
  EXPECT_EQ(ctx.vu0_mac_flags, 0u);
  EXPECT_EQ(ctx.vu0_status, 0u);
  zt::setFlags(&ctx, 0x4 /* y: negative */, r);
  // A negative lane sets S, 0x2, and its sticky copy six bits higher, 0x80.
  EXPECT_EQ(ctx.vu0_status, 0x2u | 0x80u);
}

TEST(Vu0, Vf0StaysAndMasksSelectLanes) {
  R5900Context ctx = withVectors();
  // A write to vf0 must be dropped even with the full mask. The checks read it both through the
  // helper and straight from the context, since either path could be wrong alone.
  zt::setVf(&ctx, 0, 0xF, zt::splat(fbits(9.0f)));
  const zt::Lanes zero = zt::vf(&ctx, 0);
  EXPECT_EQ(zero.v[0], 0u);
  EXPECT_EQ(zero.v[3], fbits(1.0f));
  EXPECT_EQ(ctx.vf[0].f[3], 1.0f);
  EXPECT_EQ(ctx.vf[0].f[0], 0.0f);

  // Mask 0x9 is 8 + 1, so y and z must keep the zeros they started with.
  zt::setVf(&ctx, 3, 0x9 /* x and w */, zt::splat(fbits(7.0f)));
  EXPECT_EQ(ctx.vf[3].f[0], 7.0f);
  EXPECT_EQ(ctx.vf[3].f[1], 0.0f);
  EXPECT_EQ(ctx.vf[3].f[2], 0.0f);
  EXPECT_EQ(ctx.vf[3].f[3], 7.0f);
  // With vf1 = (1, -2, 3, 4), lane 2 is 3.0 and must appear in every lane; y is read because it
  // held something else.
  EXPECT_EQ(zt::broadcast(&ctx, 1, 2).v[1], fbits(3.0f));
  EXPECT_EQ(zt::yzx(zt::vf(&ctx, 1)).v[0], fbits(-2.0f));
  EXPECT_EQ(zt::zxy(zt::vf(&ctx, 1)).v[0], fbits(3.0f));
  // The rotation moves each lane down by one place, so x comes round into w.
  EXPECT_EQ(zt::mr32(zt::vf(&ctx, 1)).v[3], fbits(1.0f));
}

// The template argument is the number of fraction bits: 1.5 * 2^4 = 24, and -24 / 2^4 = -1.5 on
// the way back. 1e6 * 2^15 does not fit in a signed word and saturates. The minimum of -0 and +0
// is -0, so zeros are ordered by sign.
TEST(Vu0, VectorArithmeticClamps) {
  EXPECT_EQ(zt::fmul(fbits(2.0e38f), fbits(4.0f)), kMax);
  EXPECT_EQ(zt::fmax(kNegInf, f(-1.0f)), f(-1.0f));
  EXPECT_EQ(zt::fmax(kInf, f(1.0f)), kMax);
  EXPECT_EQ(zt::fmin(kNegZero, 0), kNegZero);
  EXPECT_EQ(zt::floatToFixed<4>(f(1.5f)), 24u);
  EXPECT_EQ(zt::floatToFixed<0>(f(-2.9f)), uint32_t(-2));
  EXPECT_EQ(zt::floatToFixed<15>(f(1.0e6f)), 0x7FFFFFFFu);
  EXPECT_EQ(zt::floatToFixed<12>(kNegInf), 0x80000000u);
  EXPECT_EQ(zt::fixedToFloat<4>(uint32_t(-24)), f(-1.5f));
  EXPECT_EQ(zt::fixedToFloat<0>(7), f(7.0f));
}

// The square root rows use only b. For the reciprocal root, a zero or denormal b gives the largest
// float, negative when the signs of a and b differ: -1 by -5 denormal steps is therefore positive.
// In the last row the root of 2^-126 is 2^-63, and kMax divided by it overflows.
TEST(Vu0, SquareRootAndReciprocalRoot) {
  const struct {
    const char* what;
    bool reciprocal;
    uint32_t a, b;
    float q;
  } cases[] = {
      {"VSQRT of a negative takes the magnitude", false, 0, f(-16.0f), 4.0f},
      {"VSQRT of +inf is that of the largest float", false, 0, kInf, std::sqrt(fval(kMax))},
      {"VSQRT of a denormal is 0", false, 0, kDenormal, 0.0f},
      {"VRSQRT 4 / sqrt 4", true, f(4.0f), f(4.0f), 2.0f},
      {"VRSQRT -8 / sqrt |-4|", true, f(-8.0f), f(-4.0f), -4.0f},
      {"VRSQRT by +0 with equal signs", true, f(1.0f), 0, fval(kMax)},
      {"VRSQRT by -0 with different signs", true, f(1.0f), kNegZero, fval(kNegMax)},
      {"VRSQRT -1 by +0", true, f(-1.0f), 0, fval(kNegMax)},
      {"VRSQRT by a denormal is division by zero", true, f(-1.0f), kNegZero | 5, fval(kMax)},
      {"VRSQRT of a denormal dividend gives 0", true, kDenormal, f(4.0f), 0.0f},
      {"VRSQRT overflow is clamped", true, kMax, 0x00800000u, fval(kMax)},
  };
  for (const auto& c : cases) {
    R5900Context ctx;
    if (c.reciprocal) {
      zt::vrsqrt(&ctx, c.a, c.b);
    } else {
      zt::vsqrt(&ctx, c.b);
    }
    // The comparison is made on bits, so that a zero of the wrong sign fails too.
    EXPECT_EQ(fbits(ctx.vu0_q), fbits(c.q)) << c.what;
  }
}

// Unlike VSQRT, which takes a denormal as 0, SQRT.S works out its root. The sign is dropped before
// the root is taken, so -0 gives +0 and no negative input produces a NaN.
TEST(FloatRules, SquareRootTakesTheClampedMagnitude) {
  const struct {
    const char* what;
    uint32_t b;
    uint32_t expected;
  } cases[] = {
      {"SQRT.S ordinary", f(16.0f), f(4.0f)},
      {"SQRT.S of a negative takes the magnitude", f(-2.25f), f(1.5f)},
      {"SQRT.S of -0 is +0", kNegZero, 0},
      {"SQRT.S of +inf is the root of the largest float", kInf, f(std::sqrt(fval(kMax)))},
      {"SQRT.S of a negative NaN likewise", 0xFFC00000u, f(std::sqrt(fval(kMax)))},
      {"SQRT.S of a denormal is not flushed", 0x00000004u, f(std::sqrt(fval(0x00000004u)))},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::fsqrt(c.b), c.expected) << c.what;
}

// Operands are clamped and flushed first, then the quotient is treated the same way. -1e-30 / 1e10
// is about -1e-40, below the smallest normal float, so it becomes -0. When the divisor counts as
// zero, the signs of both operands choose between kMax and kNegMax, even for 0 / 0.
TEST(Vu0, DivisionOfQ) {
  const struct {
    const char* what;
    uint32_t a, b;
    uint32_t q;
  } cases[] = {
      {"VDIV ordinary", f(3.0f), f(-4.0f), f(-0.75f)},
      {"VDIV by +0, equal signs", f(2.0f), 0, kMax},
      {"VDIV -2 by +0", f(-2.0f), 0, kNegMax},
      {"VDIV 0 by -0", 0, kNegZero, kNegMax},
      {"VDIV by a denormal is division by zero", f(1.0f), kNegZero | 3, kNegMax},
      {"VDIV of a denormal dividend gives 0 of its sign", kNegZero | 7, f(2.0f), kNegZero},
      {"VDIV of an infinite dividend is clamped first", kInf, f(2.0f), f(fval(kMax) / 2.0f)},
      {"VDIV overflow is clamped", kMax, f(0.5f), kMax},
      {"VDIV denormal quotient becomes 0 of its sign", f(-1.0e-30f), f(1.0e10f), kNegZero},
  };
  for (const auto& c : cases) {
    R5900Context ctx;
    // Some bits are set and others clear beforehand, so that setting or clearing a flag would both
    // be noticed.
    ctx.vu0_status = 0x3c0;
    zt::vdiv(&ctx, c.a, c.b);
    EXPECT_EQ(fbits(ctx.vu0_q), c.q) << c.what;
    EXPECT_EQ(ctx.vu0_status, 0x3c0u) << c.what << ": the division sets no flags";
  }
}

TEST(Vu0, RandomRegister) {
  R5900Context ctx;
  zt::vrinit(&ctx, 0xFFFFFFFFu);
  // Only the low 23 bits of the seed are kept. The upper bits are fixed at 0x3F800000, so that R
  // read as a float lies from 1.0 up to, but not including, 2.0.
  EXPECT_EQ(zt::rReg(&ctx), 0x3FFFFFFFu);
  // From R = 0x3F800010: bit 4 set, bit 22 clear -> low bit 1.
  zt::setR(&ctx, 0x3F800010u);
  // The 23-bit field shifts left by one, and bit 22 XOR bit 4 enters at the bottom: 0x10 becomes
  // 0x20, plus 1 is 0x21.
  EXPECT_EQ(zt::vrnext(&ctx), 0x3F800021u);
  // R is stored in all four lanes, so a helper that changes it has to update every copy.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ctx.vu0_r.u32[i], 0x3F800021u);
  // Bit 22 and bit 4 both set -> low bit 0; bit 22 shifts out.
  zt::setR(&ctx, 0x3FC00010u);
  EXPECT_EQ(zt::vrnext(&ctx), 0x3F800020u);
  zt::vrxor(&ctx, 0x00000021u);
  EXPECT_EQ(zt::rReg(&ctx), 0x3F800001u);
}

TEST(Vu0, ControlRegisterMoves) {
  R5900Context ctx;
  zt::ctc2(&ctx, 0, 55);
  EXPECT_EQ(zt::cfc2(&ctx, 0), 0u) << "vi0 stays 0";
  zt::ctc2(&ctx, 5, 0x12345);
  // Integer registers are 16 bits wide, so the upper part of the written value is dropped.
  EXPECT_EQ(zt::cfc2(&ctx, 5), 0x2345u);
  zt::ctc2(&ctx, 20, 0x00ABCDEFu);
  // Register 20 is R, so the write is cut to 23 bits, 0x2BCDEF, and joined with 0x3F800000.
  EXPECT_EQ(zt::cfc2(&ctx, 20), 0x3FABCDEFu);
  zt::ctc2(&ctx, 27, 0x201);
  EXPECT_EQ(ctx.vu0_cmsar0, 0x201u);
  zt::ctc2(&ctx, 28, 0xFFFFFFFFu);
  // Only bits 2, 3, 10 and 11 of this register keep what was written.
  EXPECT_EQ(ctx.vu0_fbrst, 0xC0Cu);
  zt::ctc2(&ctx, 22, fbits(2.5f));
  EXPECT_EQ(ctx.vu0_q, 2.5f);
  zt::ctc2(&ctx, 18, 0xABCDEF);
  EXPECT_EQ(ctx.vu0_clip_flags, 0xABCDEFu);
  // The clip flags are held in two fields of the context, and one write must keep both in step.
  EXPECT_EQ(ctx.vu0_clip_flags2, 0xABCDEFu);
}

// What the callee saw at the moment of the call. The start values of all ones are not a valid
// micro-program address, so a field that was never filled cannot pass for a match.
struct MicroCallRecord {
  uint32_t start = ~0u;
  uint32_t pcAtCall = 0;
  uint32_t tpcAtCall = ~0u;
  uint32_t vuPcAtCall = ~0u;
  int calls = 0;
};
// A global, because the callee is a plain function passed as a template argument and cannot carry
// state of its own.
MicroCallRecord microCalls;

// Takes its copies during the call, since the state must be right when the micro-program starts,
// not merely afterwards. The tests pass null for the runtime and the memory, so neither may be
// touched here.
void recordMicroCall(PS2Runtime*, uint8_t*, R5900Context* ctx, uint32_t start) {
  microCalls.start = start;
  microCalls.pcAtCall = ctx->pc;
  microCalls.tpcAtCall = ctx->vu0_tpc;
  microCalls.vuPcAtCall = ctx->vu0_pc;
  ++microCalls.calls;
}

// Start addresses count in units of 8 bytes and wrap at 4 KB: 0x1FF * 8 = 0xFF8, while 0x201 * 8 =
// 0x1008 wraps to 8.
TEST(Vu0, MicroProgramCalls) {
  const struct {
    const char* what;
    bool fromRegister;
    uint32_t immediate, cmsar0;
    uint32_t start;
  } cases[] = {
      {"VCALLMS 0", false, 0, 0, 0},
      {"VCALLMS 0x1FF", false, 0x1FF, 0, 0xFF8},
      {"VCALLMSR with CMSAR0 0x201 passes 8", true, 0, 0x201, 8},
      {"VCALLMSR with CMSAR0 0x40", true, 0, 0x40, 0x200},
  };
  for (const auto& c : cases) {
    R5900Context ctx;
    // The record outlives each case, so the call count and the old addresses have to be cleared.
    microCalls = {};
    ctx.vu0_cmsar0 = c.cmsar0;
    if (c.fromRegister) {
      zt::vcallmsr<&recordMicroCall>(nullptr, nullptr, &ctx, 0x100400);
      // The two forms publish the start address in different fields before the call: the register
      // form in vu0_pc, the immediate form in vu0_tpc.
      EXPECT_EQ(microCalls.vuPcAtCall, c.start) << c.what;
    } else {
      zt::vcallms<&recordMicroCall>(nullptr, nullptr, &ctx, 0x100400, c.immediate);
      EXPECT_EQ(microCalls.tpcAtCall, c.start) << c.what;
    }
    EXPECT_EQ(microCalls.calls, 1) << c.what;
    EXPECT_EQ(microCalls.start, c.start) << c.what;
    // The guest pc must already hold the address passed in when the micro-program is entered.
    EXPECT_EQ(microCalls.pcAtCall, 0x100400u) << c.what;
  }
}

// --- COP0 ---

TEST(Cop0, ReturnFromExceptionAndInterruptEnable) {
  // Status bit 0 is IE, bit 1 EXL, bit 2 ERL and bit 16 EIE. ERL takes precedence, and one return
  // clears one level only: 0x10007 becomes 0x10003, and a second return would then use EPC.
  const struct {
    uint32_t status, expectedPc, expectedStatus;
  } cases[] = {
      {0x10007, 0x200000, 0x10003},  // ERL set: ErrorEPC, ERL cleared, EXL kept
      {0x10003, 0x100000, 0x10001},  // EXL: EPC, EXL cleared
      {0x10001, 0x100000, 0x10001},
  };
  for (const auto& c : cases) {
    R5900Context ctx;
    ctx.cop0_status = c.status;
    ctx.cop0_epc = 0x100000;
    ctx.cop0_error_epc = 0x200000;
    zt::eret(&ctx);
    EXPECT_EQ(ctx.pc, c.expectedPc);
    EXPECT_EQ(ctx.cop0_status, c.expectedStatus);
  }
  R5900Context ctx;
  ctx.cop0_status = 0x1;
  zt::ei(&ctx);
  // Only bit 16 is switched, by both helpers; IE in bit 0 stays as it was.
  EXPECT_EQ(ctx.cop0_status, 0x10001u);
  zt::di(&ctx);
  EXPECT_EQ(ctx.cop0_status, 0x1u);
  ctx.cop0_random = 3;
  // Register 6 is Wired. Random starts again from 47, the last of the 48 TLB entries.
  zt::mtc0(&ctx, 6, 9);
  EXPECT_EQ(ctx.cop0_wired, 9u);
  EXPECT_EQ(ctx.cop0_random, 47u) << "a write to Wired resets Random";
  zt::mtc0(&ctx, 14, 0x80001234u);
  EXPECT_EQ(zt::mfc0(&ctx, 14), 0x80001234u);
  // Register 15 identifies the processor and reads as a constant, without having been written.
  EXPECT_EQ(zt::mfc0(&ctx, 15), 0x2E20u);
}

// --- Memory roads ---

class MemoryRoads : public ::testing::Test {
 protected:
  // A fatal check, because the test bodies write through rdram straight away and must not run
  // without memory.
  void SetUp() override {
    ASSERT_TRUE(runtime.memory.initialize());
    rdram = runtime.memory.rdram;
  }
  PS2Runtime runtime;
  // Points into the memory held by runtime, so it is valid only as long as the fixture is.
  uint8_t* rdram = nullptr;
  R5900Context ctx;
};

TEST_F(MemoryRoads, StoresWrapAtTheEndOfRdram) {
  // RDRAM is 32 MB and its last byte is 0x1FFFFFF. Two bytes of this word fit before the end and
  // the other two continue at address 0.
  zt::st32(rdram, &ctx, &runtime, 0x1FFFFFE, 0x44332211u);
  EXPECT_EQ(rdram[0x1FFFFFE], 0x11);
  EXPECT_EQ(rdram[0x1FFFFFF], 0x22);
  EXPECT_EQ(rdram[0x0], 0x33);
  EXPECT_EQ(rdram[0x1], 0x44);
  EXPECT_EQ(zt::ld32(rdram, &ctx, &runtime, 0x1FFFFFE), 0x44332211u);

  Reg128 v;
  for (int i = 0; i < 16; ++i) v.u8[i] = uint8_t(0xA0 + i);
  // This store ends exactly on the last byte, the largest address at which 16 bytes need no wrap.
  zt::st128(rdram, &ctx, &runtime, 0x1FFFFF0, v);
  EXPECT_EQ(std::memcmp(rdram + 0x1FFFFF0, v.u8, 16), 0);
  zt::st128(rdram, &ctx, &runtime, 0x1FFFFF4, v);
  EXPECT_EQ(std::memcmp(rdram + 0x1FFFFF4, v.u8, 12), 0);
  EXPECT_EQ(std::memcmp(rdram, v.u8 + 12, 4), 0);
  // Only four bytes wrap, so the fifth must still be zero.
  EXPECT_EQ(rdram[4], 0);
  const Reg128 back = zt::ld128(rdram, &ctx, &runtime, 0x1FFFFF4);
  EXPECT_EQ(std::memcmp(back.u8, v.u8, 16), 0);

  // The wrap must also work through a mirror: 0x21FFFFFC is 0x1FFFFFC in RDRAM, with four bytes on
  // each side of the end.
  zt::st64(rdram, &ctx, &runtime, 0x21FFFFFC, 0x8877665544332211ull);
  EXPECT_EQ(rdram[0x1FFFFFC], 0x11);
  EXPECT_EQ(rdram[0x3], 0x88);
}

TEST_F(MemoryRoads, MirrorsReachRdramAndSpecialAddressesTakeTheSlowPath) {
  uint8_t value = 1;
  // Each mirror writes a different value, so a store that went elsewhere would leave the previous
  // one behind and fail.
  for (uint32_t a : {0x00100000u, 0x20100000u, 0x80100000u, 0xA0100000u}) {
    zt::st8(rdram, &ctx, &runtime, a, value);
    EXPECT_EQ(rdram[0x100000], value) << std::hex << a;
    EXPECT_EQ(zt::ld8(rdram, &ctx, &runtime, a), value) << std::hex << a;
    ++value;
  }
  EXPECT_EQ(ctx.cop0_cause, 0u);
  // Masked to 25 bits, these addresses would land inside RDRAM, for example 0x70000010 at 0x10.
  // The fast path has to recognise them before it masks.
  for (uint32_t a : {0x70000010u, 0x10000000u, 0x12000000u, 0x1FC00000u, 0xB0000000u}) {
    zt::st32(rdram, &ctx, &runtime, a, 0xCAFE);
    EXPECT_EQ(rdram[a & 0x1FFFFFF], 0) << std::hex << a << " must not reach RDRAM directly";
  }
  uint32_t onScratchpad;
  std::memcpy(&onScratchpad, runtime.memory.scratchpad + 0x10, 4);
  EXPECT_EQ(onScratchpad, 0xCAFEu) << "the scratchpad store went through the slow path";
  EXPECT_EQ(zt::ld32(rdram, &ctx, &runtime, 0x70000010), 0xCAFEu);
  zt::st32(rdram, &ctx, &runtime, 0xC0000000u, 0xCAFE);
  // Code 5 is the address error of a store. Cause was still 0 after the mirror accesses above.
  EXPECT_EQ((ctx.cop0_cause >> 2) & 0x1F, 5u) << "a store the slow path refuses is an address error";
  EXPECT_EQ(rdram[0], 0);
}

TEST_F(MemoryRoads, UnalignedMergesMatchByteCopies) {
  // Steps of 7 give 32 different bytes, so a byte merged from the wrong place cannot match by
  // chance.
  for (uint32_t i = 0; i < 32; ++i) rdram[0x1000 + i] = uint8_t(0x81 + i * 7);
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t a = 0x1000 + k;
    uint32_t word;
    std::memcpy(&word, rdram + a, 4);
    // The usual unaligned pair: the left part is addressed by the last byte, the right part by the
    // first. For k = 1 the left load reads the word at 0x1004 and supplies the top byte, and the
    // right load reads 0x1000 and supplies the other three.
    const uint64_t left = zt::mergeLwl(0x1111111122222222ull, zt::ld32(rdram, &ctx, &runtime, (a + 3) & ~3u), a + 3);
    const uint64_t both = zt::mergeLwr(left, zt::ld32(rdram, &ctx, &runtime, a & ~3u), a);
    EXPECT_EQ(uint32_t(both), word) << k;
    // The loaded word is sign-extended, so nothing of the old upper half, 0x11111111, may remain.
    EXPECT_EQ(both >> 32, (word & 0x80000000u) ? 0xFFFFFFFFu : 0u) << k;

    uint64_t dword;
    std::memcpy(&dword, rdram + a, 8);
    // The same pairing over eight bytes, which fill the whole register and leave nothing to
    // extend.
    const uint64_t l = zt::mergeLdl(0, zt::ld64(rdram, &ctx, &runtime, (a + 7) & ~7u), a + 7);
    EXPECT_EQ(zt::mergeLdr(l, zt::ld64(rdram, &ctx, &runtime, a & ~7u), a), dword) << k;
  }
}

TEST_F(MemoryRoads, WatchedStoresAreReportedWhenTheyTouchTheWindow) {
  // The window covers the 16 bytes from 0x2000 to 0x200F. A store counts if any of its bytes falls
  // inside: 4 bytes at 0x1FFD reach 0x2000, while 4 bytes at 0x1FFC stop one short.
  zant::debug::configureWriteWatch("2000:16:100");
  const struct {
    uint32_t address;
    int width;
    bool reported;
  } cases[] = {
      {0x1FFC, 4, false},  // ends exactly at the start
      {0x1FFD, 4, true},   {0x2000, 1, true}, {0x200F, 1, true}, {0x2010, 8, false},
      {0x1FF8, 16, true},  // reported with its own address
      {0x20002008, 2, true},
  };
  for (const auto& c : cases) {
    // Captured afresh for each store, so that a report from one case cannot satisfy the next.
    testing::internal::CaptureStderr();
    switch (c.width) {
      case 1: zt::st8(rdram, &ctx, &runtime, c.address, 0xAB); break;
      case 2: zt::st16(rdram, &ctx, &runtime, c.address, 0xABCD); break;
      case 4: zt::st32(rdram, &ctx, &runtime, c.address, 0xABCDEF01u); break;
      case 8: zt::st64(rdram, &ctx, &runtime, c.address, 1); break;
      case 16: zt::st128(rdram, &ctx, &runtime, c.address, zt::make128(1, 2)); break;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    char address[16];
    // The report must show the address the guest used, so the mirror stays 0x20002008 and is not
    // reduced to 0x2008.
    std::snprintf(address, sizeof address, "0x%08x", c.address);
    EXPECT_EQ(err.find("[watch]") != std::string::npos, c.reported) << std::hex << c.address << ": " << err;
    if (c.reported) {
      EXPECT_NE(err.find(address), std::string::npos) << err;
    }
  }
  // The watch is set through a free function and not through the fixture, so it has to be reset
  // here or it would carry over into later tests.
  zant::debug::configureWriteWatch(nullptr);
}

}  // namespace
