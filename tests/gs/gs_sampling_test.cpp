#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_pixel_rules.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_reference.h"

namespace {

constexpr std::uint32_t kTextureBase = 0x2000;  // blocks

class Sampling : public ::testing::Test {
 protected:
  void SetUp() override { backend->attachMemory(vram.data(), kGsLocalMemorySize); }

  // A textured sprite's snapshot: a (1 << tw) x (1 << th) texture of `psm`
  // at kTextureBase, 4 units wide.
  static GsPrimitive textured(std::uint8_t psm, std::uint8_t tw, std::uint8_t th) {
    GsPrimitive p;
    p.prim.type = 6;
    p.prim.tme = 1;
    p.vertexCount = 2;
    p.context.frame = {0, 10, GsPsm::CT32, 0};
    p.context.zbuf = {200, GsPsm::Z32, 0};
    p.context.scissor = {0, 639, 0, 447};
    p.context.test = 1u << 17;
    p.context.tex0.psm = psm;
    p.context.tex0.tbp0 = kTextureBase;
    p.context.tex0.tbw = 4;
    p.context.tex0.tw = tw;
    p.context.tex0.th = th;
    p.texWidth = static_cast<std::uint16_t>(1u << tw);
    p.texHeight = static_cast<std::uint16_t>(1u << th);
    for (GsVertex& v : p.vertices) v.q = 1.0f;
    return p;
  }
  RasterJob job(const GsPrimitive& p) {
    RasterJob j;
    EXPECT_TRUE(RasterJob::setup(j, *backend, p));
    return j;
  }
  void texel(std::uint8_t psm, std::uint32_t x, std::uint32_t y, std::uint32_t value) {
    backend->writePixelRaw(psm, kTextureBase, 4, x, y, value);
  }

  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

std::uint64_t clampReg(std::uint64_t wms, std::uint64_t wmt, std::uint64_t minU, std::uint64_t maxU,
                       std::uint64_t minV, std::uint64_t maxV) {
  return wms | wmt << 2 | minU << 4 | maxU << 14 | minV << 24 | maxV << 34;
}

TEST_F(Sampling, NearestTruncatesTowardsZeroAndBilinearWeighsIn256ths) {
  GsPrimitive p = textured(GsPsm::CT32, 4, 4);
  texel(GsPsm::CT32, 0, 0, 0x11111111);
  texel(GsPsm::CT32, 1, 0, 0x33333333);
  texel(GsPsm::CT32, 0, 1, 0x55555555);
  texel(GsPsm::CT32, 1, 1, 0x77777777);
  // U = -0.5 is column 0 by truncation; with REPEAT column -1 would be 15.
  texel(GsPsm::CT32, 15, 0, 0xEEEEEEEE);
  const RasterJob nearest = job(p);
  EXPECT_EQ(nearest.sampleTexture(-0.5f, 0.25f), 0x11111111u);
  EXPECT_EQ(nearest.sampleTexture(1.99f, 0.0f), 0x33333333u);

  p.linearFilter = 1;
  const RasterJob bilinear = job(p);
  EXPECT_EQ(bilinear.sampleTexture(0.5f, 0.5f), 0x11111111u);  // t00 exactly
  const GsBilinearTap tap = bilinear.bilinearU(1.0f);
  EXPECT_EQ(tap.weight, 128u);
  EXPECT_EQ(tap.lower, 0u);
  EXPECT_EQ(tap.upper, 1u);
  // Halfway between 0x11 and 0x33: (0x11 * 128 + 0x33 * 128 + 128) >> 8 = 0x22.
  EXPECT_EQ(bilinear.sampleTexture(1.0f, 0.5f), 0x22222222u);
  // Halfway on both axes: top 0x22, bottom 0x66, result 0x44.
  EXPECT_EQ(bilinear.sampleTexture(1.0f, 1.0f), 0x44444444u);
  // A quarter: fu = 64: (0x11 * 192 + 0x33 * 64 + 128) >> 8 = 0x19 (25.5 + 0.5 rounds up).
  EXPECT_EQ(bilinear.sampleTexture(0.75f, 0.5f) & 0xFF, (0x11u * 192 + 0x33u * 64 + 128) >> 8);
}

TEST_F(Sampling, WrapModes) {
  struct Case {
    const char* name;
    std::uint64_t clamp;
    std::uint8_t tw;
    std::int32_t in;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"REPEAT -1 on 256", clampReg(0, 0, 0, 0, 0, 0), 8, -1, 255},
      {"REPEAT 300 on 256", clampReg(0, 0, 0, 0, 0, 0), 8, 300, 44},
      {"CLAMP below", clampReg(1, 1, 0, 0, 0, 0), 8, -7, 0},
      {"CLAMP above", clampReg(1, 1, 0, 0, 0, 0), 8, 999, 255},
      {"REGION_CLAMP below MIN", clampReg(2, 2, 0x10, 0x20, 0, 0), 8, 3, 0x10},
      {"REGION_CLAMP above MAX", clampReg(2, 2, 0x10, 0x20, 0, 0), 8, 0x80, 0x20},
      {"REGION_REPEAT", clampReg(3, 3, 0x0F, 0x30, 0, 0), 8, 0x45, 0x35},
      // REGION_REPEAT on the other axis switches u to the per-mode form.
      {"REPEAT beside REGION_REPEAT", clampReg(0, 3, 0, 0, 0x0F, 0x30), 8, -1, 255},
      {"REGION_CLAMP MIN > MAX, masked form", clampReg(2, 2, 0x20, 0x10, 0, 0), 8, 3, 0x20},
      {"REGION_CLAMP MIN > MAX, per-mode form", clampReg(2, 3, 0x20, 0x10, 0, 0), 8, 3, 0x10},
  };
  for (const Case& c : cases) {
    GsPrimitive p = textured(GsPsm::CT32, c.tw, c.tw);
    p.context.clamp = c.clamp;
    const RasterJob j = job(p);
    EXPECT_EQ(j.wrapU(c.in), c.want) << c.name;
    std::int32_t u[8], v[8];
    for (int i = 0; i < 8; ++i) u[i] = v[i] = c.in;
    wrapTexelCoords8(j, u, v);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<std::uint32_t>(u[i]), c.want) << c.name << " lane " << i;
  }
}

TEST_F(Sampling, TexaOnSixteenAndTwentyFourBitTexels) {
  struct Case {
    const char* name;
    std::uint8_t psm;
    GsTexaState texa;
    std::uint32_t stored, want;
  };
  const Case cases[] = {
      {"CT24 black, AEM on", GsPsm::CT24, {0x40, 1, 0x90}, 0xAB000000, 0x00000000},
      {"CT24 black, AEM off", GsPsm::CT24, {0x40, 0, 0x90}, 0xAB000000, 0x40000000},
      {"CT24 colour, AEM on", GsPsm::CT24, {0x40, 1, 0x90}, 0x00000100, 0x40000100},
      {"CT16 A set, AEM on", GsPsm::CT16, {0x40, 1, 0x90}, 0x8000, 0x90000000},
      {"CT16 A set, AEM off", GsPsm::CT16S, {0x40, 0, 0x90}, 0x801F, 0x900000F8},
      {"CT16 A clear black, AEM", GsPsm::CT16, {0x40, 1, 0x90}, 0x0000, 0x00000000},
      {"Z24 reads alpha 0", GsPsm::Z24, {0x40, 0, 0x90}, 0xFF123456, 0x00123456},
      {"Z16 A bit as 0x80", GsPsm::Z16, {0x40, 0, 0x90}, 0x8000, 0x80000000},
  };
  for (const Case& c : cases) {
    GsPrimitive p = textured(c.psm, 4, 4);
    p.texa = c.texa;
    texel(c.psm, 3, 2, c.stored);
    EXPECT_EQ(job(p).fetchTexel(3, 2), c.want) << c.name;
  }
}

TEST_F(Sampling, TextureFunctionThroughTheSampler) {
  GsPrimitive p = textured(GsPsm::CT32, 4, 4);
  texel(GsPsm::CT32, 0, 0, 0x60FF4080);
  struct Case {
    const char* name;
    std::uint8_t tfx, tcc;
    std::uint32_t colour, want;
  };
  const Case cases[] = {
      {"MODULATE by 0x80 is the identity", 0, 1, 0x80808080, 0x60FF4080},
      {"MODULATE 0xFF x 0xFF gives 255", 0, 1, 0xFFFFFFFF, 0xBFFF7FFF},
      {"DECAL", 1, 1, 0x12345678, 0x60FF4080},
      {"DECAL, TCC off keeps Af", 1, 0, 0x12345678, 0x12FF4080},
      {"HIGHLIGHT adds Af", 2, 1, 0x10808080, 0x70FF5090},
      {"HIGHLIGHT2 keeps At", 3, 1, 0x10808080, 0x60FF5090},
      {"HIGHLIGHT2, TCC off", 3, 0, 0x10808080, 0x10FF5090},
  };
  for (const Case& c : cases) {
    p.context.tex0.tfx = c.tfx;
    p.context.tex0.tcc = c.tcc;
    const RasterJob j = job(p);
    EXPECT_EQ(j.texturePixel(0.25f, 0.25f, c.colour), c.want) << c.name;
    GsSpan8 group{};
    for (int i = 0; i < 8; ++i) {
      group.u[i] = group.v[i] = 0.25f;
      group.r[i] = c.colour & 0xFF;
      group.g[i] = (c.colour >> 8) & 0xFF;
      group.b[i] = (c.colour >> 16) & 0xFF;
      group.a[i] = c.colour >> 24;
    }
    j.textureSpan8(group, 8);
    EXPECT_EQ(group.r[5] | group.g[5] << 8 | group.b[5] << 16 | group.a[5] << 24, c.want) << c.name;
  }
}

}  // namespace
