// The floating-point model: clamp, classification with Z/S/U/O and product
// bits, flag packing, float-to-fixed, raw-bit compares; and a randomised check
// of the classification against exact integer arithmetic.

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <random>
#include <string>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_core.h"
#include "vu/vu_float.h"

namespace {

using namespace vuenc;
using vutest::makeUnit;

constexpr uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }
constexpr float floatOf(uint32_t b) { return std::bit_cast<float>(b); }

// Powers of two as bits.
constexpr uint32_t pow2(int e) { return static_cast<uint32_t>(e + 127) << 23; }
// Flipping only the top bit gives the negative of zeros, infinities and NaNs too, with no float
// arithmetic that could alter a payload.
constexpr uint32_t neg(uint32_t b) { return b ^ 0x80000000u; }

constexpr uint32_t kOne = 0x3F800000u;
constexpr uint32_t kMax = 0x7F7FFFFFu;
constexpr uint32_t kInf = 0x7F800000u;

TEST(VuFloat, OperandClamp) {
  struct Case {
    uint32_t in, out;
  };
  // Exponent 255 becomes the largest finite value of the same sign whatever its mantissa, and
  // exponent 0 becomes a zero of the same sign. 0x00800000, the smallest normal number, is the
  // first that passes through unchanged.
  const Case cases[] = {
      {kInf, kMax},           {neg(kInf), neg(kMax)},       {0x7FC00000u, kMax},     {0xFFC00000u, neg(kMax)},
      {0x7F800001u, kMax},    {0x00000001u, 0},             {0x807FFFFFu, 0x80000000u}, {0x80000000u, 0x80000000u},
      {0u, 0u},               {0x00800000u, 0x00800000u},   {kMax, kMax},            {kOne, kOne},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clampVuBits(c.in), c.out) << std::hex << c.in;
    EXPECT_EQ(bitsOf(clampVuFloat(c.in)), c.out) << std::hex << c.in;
    // This compares by value, so +0 and -0 count as equal here; the two bit comparisons above are
    // what check the sign of a zero.
    EXPECT_EQ(clampVuFloatToDouble(c.in), static_cast<double>(floatOf(c.out)));
  }
  auto unit = makeUnit(1);
  // Raw patterns are stored here, so the clamping has to happen in the accessors when they read.
  unit->vf[4][1] = kInf;
  unit->acc[2] = 0x00000005u;
  unit->q = 0xFFC00000u;
  unit->i = kOne;
  EXPECT_EQ(bitsOf(unit->clampedVf(4, 1)), kMax);
  EXPECT_EQ(unit->clampedVfDouble(4, 1), static_cast<double>(floatOf(kMax)));
  EXPECT_EQ(bitsOf(unit->clampedAcc(2)), 0u);
  EXPECT_EQ(unit->clampedAccDouble(2), 0.0);
  EXPECT_EQ(bitsOf(unit->clampedQ()), neg(kMax));
  EXPECT_EQ(bitsOf(unit->clampedI()), kOne);
  EXPECT_EQ(unit->vf[4][1], kInf) << "reading never changes the register";
}

TEST(VuFloat, DefaultClassification) {
  struct Case {
    uint32_t in, out;
    VuFieldFlags flags;
  };
  // A true zero gives Z alone, while a nonzero denormal gives Z and U together. kMax itself
  // carries no O; that needs exponent 255.
  const Case cases[] = {
      {0u, 0u, kVuFlagZ},
      {0x80000000u, 0x80000000u, kVuFlagZ | kVuFlagS},
      {0x00000010u, 0u, kVuFlagZ | kVuFlagU},
      {0x80400000u, 0x80000000u, kVuFlagZ | kVuFlagU | kVuFlagS},
      {kInf, kMax, kVuFlagO},
      {0xFFC00000u, neg(kMax), kVuFlagO | kVuFlagS},
      {kMax, kMax, 0},
      {neg(kOne), neg(kOne), kVuFlagS},
  };
  for (const Case& c : cases) {
    float v = floatOf(c.in);
    // The call rewrites v in place, so it must come before the check of v's bits below.
    EXPECT_EQ(classifyVuFloat(v), c.flags) << std::hex << c.in;
    EXPECT_EQ(bitsOf(v), c.out) << std::hex << c.in;
  }
}

// One field of an arithmetic upper instruction: operands a (VF1), t (VF2,
// its bc lane, Q or I) and c (ACC), classified the way the executors do it.
struct ArithCase {
  const char* name;
  uint32_t word;  // fs = VF1, ft = VF2, field x enabled
  uint32_t a, t, c;
  // Bits after classification, so an overflow is listed as signed kMax and an underflow as signed
  // zero.
  uint32_t result;
  VuFieldFlags flags;
  // Flags of the multiply step alone, taken before the accumulator is applied. Plain ADD and MUL
  // rows expect 0 here, even when the MUL itself overflows.
  VuFieldFlags product;
  // Rows that leave this out test field x; the outer product rows use 3 and 1 to reach w and y.
  unsigned field = 0;
};

struct Outcome {
  uint32_t result;
  VuFieldFlags flags;
  VuFieldFlags product;
};

// Plays one field of an instruction through the same steps for every form. All four lanes get the
// same values, so a row gives the same operands whichever lane a broadcast or outer product reads.
// Both callers hold a VuRunRounding, because the expected results depend on the host rounding
// toward zero.
Outcome runField(VuCore& u, uint32_t word, unsigned field, uint32_t a, uint32_t t, uint32_t c) {
  for (unsigned f = 0; f < 4; ++f) {
    u.vf[1][f] = a;
    u.vf[2][f] = t;
    u.acc[f] = c;
  }
  u.q = t;
  u.i = t;
  // classifyField and productFlags receive only a field number, so they depend on this word and
  // the operands stored above. Both must be set before either call.
  u.currentUpperWord = word;
  const VuUpperArith op = vuUpperArith(word);
  float r = 0.0f;
  // The outer product forms compute nothing for w: r stays +0, which classifies as Z, while
  // productFlags is still asked about that field.
  const bool outer = op.kind == VuArithKind::OpMsub || op.kind == VuArithKind::OpMula;
  if (!(outer && field == 3)) {
    r = vuHostArith(op.kind, clampVuFloat(a), clampVuFloat(t), clampVuFloat(c));
  }
  // This must finish before the return list is built. classifyField may replace r, and a braced
  // list is evaluated left to right, so calling it there would let bitsOf(r) read the value before
  // clamping.
  const VuFieldFlags flags = u.classifyField(field, r);
  return {bitsOf(r), flags, u.productFlags(field)};
}

// The accumulating rows separate product from sum. In "MADDi result underflow" the product 2^-128
// is Z and U, and adding -2^-126 leaves -0.75 * 2^-126, which flushes to -0 with Z, U and S. Near
// the top, kMax + 2^-20 truncates back to kMax in double and sets no flag, but kMax + 2^76 is
// still distinct in double and sets O.
const ArithCase kArithCases[] = {
    {"inf + -1 acts as max", upper(up::ADD, X, 3, 1, 2), kInf, neg(kOne), 0, 0x7F7FFFFEu, 0, 0},
    {"max + max saturates with O", upper(up::ADD, X, 3, 1, 2), kMax, kMax, 0, kMax, kVuFlagO, 0},
    {"1 + -1 is +0", upper(up::ADD, X, 3, 1, 2), kOne, neg(kOne), 0, 0, kVuFlagZ, 0},
    {"-0 + -0 is -0", upper(up::ADD, X, 3, 1, 2), 0x80000000u, 0x80000000u, 0, 0x80000000u, kVuFlagZ | kVuFlagS, 0},
    {"inf + -inf is +0", upper(up::ADD, X, 3, 1, 2), kInf, neg(kInf), 0, 0, kVuFlagZ, 0},
    {"inf * 0 is 0", upper(up::MUL, X, 3, 1, 2), kInf, 0, 0, 0, kVuFlagZ, 0},
    {"2^-126 * 0.5 flushes", upper(up::MUL, X, 3, 1, 2), pow2(-126), pow2(-1), 0, 0, kVuFlagZ | kVuFlagU, 0},
    {"0 * -5 is -0", upper(up::MUL, X, 3, 1, 2), 0, 0xC0A00000u, 0, 0x80000000u, kVuFlagZ | kVuFlagS, 0},
    {"exactly 2^-126 stays", upper(up::SUB, X, 3, 1, 2), pow2(-125), pow2(-126), 0, pow2(-126), 0, 0},
    {"quick form keeps the sign", upper(up::SUBbc + 1, X, 3, 1, 2), kOne, 0x40400000u, 0, 0xC0000000u, kVuFlagS, 0},
    {"a negative NaN acts as -max", upper(up::ADD, X, 3, 1, 2), 0xFFC00000u, 0, 0, neg(kMax), kVuFlagS, 0},
    {"denormals act as zeros", upper(up::ADD, X, 3, 1, 2), 0x00000001u, 0x80000001u, 0, 0, kVuFlagZ, 0},
    {"MULq", upper(up::MULq, X, 3, 1, 0), 0x40000000u, 0x40400000u, 0, 0x40C00000u, 0, 0},
    {"MULi overflow", upper(up::MULi, X, 3, 1, 0), pow2(100), neg(pow2(100)), 0, neg(kMax), kVuFlagO | kVuFlagS, 0},
    {"product underflows, sum is normal", upper(up::MADD, X, 3, 1, 2), pow2(-70), pow2(-70), kOne, kOne, 0,
     kVuFlagZ | kVuFlagU},
    {"just above max rounds down in double", upper(up::MADD, X, 3, 1, 2), kOne, pow2(-20), kMax, kMax, 0, 0},
    {"far above max overflows", upper(up::MADD, X, 3, 1, 2), pow2(76), kOne, kMax, kMax, kVuFlagO, 0},
    {"MSUBq exact cancellation is +0", upper(up::MSUBq, X, 3, 1, 0), 0x40400000u, 0x40000000u, 0x40C00000u, 0,
     kVuFlagZ, 0},
    {"MSUB product sign", upper(up::MSUB, X, 3, 1, 2), neg(kOne), 0x40000000u, kOne, 0x40400000u, 0, kVuFlagS},
    {"MADDbc product overflow", upper(up::MADDbc, X, 3, 1, 2), pow2(100), pow2(100), neg(kMax), kMax, kVuFlagO,
     kVuFlagO},
    {"MADDi result underflow", upper(up::MADDi, X, 3, 1, 0), pow2(-64), pow2(-64), neg(pow2(-126)), 0x80000000u,
     kVuFlagZ | kVuFlagU | kVuFlagS, kVuFlagZ | kVuFlagU},
    {"MULA overflow", upperExt(ux::MULA, X, 1, 2), pow2(100), neg(pow2(100)), 0, neg(kMax), kVuFlagO | kVuFlagS, 0},
    {"MULA underflow", upperExt(ux::MULA, X, 1, 2), pow2(-70), pow2(-70), 0, 0, kVuFlagZ | kVuFlagU, 0},
    {"ADDA of a value and its negation", upperExt(ux::ADDA, X, 1, 2), 0x41200000u, 0xC1200000u, 0, 0, kVuFlagZ, 0},
    {"MADDA small product", upperExt(ux::MADDA, X, 1, 2), pow2(-65), pow2(-65), kOne, kOne, 0, kVuFlagZ | kVuFlagU},
    {"MSUBA cancellation", upperExt(ux::MSUBA, X, 1, 2), 0x40000000u, 0x40000000u, 0x40800000u, 0, kVuFlagZ, 0},
    {"OPMULA w is +0", upperExt(ux::OPMULA, XYZW, 1, 2), kOne, kOne, 0, 0, kVuFlagZ, 0, 3},
    {"OPMULA x", upperExt(ux::OPMULA, XYZW, 1, 2), 0x40000000u, neg(0x40400000u), 0, neg(0x40C00000u), kVuFlagS, 0},
    {"OPMSUB w is +0 with its product", upper(up::OPMSUB, XYZW, 3, 1, 2), pow2(-80), pow2(-80), kOne, 0, kVuFlagZ,
     kVuFlagZ | kVuFlagU, 3},
    {"OPMSUB y", upper(up::OPMSUB, XYZW, 3, 1, 2), 0x40000000u, 0x40000000u, 0x40800000u, 0, kVuFlagZ, 0, 1},
};

TEST(VuFloat, ArithmeticBitTable) {
  auto unit = makeUnit(1);
  // Has to live through the loop. Rounding to nearest would turn kMax - 1 back into kMax, where
  // the first row expects 0x7F7FFFFE.
  VuRunRounding rounding(*unit);
  for (const ArithCase& c : kArithCases) {
    const Outcome o = runField(*unit, c.word, c.field, c.a, c.t, c.c);
    EXPECT_EQ(o.result, c.result) << c.name << std::hex << " got 0x" << o.result;
    EXPECT_EQ(int(o.flags), int(c.flags)) << c.name;
    EXPECT_EQ(int(o.product), int(c.product)) << c.name;
  }
}

TEST(VuFloat, NonArithmeticWordsTakeTheDefaultForm) {
  auto unit = makeUnit(1);
  // Words with no arithmetic kind are judged by the value alone, as classifyVuFloat does: denormal
  // 3 becomes zero with Z and U, and no product bits appear.
  for (uint32_t word : {upper(up::MAX, X, 3, 1, 2), upperExt(ux::FTOI0, X, 1, 2), upperExt(ux::CLIP, X, 1, 2),
                        kUpperNop, 0x00000030u}) {
    unit->currentUpperWord = word;
    float v = floatOf(0x00000003u);
    EXPECT_EQ(unit->classifyField(0, v), kVuFlagZ | kVuFlagU) << std::hex << word;
    EXPECT_EQ(bitsOf(v), 0u);
    EXPECT_EQ(unit->productFlags(0), 0);
    EXPECT_EQ(vuUpperArith(word).kind, VuArithKind::None);
  }
  // The same operation exists with either destination, so toAcc has to come from the word and
  // cannot be told from the kind.
  EXPECT_TRUE(vuUpperArith(upperExt(ux::MADDAq, X, 1, 2)).toAcc);
  EXPECT_FALSE(vuUpperArith(upper(up::MADDq, X, 3, 1, 2)).toAcc);
}

TEST(VuFloat, FlagPackingAndPosting) {
  const VuFieldFlags flags[4] = {kVuFlagZ, kVuFlagS, kVuFlagU, kVuFlagO};
  struct Case {
    uint8_t mask;
    uint32_t mac;
    uint32_t status;
  };
  // Each flag owns four MAC bits, with x as the highest of the four and w as the lowest. Z in x is
  // thus 0x0008, S in y 0x0040, U in z 0x0200 and O in w 0x1000. The status value is the OR over
  // the enabled fields, so Y | W gives S | O.
  const Case cases[] = {
      {XYZW, 0x0008 | 0x0040 | 0x0200 | 0x1000, 0xF},
      {X, 0x0008, kVuFlagZ},
      {Y | W, 0x1000 | 0x0040, kVuFlagS | kVuFlagO},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(packVuMac(flags, c.mask), c.mac) << int(c.mask);
    EXPECT_EQ(packVuStatus(flags, c.mask), c.status) << int(c.mask);
  }

  auto unit = makeUnit(1);
  unit->status = 0x830;  // D, I and DS stay
  unit->cycle = 9;
  unit->postUpperFlags(X | Y, flags, kVuFlagO);
  // Ready cycle 13 falls in group 1, yet the entry sits at index 2: the group number is not the
  // slot index. The bit in flagSlotsInUse and the index into flagPipeline do agree.
  ASSERT_EQ(unit->flagSlotsInUse, 1u << 2) << "group (9 + 4) mod 4";
  const VuFlagEntry& e = unit->flagPipeline[2];
  EXPECT_EQ(e.readyCycle, 13u);
  EXPECT_EQ(e.issueCycle, 9u);
  // writesSticky stays false although the sticky bits do change below; an ordinary result adds to
  // them without it.
  EXPECT_TRUE(e.writesMac && e.writesStatus && !e.writesSticky && !e.writesClip);
  unit->advanceCycles(13);
  EXPECT_EQ(unit->mac, 0x0008u | 0x0040u);
  // The fields x and y give Z | S, which is 3, in the low bits. The sticky copy six bits higher
  // also takes the product's O, which is 8 and does not show in the low bits. The total is 0x830 |
  // 0x3 | 0x2C0 = 0xAF3.
  EXPECT_EQ(unit->status, 0x830u | 0x3u | ((0x3u | 0x8u) << 6));

  unit->postUpperFlags(0, flags, kVuFlagO);
  // Zero here also shows that the earlier entry gave its slot back when it was applied.
  EXPECT_EQ(unit->flagSlotsInUse, 0u) << "an empty destination posts nothing";
}

TEST(VuFloat, FloatToFixed) {
  struct Case {
    uint32_t value;
    float scale;
    int32_t out;
  };
  // Fractions are cut toward zero: 1.99 * 16 = 31.84 gives 31 and -0.75 gives 0. Results outside
  // the range saturate, as with 65536 * 32768 = 2^31. 2147483520 is the largest single below 2^31
  // and must come through exactly.
  const Case cases[] = {
      {bitsOf(1.99f), 16.0f, 31},
      {bitsOf(-1.5f), 1.0f, -1},
      {bitsOf(65536.0f), 32768.0f, 0x7FFFFFFF},
      {kInf, 1.0f, 0x7FFFFFFF},
      {0xFFC00000u, 1.0f, INT32_MIN},
      {0x00000001u, 4096.0f, 0},
      {bitsOf(-0.75f), 1.0f, 0},
      {bitsOf(2147483520.0f), 1.0f, 2147483520},
      {bitsOf(-2147483648.0f), 1.0f, INT32_MIN},
      {bitsOf(-131072.0f), 16384.0f * 2.0f, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vuFloatToFixed(clampVuFloat(c.value), c.scale), c.out) << std::hex << c.value;
  }
}

TEST(VuFloat, MaxAndMiniOnRawBits) {
  struct Case {
    uint32_t a, b, max, mini;
  };
  // No clamping takes place: infinities and NaNs come back as they went in, ordered by their bits,
  // so 0x7FC00000 beats infinity. -0 ranks below +0. For two negatives the larger pattern is the
  // smaller number, so the maximum of -1 and 0xC0000000 is -1. Several pairs appear in both orders
  // because the result must not depend on it.
  const Case cases[] = {
      {0, 0x80000000u, 0, 0x80000000u},          {0x80000000u, 0, 0, 0x80000000u},
      {kInf, kOne, kInf, kOne},                  {kOne, kInf, kInf, kOne},
      {neg(kOne), 0xC0000000u, neg(kOne), 0xC0000000u}, {0xC0000000u, neg(kOne), neg(kOne), 0xC0000000u},
      {0xFFC00000u, neg(kOne), neg(kOne), 0xFFC00000u}, {kOne, kOne, kOne, kOne},
      {0x7FC00000u, kInf, 0x7FC00000u, kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vuMaxBits(c.a, c.b), c.max) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(vuMiniBits(c.a, c.b), c.mini) << std::hex << c.a << " " << c.b;
  }
}

TEST(VuFloat, ClipCompares) {
  struct Case {
    uint32_t w, v;
    bool above, below;
  };
  // The test is strict and uses the magnitude of w: with w = -2, v = 2 is inside, 2.5 is above and
  // -3 is below.
  const Case cases[] = {
      {0, kOne, true, false},
      {0, 0x00000010u, false, false},         // a denormal is inside a zero w
      {0, 0x80000000u, false, false},         // -0 is never outside
      {0xC0000000u, bitsOf(-3.0f), false, true},
      {0xC0000000u, bitsOf(2.0f), false, false},
      {0xC0000000u, bitsOf(2.5f), true, false},
      {kOne, kInf, true, false},
      {kOne, 0xFFC00000u, false, true},
      {kInf, kInf, false, false},              // the limit is the raw w
  };
  for (const Case& c : cases) {
    const uint32_t limit = vuClipLimit(c.w);
    EXPECT_EQ(exceedsClipLimit(limit, c.v, 0), c.above) << std::hex << c.w << " " << c.v;
    // The last argument picks the side: 0 asks whether v lies above +limit, the sign bit whether
    // it lies below -limit.
    EXPECT_EQ(exceedsClipLimit(limit, c.v, 0x80000000u), c.below) << std::hex << c.w << " " << c.v;
  }
  // A w with exponent 0 gives the largest denormal pattern as its limit, so every denormal v
  // compares as inside. Other values just lose their sign bit.
  EXPECT_EQ(vuClipLimit(0x80000005u), 0x007FFFFFu);
  EXPECT_EQ(vuClipLimit(0xC0000000u), 0x40000000u);
}

TEST(VuFloat, SmallHelpers) {
  // Zero has no set bit and yields 32, one past the last valid index.
  EXPECT_EQ(vuLowestSetBit(0), 32u);
  EXPECT_EQ(vuLowestSetBit(0x8), 3u);
  EXPECT_TRUE(vuSingleBit(4));
  EXPECT_FALSE(vuSingleBit(6));
  EXPECT_FALSE(vuSingleBit(0));
  EXPECT_EQ(vuFsField(upper(up::ADD, X, 3, 17, 2)), 17u);
  EXPECT_EQ(vuFtField(upper(up::ADD, X, 3, 17, 29)), 29u);
  // -0.0 equals 0.0 in a comparison, so only a look at the sign bit can pass this.
  EXPECT_TRUE(vuSignBit(-0.0));
  EXPECT_EQ(vuAbs(-2.5), 2.5);
}

TEST(VuFloat, RunRoundingSetsTowardZeroAndRestores) {
  auto unit = makeUnit(1);
  // Starts from a mode that is neither the default nor the one the guard sets, so both the change
  // and the restore can be seen.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  {
    VuRunRounding outer(*unit);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    EXPECT_EQ(unit->callerRoundingMode, FE_UPWARD);
    // volatile keeps the division at run time; folded by the compiler it could round to nearest
    // and give 0x3EAAAAAB.
    volatile float third = 1.0f;
    EXPECT_EQ(bitsOf(third / 3.0f), 0x3EAAAAAAu) << "truncated";
    {
      VuRunRounding inner(*unit);
      // The nested guard records the mode it found, which is the outer guard's. When it ends it
      // must also put back the outer guard's saved value, or FE_UPWARD would be lost.
      EXPECT_EQ(unit->callerRoundingMode, FE_TOWARDZERO);
    }
    EXPECT_EQ(unit->callerRoundingMode, FE_UPWARD);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
  }
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // -1 marks that no guard is active.
  EXPECT_EQ(unit->callerRoundingMode, -1);
  // The rounding mode belongs to the thread and outlives this test, so later tests need it back at
  // the default.
  std::fesetround(FE_TONEAREST);
}

// ---- Randomised check against exact integer arithmetic ----

// Unsigned integer of 640 bits, enough for any sum of a product and an
// addend after exponent alignment.
constexpr int kLimbs = 10;

struct Big {
  // Least significant limb first.
  uint64_t limb[kLimbs] = {};

  // Places v * 2^shift, which needs shift below 640 and room for the top bits of v.
  static Big shifted(uint64_t v, unsigned shift) {
    Big b;
    const unsigned word = shift / 64, bit = shift % 64;
    b.limb[word] |= v << bit;
    // The bits pushed out of the first limb go into the next. With bit == 0 nothing spills, and
    // shifting a 64-bit value by 64 would be undefined.
    if (bit != 0 && word + 1 < kLimbs) b.limb[word + 1] |= v >> (64 - bit);
    return b;
  }
  bool zero() const {
    for (uint64_t l : limb)
      if (l) return false;
    return true;
  }
  // Position of the highest set bit plus one, so 1 has length 1 and zero has length 0.
  int bitLength() const {
    for (int k = kLimbs - 1; k >= 0; --k)
      if (limb[k]) return k * 64 + 64 - std::countl_zero(limb[k]);
    return 0;
  }
  // Negative positions read as 0, which top() relies on for numbers shorter than the width it
  // wants. n must stay below 640.
  bool bit(int n) const { return n >= 0 && ((limb[n / 64] >> (n % 64)) & 1); }
  friend int compare(const Big& a, const Big& b) {
    // The first differing limb from the top decides the order.
    for (int k = kLimbs - 1; k >= 0; --k)
      if (a.limb[k] != b.limb[k]) return a.limb[k] < b.limb[k] ? -1 : 1;
    return 0;
  }
  friend Big add(const Big& a, const Big& b) {
    Big r;
    unsigned __int128 carry = 0;
    for (int k = 0; k < kLimbs; ++k) {
      carry += static_cast<unsigned __int128>(a.limb[k]) + b.limb[k];
      r.limb[k] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    return r;
  }
  friend Big sub(const Big& a, const Big& b) {  // a >= b
    Big r;
    uint64_t borrow = 0;
    for (int k = 0; k < kLimbs; ++k) {
      const uint64_t d = a.limb[k] - b.limb[k] - borrow;
      // Equal limbs borrow again only if a borrow came in: 0 - 0 - 1 wraps to all ones and passes
      // the borrow on.
      borrow = (a.limb[k] < b.limb[k] || (a.limb[k] == b.limb[k] && borrow)) ? 1 : 0;
      r.limb[k] = d;
    }
    return r;
  }
  // The top `n` bits (n <= 64) of the number, truncated.
  uint64_t top(int n) const {
    const int length = bitLength();
    uint64_t v = 0;
    // The highest set bit always lands in bit n - 1, with short numbers filled with zeros on the
    // right: binary 101 with n = 4 gives 1010.
    for (int k = 0; k < n; ++k) v = (v << 1) | (bit(length - 1 - k) ? 1 : 0);
    return v;
  }
};

// sign * mag * 2^exp, with exp the common base of the magnitude.
struct Exact {
  // Kept apart from the magnitude so that a zero can still be negative.
  bool negative;
  Big mag;
  int exp;
};

// One shared base lets magnitudes be added and compared limb by limb without aligning them. It
// must not exceed -298, or a shift would turn negative. Lowering it uses up width: the largest
// product is 48 bits shifted by 508, so it takes 556 of the 640 bits.
constexpr int kBaseExp = -300;  // below every exponent that occurs (products reach -298)

// Expects clamped bits, since exponent 255 would be read here as an ordinary power of two.
Exact fromFloat(uint32_t clampedBits, bool negative) {
  Exact x{negative, {}, kBaseExp};
  const uint32_t e = (clampedBits >> 23) & 0xFF;
  if (e == 0) return x;
  const uint64_t m = (clampedBits & 0x7FFFFFu) | 0x800000u;
  // A single is m * 2^(e - 150). For 1.0, e is 127 and m is 2^23, so the shift is 277 and the set
  // bit lands at 300, which is 2^0 over the base.
  x.mag = Big::shifted(m, static_cast<unsigned>(static_cast<int>(e) - 150 - kBaseExp));
  return x;
}

Exact product(uint32_t a, uint32_t b) {
  // The signs combine even when the magnitude is zero, so 0 * -5 comes out as -0.
  Exact x{((a ^ b) >> 31) != 0, {}, kBaseExp};
  const uint32_t ea = (a >> 23) & 0xFF, eb = (b >> 23) & 0xFF;
  if (ea == 0 || eb == 0) return x;
  const uint64_t m = uint64_t((a & 0x7FFFFFu) | 0x800000u) * ((b & 0x7FFFFFu) | 0x800000u);
  // Each factor brings its own -150, hence -300 for the pair.
  x.mag = Big::shifted(m, static_cast<unsigned>(static_cast<int>(ea + eb) - 300 - kBaseExp));
  return x;
}

// Exact sum; an exactly zero sum of two zeros keeps their common sign, any
// other zero is +0 (round toward zero).
Exact sum(const Exact& x, const Exact& y) {
  if (x.mag.zero() && y.mag.zero()) return Exact{x.negative && y.negative, {}, kBaseExp};
  if (x.negative == y.negative) return Exact{x.negative, add(x.mag, y.mag), kBaseExp};
  const int c = compare(x.mag, y.mag);
  if (c == 0) return Exact{false, {}, kBaseExp};
  // sub needs the larger magnitude first, and the result takes that operand's sign.
  return c > 0 ? Exact{x.negative, sub(x.mag, y.mag), kBaseExp} : Exact{y.negative, sub(y.mag, x.mag), kBaseExp};
}

struct Expected {
  uint32_t result;
  VuFieldFlags flags;
};

// What the model gives for an exact value: zero, overflow past the largest
// single once rounded toward zero to double, underflow below 2^-126, else the
// value truncated to single precision.
Expected expectedFor(const Exact& x) {
  const uint32_t sign = x.negative ? 0x80000000u : 0u;
  const VuFieldFlags s = x.negative ? kVuFlagS : 0;
  if (x.mag.zero()) return {sign, static_cast<VuFieldFlags>(kVuFlagZ | s)};
  const int h = x.mag.bitLength() - 1 + x.exp;  // floor(log2 |x|)
  // Decided on the exact value before any rounding. Zero has already returned above; with length 0
  // it would otherwise look like an underflow.
  if (h < -126) return {sign, static_cast<VuFieldFlags>(kVuFlagZ | kVuFlagU | s)};
  // The top 53 bits are what a double keeps after truncation, and kMax in that form is 0xFFFFFF <<
  // 29. Only a strictly larger value overflows, so an excess too small for a double counts as kMax
  // itself.
  const bool overflow = h > 127 || (h == 127 && x.mag.top(53) > (0xFFFFFFull << 29));
  if (overflow) return {sign | kMax, static_cast<VuFieldFlags>(kVuFlagO | s)};
  // The leading one of the 24 bits is implied in the format and is masked away.
  const uint32_t mantissa = static_cast<uint32_t>(x.mag.top(24)) & 0x7FFFFFu;
  // h lies in -126..127 here, so the stored exponent is 1..254 and the result is a normal number.
  return {sign | static_cast<uint32_t>(h + 127) << 23 | mantissa, s};
}

uint32_t randomOperand(std::mt19937& rng) {
  const uint32_t sign = (rng() & 1) << 31;
  const uint32_t mantissa = rng() & 0x7FFFFFu;
  uint32_t exponent;
  switch (rng() % 8) {
    case 0: exponent = 0; break;                      // zero or denormal
    case 1: exponent = 255; break;                    // infinity or NaN
    case 2: exponent = 1 + rng() % 40; break;         // near the bottom
    case 3: exponent = 215 + rng() % 40; break;       // near the top
    default: exponent = 100 + rng() % 55; break;      // ordinary
  }
  // A quarter of the operands get an empty mantissa, which gives exact powers of two and makes
  // true zeros and infinities common enough to be tested.
  return sign | exponent << 23 | (rng() % 4 == 0 ? 0 : mantissa);
}

// A second operand close to the first (cancellation, rounding at the edges).
uint32_t nearOperand(std::mt19937& rng, uint32_t a) {
  // Moves the pattern by -3 to +3 units in the last place. Near 0 the subtraction wraps to a NaN
  // pattern, which is still a valid operand because it gets clamped.
  uint32_t b = a + (rng() % 7) - 3;
  if (rng() & 1) b ^= 0x80000000u;
  return b;
}

TEST(VuFloat, RandomisedClassificationMatchesExactArithmetic) {
  struct Form {
    const char* name;
    uint32_t word;
    VuArithKind kind;
  };
  const Form forms[] = {
      {"ADD", upper(up::ADD, X, 3, 1, 2), VuArithKind::Add},
      {"SUB", upper(up::SUB, X, 3, 1, 2), VuArithKind::Sub},
      {"MUL", upper(up::MUL, X, 3, 1, 2), VuArithKind::Mul},
      {"MADD", upper(up::MADD, X, 3, 1, 2), VuArithKind::Madd},
      {"MSUB", upper(up::MSUB, X, 3, 1, 2), VuArithKind::Msub},
      {"ADDA", upperExt(ux::ADDA, X, 1, 2), VuArithKind::Add},
      {"MADDA", upperExt(ux::MADDA, X, 1, 2), VuArithKind::Madd},
  };
  auto unit = makeUnit(1);
  VuRunRounding rounding(*unit);
  // The fixed seed, used without a library distribution, gives the same operands on every run.
  std::mt19937 rng(0x5EED);
  int checked = 0;
  for (const Form& form : forms) {
    for (int n = 0; n < 40000; ++n) {
      const uint32_t a = randomOperand(rng);
      uint32_t t = rng() % 3 == 0 ? nearOperand(rng, a) : randomOperand(rng);
      uint32_t c = randomOperand(rng);
      if (form.kind == VuArithKind::Madd || form.kind == VuArithKind::Msub) {
        if (rng() % 3 == 0) {
          // An addend close to the product: cancellation and the top edge.
          const float p = clampVuFloat(a) * clampVuFloat(t);
          // p is already rounded to single, so the exact product may still differ from c in its
          // low bits, and the sum is then a tiny remainder.
          c = nearOperand(rng, bitsOf(p));
          // Moving t after c was derived from it leaves the product slightly off the addend, so
          // they nearly cancel instead of matching.
          if (rng() & 1) t = nearOperand(rng, t) & 0x7FFFFFFFu;
        }
      }
      const Outcome o = runField(*unit, form.word, 0, a, t, c);

      // The operands go raw into runField, while the exact side needs them clamped first.
      const uint32_t ca = clampVuBits(a), ct = clampVuBits(t), cc = clampVuBits(c);
      const Exact ea = fromFloat(ca, (ca >> 31) != 0);
      const Exact et = fromFloat(ct, (ct >> 31) != 0);
      const Exact ec = fromFloat(cc, (cc >> 31) != 0);
      Exact x{};
      Exact prod = product(ca, ct);
      switch (form.kind) {
        case VuArithKind::Add: x = sum(ea, et); break;
        // Subtraction is addition with the sign flipped, zeros included: -0 - 0 becomes -0 + -0
        // and stays -0.
        case VuArithKind::Sub: x = sum(ea, Exact{!et.negative, et.mag, et.exp}); break;
        case VuArithKind::Mul: x = prod; break;
        case VuArithKind::Madd: x = sum(prod, ec); break;
        // MSUB is the accumulator minus the product. Only this copy is negated; prod keeps its own
        // sign because the product flags below describe the product itself.
        case VuArithKind::Msub: x = sum(Exact{!prod.negative, prod.mag, prod.exp}, ec); break;
        default: break;
      }
      const Expected want = expectedFor(x);
      ASSERT_EQ(o.result, want.result) << form.name << std::hex << " a=" << a << " t=" << t << " c=" << c;
      ASSERT_EQ(int(o.flags), int(want.flags)) << form.name << std::hex << " a=" << a << " t=" << t << " c=" << c;
      const VuFieldFlags wantProduct = vuHasProductBits(form.kind) ? expectedFor(prod).flags : 0;
      ASSERT_EQ(int(o.product), int(wantProduct)) << form.name << std::hex << " a=" << a << " t=" << t;
      ++checked;
    }
  }
  // Shows that every form ran its full count; the 7 has to follow the number of entries in forms.
  EXPECT_EQ(checked, 7 * 40000);
}

}  // namespace
