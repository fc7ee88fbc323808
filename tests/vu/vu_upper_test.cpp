// Upper instructions through the execution loop: results, MAC and status
// flags after they land, on both the per-field and the four-lane path.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tests/vu/vu_rig.h"

namespace {

using namespace vuenc;
using vutest::bits;
using vutest::pairOf;
using vutest::Rig;

using Lanes = std::array<uint32_t, 4>;

constexpr uint32_t F(float f) { return bits(f); }
const uint32_t kInf = 0x7F800000u;
const uint32_t kMax = 0x7F7FFFFFu;
const uint32_t kNegNaN = 0xFFC00000u;
const uint32_t kDenormal = 0x00000001u;
const uint32_t kNegZero = 0x80000000u;
constexpr unsigned kAcc = 32;

uint32_t pow2(int e) { return bits(std::ldexp(1.0f, e)); }

// MAC bits of one field (x = 0 ... w = 3).
constexpr uint32_t macZ(unsigned f) { return 1u << (3 - f); }
constexpr uint32_t macS(unsigned f) { return 1u << (7 - f); }
constexpr uint32_t macU(unsigned f) { return 1u << (11 - f); }
constexpr uint32_t macO(unsigned f) { return 1u << (15 - f); }
// Status bits after one arithmetic entry has landed: bits 0-3 and the sticky
// copies (the product bits reach only the sticky ones).
constexpr uint32_t st(uint32_t zsuo, uint32_t product = 0) { return zsuo | (zsuo | product) << 6; }
constexpr uint32_t fZ = 1, fS = 2, fU = 4, fO = 8;

struct UpperCase {
  std::string name;
  uint32_t word;
  std::vector<std::pair<unsigned, Lanes>> in;  // VF registers, or kAcc
  uint32_t q;
  uint32_t i;
  unsigned outReg;
  Lanes out;
  uint32_t mac;
  uint32_t status;
  uint32_t clip = 0;
};

void runUpperCases(const std::vector<UpperCase>& cases) {
  for (const UpperCase& c : cases) {
    for (bool fourLane : {false, true}) {
      SCOPED_TRACE(c.name + (fourLane ? " (four-lane)" : " (per field)"));
      Rig rig;
      rig.u().nativeEnabled = fourLane;
      for (const auto& [reg, lanes] : c.in) {
        uint32_t* target = reg == kAcc ? rig.u().acc : rig.u().vf[reg];
        for (unsigned f = 0; f < 4; ++f) target[f] = lanes[f];
      }
      rig.u().q = c.q;
      rig.u().i = c.i;
      rig.runPair(kLowerNop, c.word);
      const uint32_t* got = c.outReg == kAcc ? rig.u().acc : rig.u().vf[c.outReg];
      for (unsigned f = 0; f < 4; ++f) EXPECT_EQ(got[f], c.out[f]) << "field " << f;
      EXPECT_EQ(rig.u().mac, c.mac);
      EXPECT_EQ(rig.u().status, c.status);
      EXPECT_EQ(rig.u().clip, c.clip);
      EXPECT_TRUE(rig.host.log.empty());
    }
  }
}

const Lanes kJunk = {0xDEAD0001u, 0xDEAD0002u, 0xDEAD0003u, 0xDEAD0004u};

TEST(VuUpper, FloatModelThroughTheDestinationForms) {
  runUpperCases({
      {"+infinity acts as the largest finite value and the register keeps its bits",
       upper(up::ADD, X, 3, 1, 2), {{1, {kInf, 0, 0, 0}}, {2, {0, 0, 0, 0}}, {3, kJunk}}, 0, 0, 3,
       {kMax, kJunk[1], kJunk[2], kJunk[3]}, 0, 0},
      {"a NaN with the sign set acts as -FLT_MAX", upper(up::MUL, X, 3, 1, 2),
       {{1, {kNegNaN, 0, 0, 0}}, {2, {F(1), 0, 0, 0}}, {3, kJunk}}, 0, 0, 3, {0xFF7FFFFFu, kJunk[1], kJunk[2], kJunk[3]},
       macS(0), st(fS)},
      {"a denormal acts as a zero of its sign", upper(up::ADD, X | Y, 3, 1, 2),
       {{1, {kDenormal, 0x80000001u, 0, 0}}, {2, {0, kNegZero, 0, 0}}, {3, kJunk}}, 0, 0, 3,
       {0, kNegZero, kJunk[2], kJunk[3]}, macZ(0) | macZ(1) | macS(1), st(fZ | fS)},
      {"FLT_MAX + FLT_MAX saturates with O", upper(up::ADD, X, 3, 1, 2), {{1, {kMax, 0, 0, 0}}, {2, {kMax, 0, 0, 0}}},
       0, 0, 3, {kMax, 0, 0, 0}, macO(0), st(fO)},
      {"1 + -1 gives +0 with Z only", upper(up::ADD, X, 3, 1, 2), {{1, {F(1), 0, 0, 0}}, {2, {F(-1), 0, 0, 0}}}, 0, 0,
       3, {0, 0, 0, 0}, macZ(0), st(fZ)},
      {"-0 + -0 gives -0 with Z and S", upper(up::ADD, X, 3, 1, 2),
       {{1, {kNegZero, 0, 0, 0}}, {2, {kNegZero, 0, 0, 0}}}, 0, 0, 3, {kNegZero, 0, 0, 0}, macZ(0) | macS(0), st(fZ | fS)},
      {"+infinity + -infinity gives +0, never a NaN", upper(up::ADD, X, 3, 1, 2),
       {{1, {kInf, 0, 0, 0}}, {2, {0xFF800000u, 0, 0, 0}}}, 0, 0, 3, {0, 0, 0, 0}, macZ(0), st(fZ)},
      {"infinity times 0 gives a zero", upper(up::MUL, X, 3, 1, 2), {{1, {kInf, 0, 0, 0}}, {2, {0, 0, 0, 0}}}, 0, 0, 3,
       {0, 0, 0, 0}, macZ(0), st(fZ)},
      {"2^-126 * 0.5 flushes to +0 with Z and U", upper(up::MUL, X, 3, 1, 2),
       {{1, {pow2(-126), 0, 0, 0}}, {2, {F(0.5f), 0, 0, 0}}}, 0, 0, 3, {0, 0, 0, 0}, macZ(0) | macU(0), st(fZ | fU)},
      {"0 * -5 gives -0 with Z and S, no U", upper(up::MUL, X, 3, 1, 2), {{1, {0, 0, 0, 0}}, {2, {F(-5), 0, 0, 0}}}, 0,
       0, 3, {kNegZero, 0, 0, 0}, macZ(0) | macS(0), st(fZ | fS)},
      {"a result of exactly 2^-126 keeps its value and sets no U", upper(up::MUL, X, 3, 1, 2),
       {{1, {pow2(-63), 0, 0, 0}}, {2, {pow2(-63), 0, 0, 0}}}, 0, 0, 3, {pow2(-126), 0, 0, 0}, 0, 0},
      {"a multiply-add whose product underflows sets only the sticky ZS and US", upper(up::MADD, X, 3, 1, 2),
       {{1, {pow2(-100), 0, 0, 0}}, {2, {pow2(-100), 0, 0, 0}}, {kAcc, {F(1), 0, 0, 0}}}, 0, 0, 3, {F(1), 0, 0, 0}, 0,
       st(0, fZ | fU)},
      {"an exact value just above FLT_MAX that rounds down to it in double sets no O", upper(up::MADD, X, 3, 1, 2),
       {{1, {pow2(-70), 0, 0, 0}}, {2, {pow2(-70), 0, 0, 0}}, {kAcc, {kMax, 0, 0, 0}}}, 0, 0, 3, {kMax, 0, 0, 0}, 0,
       st(0, fZ | fU)},
      {"ADD.xyzw with fd equal to fs computes every field from the old register", upper(up::ADD, XYZW, 1, 1, 1),
       {{1, {F(1), F(2), F(3), F(4)}}}, 0, 0, 1, {F(2), F(4), F(6), F(8)}, 0, 0},
      {"an empty destination mask writes nothing and posts nothing", upper(up::ADD, 0, 3, 1, 2),
       {{1, {F(1), F(2), F(3), F(4)}}, {2, {F(-1), F(-2), F(-3), F(-4)}}, {3, kJunk}}, 0, 0, 3, kJunk, 0, 0},
      {"fd = VF0 is flagged like any register and VF0 reads as before afterwards", upper(up::SUB, XYZW, 0, 1, 2),
       {{1, {F(1), F(2), F(3), F(4)}}, {2, {F(1), F(3), F(3), F(3)}}}, 0, 0, 0, {0, 0, 0, F(1)},
       macZ(0) | macZ(2) | macS(1), st(fZ | fS)},
      {"MULbc with bc = w and ft = VF0 multiplies by 1.0", upper(up::MULbc + 3, XYZW, 3, 1, 0),
       {{1, {F(1), F(-2), F(3), 0}}}, 0, 0, 3, {F(1), F(-2), F(3), 0}, macS(1) | macZ(3), st(fZ | fS)},
      {"SUBq", upper(up::SUBq, X | W, 3, 1, 0), {{1, {F(5), 0, 0, F(2)}}, {3, kJunk}}, F(2), 0, 3,
       {F(3), kJunk[1], kJunk[2], 0}, macZ(3), st(fZ)},
      {"ADDi reads I", upper(up::ADDi, Y, 3, 1, 0), {{1, {0, F(1.5f), 0, 0}}, {3, kJunk}}, 0, F(2), 3,
       {kJunk[0], F(3.5f), kJunk[2], kJunk[3]}, 0, 0},
      {"MADDbc broadcasts the field of ft", upper(up::MADDbc + 1, XYZW, 3, 1, 2),
       {{1, {F(1), F(2), F(3), F(4)}}, {2, {0, F(-2), 0, 0}}, {kAcc, {F(2), F(4), F(6), F(8)}}}, 0, 0, 3,
       {0, 0, 0, 0}, macZ(0) | macZ(1) | macZ(2) | macZ(3), st(fZ, fS)},
      {"MSUBi", upper(up::MSUBi, X, 3, 1, 0), {{1, {F(3), 0, 0, 0}}, {kAcc, {F(10), 0, 0, 0}}}, 0, F(4), 3,
       {F(-2), 0, 0, 0}, macS(0), st(fS)},
      {"MSUBq where ACC equals fs * Q exactly gives +0 with Z", upper(up::MSUBq, X, 3, 1, 0),
       {{1, {F(3), 0, 0, 0}}, {kAcc, {F(7.5f), 0, 0, 0}}}, F(2.5f), 0, 3, {0, 0, 0, 0}, macZ(0), st(fZ)},
      {"OPMSUB.xyz writes three fields", upper(up::OPMSUB, XYZ, 3, 1, 2),
       {{1, {F(1), F(2), F(3), F(9)}}, {2, {F(4), F(5), F(6), F(9)}}, {kAcc, {F(20), F(20), F(20), F(20)}}, {3, kJunk}},
       0, 0, 3, {F(20 - 2 * 6), F(20 - 3 * 4), F(20 - 1 * 5), kJunk[3]}, 0, 0},
      {"OPMSUB with w writes +0 to w with Z, and fs.w * ft.w reaches the product bits",
       upper(up::OPMSUB, XYZW, 3, 1, 2),
       {{1, {F(1), F(2), F(3), F(-1)}}, {2, {F(4), F(5), F(6), F(1)}}, {kAcc, {F(20), F(20), F(20), F(20)}}}, 0, 0, 3,
       {F(8), F(8), F(15), 0}, macZ(3), st(fZ, fS)},
  });
}

TEST(VuUpper, RawCompares) {
  runUpperCases({
      {"MAX of +0 and -0 gives +0 in either order", upper(up::MAX, X | Y, 3, 1, 2),
       {{1, {0, kNegZero, 0, 0}}, {2, {kNegZero, 0, 0, 0}}}, 0, 0, 3, {0, 0, 0, 0}, 0, 0},
      {"MINI of +0 and -0 gives -0 in either order", upper(up::MINI, X | Y, 3, 1, 2),
       {{1, {0, kNegZero, 0, 0}}, {2, {kNegZero, 0, 0, 0}}}, 0, 0, 3, {kNegZero, kNegZero, 0, 0}, 0, 0},
      {"MAX of infinity and 1.0 copies the infinity in either order", upper(up::MAX, X | Y, 3, 1, 2),
       {{1, {kInf, F(1), 0, 0}}, {2, {F(1), kInf, 0, 0}}}, 0, 0, 3, {kInf, kInf, 0, 0}, 0, 0},
      {"MINI of two negatives takes the larger magnitude", upper(up::MINI, XYZW, 3, 1, 2),
       {{1, {F(-1), F(-3), F(2), kNegNaN}}, {2, {F(-2), F(-2), F(-5), F(-1)}}}, 0, 0, 3,
       {F(-2), F(-3), F(-5), kNegNaN}, 0, 0},
      {"MAXbc and MINIi", upper(up::MAXbc + 2, XYZW, 3, 1, 2),
       {{1, {F(1), F(5), F(-7), F(3)}}, {2, {0, 0, F(3), 0}}}, 0, 0, 3, {F(3), F(5), F(3), F(3)}, 0, 0},
      {"MINIi", upper(up::MINIi, XYZW, 3, 1, 0), {{1, {F(1), F(5), F(-7), F(3)}}}, 0, F(2), 3,
       {F(1), F(2), F(-7), F(2)}, 0, 0},
      {"MAXi with an empty mask writes nothing", upper(up::MAXi, 0, 3, 1, 0), {{1, {F(1), 0, 0, 0}}, {3, kJunk}}, 0,
       F(9), 3, kJunk, 0, 0},
  });
}

TEST(VuUpper, AccumulatorForms) {
  runUpperCases({
      {"an accumulator form with an empty mask changes nothing", upperExt(ux::MADDA, 0, 1, 2),
       {{1, {F(1), 0, 0, 0}}, {2, {F(1), 0, 0, 0}}, {kAcc, kJunk}}, 0, 0, kAcc, kJunk, 0, 0},
      {"ADDA of a value and its negation gives +0 with Z", upperExt(ux::ADDA, X, 1, 2),
       {{1, {F(3.25f), 0, 0, 0}}, {2, {F(-3.25f), 0, 0, 0}}}, 0, 0, kAcc, {0, 0, 0, 0}, macZ(0), st(fZ)},
      {"ADDA of -0 and -0 gives -0 with Z and S", upperExt(ux::ADDA, X, 1, 2),
       {{1, {kNegZero, 0, 0, 0}}, {2, {kNegZero, 0, 0, 0}}}, 0, 0, kAcc, {kNegZero, 0, 0, 0}, macZ(0) | macS(0),
       st(fZ | fS)},
      {"MULA of 2^100 by -2^100 saturates to -FLT_MAX with O and S", upperExt(ux::MULA, X, 1, 2),
       {{1, {pow2(100), 0, 0, 0}}, {2, {pow2(100) | kNegZero, 0, 0, 0}}}, 0, 0, kAcc, {0xFF7FFFFFu, 0, 0, 0},
       macO(0) | macS(0), st(fO | fS)},
      {"MULA of 2^-70 by 2^-70 flushes to +0 with Z and U", upperExt(ux::MULA, X, 1, 2),
       {{1, {pow2(-70), 0, 0, 0}}, {2, {pow2(-70), 0, 0, 0}}}, 0, 0, kAcc, {0, 0, 0, 0}, macZ(0) | macU(0), st(fZ | fU)},
      {"MADDA with ACC 1.0 and a product of 2^-130 keeps 1.0; the product bits set ZS and US",
       upperExt(ux::MADDA, X, 1, 2), {{1, {pow2(-65), 0, 0, 0}}, {2, {pow2(-65), 0, 0, 0}}, {kAcc, {F(1), 0, 0, 0}}}, 0,
       0, kAcc, {F(1), 0, 0, 0}, 0, st(0, fZ | fU)},
      {"MSUBA where ACC equals fs * ft gives +0 with Z", upperExt(ux::MSUBA, X, 1, 2),
       {{1, {F(1.5f), 0, 0, 0}}, {2, {F(4), 0, 0, 0}}, {kAcc, {F(6), 0, 0, 0}}}, 0, 0, kAcc, {0, 0, 0, 0}, macZ(0),
       st(fZ)},
      {"OPMULA with w writes +0 into ACC.w with Z", upperExt(ux::OPMULA, XYZW, 1, 2),
       {{1, {F(1), F(2), F(3), F(7)}}, {2, {F(4), F(5), F(6), F(7)}}, {kAcc, kJunk}}, 0, 0, kAcc,
       {F(12), F(12), F(5), 0}, macZ(3), st(fZ)},
      {"MULAq, SUBAi and MADDAbc", upperExt(ux::MULAq, Y | Z, 1, 0), {{1, {0, F(2), F(-3), 0}}, {kAcc, kJunk}}, F(4), 0,
       kAcc, {kJunk[0], F(8), F(-12), kJunk[3]}, macS(2), st(fS)},
      {"SUBAi", upperExt(ux::SUBAi, XYZW, 1, 0), {{1, {F(1), F(2), F(3), F(4)}}}, 0, F(2), kAcc,
       {F(-1), 0, F(1), F(2)}, macS(0) | macZ(1), st(fZ | fS)},
      {"MADDAbc with bc = x", upperExt(ux::MADDAbc, X | W, 1, 2),
       {{1, {F(2), 0, 0, F(3)}}, {2, {F(-1), F(9), F(9), F(9)}}, {kAcc, {F(1), kJunk[1], kJunk[2], F(1)}}}, 0, 0, kAcc,
       {F(-1), kJunk[1], kJunk[2], F(-2)}, macS(0) | macS(3), st(fS, fS)},
  });
}

TEST(VuUpper, ConversionsAbsAndClip) {
  runUpperCases({
      {"ITOF0 of 0x7FFFFFFF rounds toward zero; ITOF4 of -1; ITOF15 of 0x8000; ITOF12",
       upperExt(ux::ITOF0, XYZW, 1, 3), {{1, {0x7FFFFFFFu, 0xFFFFFFFFu, 0x00008000u, 12}}}, 0, 0, 3,
       {F(2147483520.0f), F(-1.0f), F(32768.0f), F(12.0f)}, 0, 0},
      {"ITOF4 of -1 gives -0.0625", upperExt(ux::ITOF0 + 1, X, 1, 3), {{1, {0xFFFFFFFFu, 0, 0, 0}}}, 0, 0, 3,
       {F(-0.0625f), 0, 0, 0}, 0, 0},
      {"ITOF15 of 0x8000 gives 1.0 and ITOF12 of 4096 gives 1.0", upperExt(ux::ITOF0 + 3, X, 1, 3),
       {{1, {0x00008000u, 0, 0, 0}}}, 0, 0, 3, {F(1.0f), 0, 0, 0}, 0, 0},
      {"ITOF with ft equal to fs converts every field from the old contents", upperExt(ux::ITOF0 + 2, XYZW, 1, 1),
       {{1, {4096, 0xFFFFF000u, 2048, 0}}}, 0, 0, 1, {F(1), F(-1), F(0.5f), 0}, 0, 0},
      {"FTOI4 of 1.99 gives 31; FTOI0 cases", upperExt(ux::FTOI0 + 1, X | Y, 1, 3),
       {{1, {F(1.99f), F(-1.99f), 0, 0}}, {3, kJunk}}, 0, 0, 3, {31, static_cast<uint32_t>(-31), kJunk[2], kJunk[3]}, 0,
       0},
      {"FTOI0 truncates and saturates by sign", upperExt(ux::FTOI0, XYZW, 1, 3),
       {{1, {F(-1.5f), kInf, kNegNaN, F(3e9f)}}}, 0, 0, 3,
       {static_cast<uint32_t>(-1), 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFFu}, 0, 0},
      {"FTOI15 of 65536 saturates; FTOI12 of a denormal gives 0", upperExt(ux::FTOI0 + 3, X | Y, 1, 3),
       {{1, {F(65536.0f), kDenormal, 0, 0}}}, 0, 0, 3, {0x7FFFFFFFu, 0, 0, 0}, 0, 0},
      {"FTOI12 of a denormal gives 0", upperExt(ux::FTOI0 + 2, X, 1, 3), {{1, {0x80000005u, 0, 0, 0}}, {3, kJunk}}, 0,
       0, 3, {0, kJunk[1], kJunk[2], kJunk[3]}, 0, 0},
      {"FTOI with ft equal to fs", upperExt(ux::FTOI0, XYZW, 2, 2), {{2, {F(1), F(2), F(3), F(4)}}}, 0, 0, 2,
       {1, 2, 3, 4}, 0, 0},
      {"ABS of -infinity, -0, a denormal and -2", upperExt(ux::ABS, XYZW, 1, 1),
       {{1, {0xFF800000u, kNegZero, 0x80000001u, F(-2)}}}, 0, 0, 1, {kMax, 0, 0, F(2)}, 0, 0},
      {"CLIP with w = 0: 1.0 is above, a denormal inside, -0 inside", upperExt(ux::CLIP, XYZW, 1, 2),
       {{1, {F(1), kDenormal, kNegZero, 0}}, {2, {0, 0, 0, 0}}}, 0, 0, 1, {F(1), kDenormal, kNegZero, 0}, 0, 0, 0x01},
      {"CLIP with w = -2: -3 is below, 2 inside, 2.5 above", upperExt(ux::CLIP, 0, 1, 2),
       {{1, {F(-3), F(2), F(2.5f), 0}}, {2, {0, 0, 0, F(-2)}}}, 0, 0, 1, {F(-3), F(2), F(2.5f), 0}, 0, 0, 0x12},
      {"CLIP of infinities counts them outside by their sign", upperExt(ux::CLIP, 0, 1, 2),
       {{1, {kInf, 0xFF800000u, F(0.5f), 0}}, {2, {0, 0, 0, F(1e30f)}}}, 0, 0, 1, {kInf, 0xFF800000u, F(0.5f), 0}, 0,
       0, 0x09},
  });
}

TEST(VuUpper, EmptyIndicesDoNothingAndReservedIndicesReport) {
  for (uint32_t low11 : {0x2FFu, 0x33Cu}) {
    SCOPED_TRACE(low11);
    Rig rig;
    rig.setVf(1, 1, 2, 3, 4);
    const uint32_t word = (XYZW << 21) | (1u << 16) | (1u << 11) | low11;
    rig.runPair(kLowerNop, word);
    EXPECT_TRUE(rig.host.log.empty());
    EXPECT_EQ(rig.u().vf[1][0], bits(1.0f));
    EXPECT_EQ(rig.u().status, 0u);
    EXPECT_EQ(rig.u().mac, 0u);
  }
  // Reserved words reach the report through the loop before they issue, and
  // through the executor itself when it is called directly.
  for (uint32_t word : {upperExt(0x2B, XYZW, 1, 2), 0x00000031u, upperExt(0x31, X, 1, 2), upperExt(0x7F, X, 1, 2)}) {
    SCOPED_TRACE(word);
    Rig rig;
    rig.u().executeUpper(word);
    ASSERT_EQ(rig.host.log.size(), 1u);
    EXPECT_NE(rig.host.log[0].find("reserved upper"), std::string::npos);
    EXPECT_TRUE(rig.u().stopRequested);
    EXPECT_EQ(rig.u().flagSlotsInUse, 0u);
  }
}

TEST(VuUpper, TwoClipsInSuccessiveCyclesShiftTheFirstJudgement) {
  Rig rig;
  rig.setVf(1, 5.0f, 0, 0, 0);   // x above w = 1
  rig.setVf(2, 0, -5.0f, 0, 1);  // y below -w
  rig.load({pairOf(kLowerNop, upperExt(ux::CLIP, 0, 1, 2)), pairOf(kLowerNop, upperExt(ux::CLIP, 0, 2, 2) | kEBit),
            vutest::nopPair()});
  rig.start();
  EXPECT_EQ(rig.u().clip, (0x01u << 6) | 0x08u);
  EXPECT_EQ(rig.u().clipShadow, rig.u().clip);
}

TEST(VuUpper, FullFlagGroupReportsAndStillWritesTheResult) {
  Rig rig;
  rig.setVf(1, 1, 2, 3, 4);
  // Both entries of the group this cycle's flags would take are occupied.
  rig.u().flagSlotsInUse = 0x3;
  rig.u().flagPipeline[0] = VuFlagEntry{100, 96, 0, 0, 0, 0, true, false, false, false, false};
  rig.u().flagPipeline[1] = VuFlagEntry{100, 96, 0, 0, 0, 0, true, false, false, false, false};
  for (bool fourLane : {false, true}) {
    SCOPED_TRACE(fourLane);
    rig.u().nativeEnabled = fourLane;
    rig.host.log.clear();
    rig.u().stopRequested = false;
    rig.u().vf[3][0] = 0;
    rig.u().executeUpper(upper(up::ADD, X, 3, 1, 1));
    ASSERT_EQ(rig.host.log.size(), 1u);
    EXPECT_NE(rig.host.log[0].find("reserved upper] cycle=0 pc=0x0 instruction=0xffffffff"), std::string::npos);
    EXPECT_EQ(rig.u().vf[3][0], bits(2.0f));
    EXPECT_TRUE(rig.u().stopRequested);
  }
}

}  // namespace
