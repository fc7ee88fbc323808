// The native layer's VU0 macro-mode arithmetic against a scalar reference
// built from the translated code's own helpers (clamped product, clamped
// sum, flags per instruction), over values biased to edge exponents.

#include <gtest/gtest.h>

#include <random>

#include "native/vu0_macro.h"
#include "tests/toolchain/guest_semantics.h"

namespace zant::test {
namespace {

namespace vu0 = zant::native::vu0;

// Biased to what the rules treat apart: exponent 0 (zeros and denormals),
// 1, 254 and 255 (infinities and NaN), the largest finite values, and
// ordinary numbers.
uint32_t edgyFloat(std::mt19937& rng) {
  const uint32_t sign = (rng() & 1) << 31;
  const uint32_t mantissa = rng() & 0x7fffff;
  switch (rng() % 9) {
    case 0: return sign;
    case 1: return sign | mantissa;
    case 2: return sign | (1u << 23) | mantissa;
    case 3: return sign | (254u << 23) | mantissa;
    case 4: return sign | 0x7f800000u;
    case 5: return sign | 0x7f800000u | (mantissa | 1);
    case 6: return sign | 0x7f7fffffu;
    case 7: return sign | ((100 + rng() % 56) << 23) | mantissa;  // products that overflow
    default: return sign | ((110 + rng() % 30) << 23) | mantissa;
  }
}

// One chain row the way translated VMULAx, VMADDAy, VMADDAz, VMADDw run it.
struct ScalarRow {
  zt::Lanes out, acc;
};
ScalarRow scalarRow(R5900Context& c, const zt::Lanes a[4], const zt::Lanes& b) {
  auto bc = [&](int i) { return zt::Lanes{{b.v[i], b.v[i], b.v[i], b.v[i]}}; };
  zt::Lanes acc = zt::map2(a[0], bc(0), zt::fmul);
  zt::setFlags(&c, 0xf, acc);
  acc = zt::map3(acc, a[1], bc(1), zt::fmadd);
  zt::setFlags(&c, 0xf, acc);
  acc = zt::map3(acc, a[2], bc(2), zt::fmadd);
  zt::setFlags(&c, 0xf, acc);
  const zt::Lanes out = zt::map3(acc, a[3], bc(3), zt::fmadd);
  zt::setFlags(&c, 0xf, out);
  return {out, acc};
}

TEST(Vu0Macro, TheChainAgreesBitForBitWithTheScalarReference) {
  std::mt19937 rng(20261228);
  for (int round = 0; round < 4000; ++round) {
    zt::Lanes a[4], b[4];
    vu0::Lanes na[4], nb[4];
    for (int i = 0; i < 4; ++i) {
      for (int l = 0; l < 4; ++l) {
        a[i].v[l] = edgyFloat(rng);
        b[i].v[l] = edgyFloat(rng);
      }
      na[i] = vu0::lanes(a[i].v[0], a[i].v[1], a[i].v[2], a[i].v[3]);
      nb[i] = vu0::lanes(b[i].v[0], b[i].v[1], b[i].v[2], b[i].v[3]);
    }
    R5900Context c;
    c.vu0_status = rng() & 0xffff;
    const uint32_t startStatus = c.vu0_status;
    ScalarRow rows[4];
    for (int i = 0; i < 4; ++i) rows[i] = scalarRow(c, a, b[i]);

    R5900Context n;
    n.vu0_status = startStatus;
    vu0::Flags flags{0, 0, 0};
    vu0::Lanes out[4], acc;
    vu0::chain(na, nb, out, flags, acc);
    flags.writeTo(&n);
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < 4; ++l)
        ASSERT_EQ(vu0::lane(out[i], l), rows[i].out.v[l]) << "round " << round << " row " << i << " lane " << l;
    for (int l = 0; l < 4; ++l) ASSERT_EQ(vu0::lane(acc, l), rows[3].acc.v[l]) << "round " << round;
    ASSERT_EQ(n.vu0_mac_flags, c.vu0_mac_flags) << "round " << round;
    ASSERT_EQ(n.vu0_status, c.vu0_status) << "round " << round << " from " << std::hex << startStatus;
  }
}

TEST(Vu0Macro, ClampAndFlagsAtTheEdges) {
  struct Case {
    uint32_t a, b;      // a x b in lane x, the other lanes 0 x 0
    uint32_t product;   // lane x of the result
    uint32_t mac;
  };
  const Case cases[] = {
      {0x7f800000u, 0x3f800000u, 0x7f7fffffu, 0x07},  // +inf operand clamped first
      {0xff800000u, 0x3f800000u, 0xff7fffffu, 0x87},  // -inf: the sign survives
      {0x7fc00000u, 0x40000000u, 0x7f7fffffu, 0x07},  // a NaN is the largest finite
      {0x7f000000u, 0x7f000000u, 0x7f7fffffu, 0x07},  // an overflowing product, finite for the flags
      {0xff000000u, 0x7f000000u, 0xff7fffffu, 0x87},
      {0x00000001u, 0x3f800000u, 0x00000001u, 0x0f},  // a denormal is kept, and counts as zero
      {0x80000000u, 0x3f800000u, 0x80000000u, 0x8f},  // -0: zero and sign
      {0x00800000u, 0x3e800000u, 0x00200000u, 0x0f},  // a result that becomes denormal, not flushed
  };
  for (const Case& c : cases) {
    const vu0::Lanes p = vu0::mul(vu0::lanes(c.a, 0, 0, 0), vu0::lanes(c.b, 0, 0, 0));
    EXPECT_EQ(vu0::lane(p, 0), c.product) << std::hex << c.a << " x " << c.b;
    EXPECT_EQ(vu0::macOf(p), c.mac) << std::hex << c.a << " x " << c.b;
  }
  // Sums round to nearest even: 1 + 2^-24 stays 1, 1 + 3 x 2^-24 becomes 1 + 2^-22.
  EXPECT_EQ(vu0::lane(vu0::add(vu0::lanes(0x3f800000u, 0, 0, 0), vu0::lanes(0x33800000u, 0, 0, 0)), 0), 0x3f800000u);
  EXPECT_EQ(vu0::lane(vu0::add(vu0::lanes(0x3f800000u, 0, 0, 0), vu0::lanes(0x34400000u, 0, 0, 0)), 0), 0x3f800002u);
}

TEST(Vu0Macro, StatusKeepsBitsFourToElevenAndGathersTheStickyBits) {
  R5900Context c;
  c.vu0_status = 0xffff;
  vu0::Flags flags{0, 0, 0};
  flags.note(vu0::lanes(0x3f800000u, 0x3f800000u, 0x3f800000u, 0x3f800000u));  // nothing
  flags.writeTo(&c);
  EXPECT_EQ(c.vu0_status, 0xff0u);
  c.vu0_status = 0;
  flags = {0, 0, 0};
  flags.note(vu0::lanes(0, 0x3f800000u, 0x3f800000u, 0x3f800000u));           // a zero lane
  flags.note(vu0::lanes(0xbf800000u, 0x3f800000u, 0x3f800000u, 0x3f800000u));  // then a sign
  flags.writeTo(&c);
  EXPECT_EQ(c.vu0_status, 0x2u | 0xc0u);
  EXPECT_EQ(c.vu0_mac_flags, 0x80u);
  flags = {0, 0, 0};
  flags.noteIdentityBuild();
  c.vu0_status = 0x1234;
  flags.writeTo(&c);
  EXPECT_EQ(c.vu0_status, (0x1234u & 0xff0u) | 0x40u);
  EXPECT_EQ(c.vu0_mac_flags, 0u);
}

}  // namespace
}  // namespace zant::test
