// The per-pixel operations on a one-pixel frame and depth buffer, through the
// job's pixel stage and through the reference rasteriser's pixel; both must
// give the results worked out here by hand.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"

namespace {

constexpr std::uint32_t kDepthPage = 16;

struct Source {
  std::uint32_t z, r, g, b, a, fog;
};

enum class Road { Job, Reference };

class PixelStage : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
    p.prim.type = 6;
    p.context.frame = {0, 1, GsPsm::CT32, 0};
    p.context.zbuf = {kDepthPage, GsPsm::Z32, 0};
    p.context.scissor = {0, 0, 0, 0};
    p.context.test = ztst(1);
  }
  static std::uint64_t ztst(std::uint64_t method) { return method << 17; }
  static std::uint64_t alphaTest(std::uint64_t atst, std::uint64_t aref, std::uint64_t afail) {
    return 1 | (atst << 1) | (aref << 4) | (afail << 12);
  }
  void frameIs(std::uint32_t value) { backend->writePixelRaw(GsPsm::CT32, 0, 1, 0, 0, value); }
  void frame16Is(std::uint32_t value) { backend->writePixelRaw(GsPsm::CT16, 0, 1, 0, 0, value); }
  // The depth word as stored: Z32 and Z24 share their arrangement, Z16 has its own.
  std::uint8_t depthAccess() const { return p.context.zbuf.psm == GsPsm::Z16 ? GsPsm::Z16 : GsPsm::Z32; }
  void depthIs(std::uint32_t value) { backend->writePixelRaw(depthAccess(), kDepthPage * 32, 1, 0, 0, value); }
  std::uint32_t frame() const { return backend->readPixelRaw(GsPsm::CT32, 0, 1, 0, 0); }
  std::uint32_t frame16() const { return backend->readPixelRaw(GsPsm::CT16, 0, 1, 0, 0); }
  std::uint32_t depth() const { return backend->readPixelRaw(depthAccess(), kDepthPage * 32, 1, 0, 0); }

  void draw(const Source& s) {
    if (GetParam() == Road::Reference) {
      backend->referencePixel(p, 0, 0, s.z, s.r, s.g, s.b, s.a, s.fog);
      return;
    }
    RasterJob job;
    ASSERT_TRUE(RasterJob::setup(job, *backend, p));
    job.shadePixel(0, GsRowAddress::of(job.frame, 0), GsRowAddress::of(job.depth, 0), s.z, s.r, s.g, s.b, s.a,
                   s.fog);
  }

  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
  GsPrimitive p;
};

constexpr std::uint32_t kDest = 0x40302010;  // R 0x10, G 0x20, B 0x30, A 0x40
constexpr std::uint32_t kDepth = 0x1000;

TEST_P(PixelStage, EveryAlphaTestWithEachFailAction) {
  struct Case {
    std::uint8_t atst;
    std::uint32_t a;
    bool passes;
  };
  // AREF 0x50.
  const Case cases[] = {
      {0, 0x50, false}, {1, 0x00, true},  {2, 0x4F, true},  {2, 0x50, false}, {3, 0x50, true},
      {3, 0x51, false}, {4, 0x50, true},  {4, 0x51, false}, {5, 0x50, true},  {5, 0x4F, false},
      {6, 0x51, true},  {6, 0x50, false}, {7, 0x51, true},  {7, 0x50, false},
  };
  for (const Case& c : cases) {
    for (std::uint64_t afail = 0; afail < 4; ++afail) {
      frameIs(kDest);
      depthIs(kDepth);
      p.context.test = alphaTest(c.atst, 0x50, afail) | ztst(1);
      draw({0x2000, 0x80, 0x90, 0xA0, c.a, 0});
      const std::uint32_t written = 0x00A09080u | (c.a << 24);
      std::uint32_t wantFrame = written, wantDepth = 0x2000;
      if (!c.passes) {
        const std::uint32_t frames[4] = {kDest, written, kDest, (written & 0x00FFFFFF) | (kDest & 0xFF000000)};
        const std::uint32_t depths[4] = {kDepth, kDepth, 0x2000, kDepth};
        wantFrame = frames[afail];
        wantDepth = depths[afail];
      }
      EXPECT_EQ(frame(), wantFrame) << "ATST " << unsigned{c.atst} << " A " << c.a << " AFAIL " << afail;
      EXPECT_EQ(depth(), wantDepth) << "ATST " << unsigned{c.atst} << " A " << c.a << " AFAIL " << afail;
    }
  }
}

TEST_P(PixelStage, RgbOnlyOnA16BitFrameWritesTheWholePixel) {
  p.context.frame.psm = GsPsm::CT16;
  frame16Is(0);
  depthIs(kDepth);
  p.context.test = alphaTest(0, 0, 3) | ztst(1);
  draw({0x2000, 0xF8, 0x08, 0x80, 0x80, 0});
  // A 1, B 0x80 >> 3 = 16, G 1, R 31.
  EXPECT_EQ(frame16(), 0xC03Fu);
  EXPECT_EQ(depth(), kDepth);
}

TEST_P(PixelStage, DestinationAlphaTest) {
  struct Case {
    const char* name;
    std::uint8_t psm;
    std::uint32_t dest;  // as stored (16 bits for CT16)
    std::uint64_t datm;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"32-bit, top bit clear, DATM 0", GsPsm::CT32, 0x40302010, 0, 0x80A09080},
      {"32-bit, top bit clear, DATM 1", GsPsm::CT32, 0x40302010, 1, 0x40302010},
      {"32-bit, top bit set, DATM 1", GsPsm::CT32, 0xC0302010, 1, 0x80A09080},
      {"16-bit, A set, DATM 1", GsPsm::CT16, 0x8000, 1, 0xD250},
      {"16-bit, A set, DATM 0", GsPsm::CT16, 0x8000, 0, 0x8000},
      {"16-bit, A clear, DATM 0", GsPsm::CT16, 0x0000, 0, 0xD250},
      // The 24-bit frame has no alpha to test: DATE is off, the top byte kept.
      {"24-bit, DATM 0", GsPsm::CT24, 0x7F302010, 0, 0x7FA09080},
      {"24-bit, DATM 1", GsPsm::CT24, 0x7F302010, 1, 0x7FA09080},
  };
  for (const Case& c : cases) {
    p.context.frame.psm = c.psm;
    p.context.test = (1u << 14) | (c.datm << 15) | ztst(1);
    if (c.psm == GsPsm::CT16)
      frame16Is(c.dest);
    else
      frameIs(c.dest);
    // R 0x80, G 0x90, B 0xA0 -> 16 | 18 << 5 | 20 << 10, A bit from alpha 0x80.
    draw({0, 0x80, 0x90, 0xA0, 0x80, 0});
    EXPECT_EQ(c.psm == GsPsm::CT16 ? frame16() : frame(), c.want) << c.name;
  }
}

TEST_P(PixelStage, Blending) {
  struct Case {
    const char* name;
    std::uint8_t psm;
    std::uint64_t alpha;  // ALPHA register
    std::uint8_t pabe;
    std::uint32_t dest;
    Source source;
    std::uint32_t want;
  };
  constexpr std::uint64_t kSourceOverDest = 0 | (1 << 2) | (0 << 4) | (1 << 6);  // (Cs - Cd) As + Cd
  constexpr std::uint64_t kAddDestAlpha = 0 | (2 << 2) | (1 << 4) | (1 << 6);    // Cs * Ad + Cd
  const Case cases[] = {
      // As 0x80 gives Cs exactly.
      {"As 0x80", GsPsm::CT32, kSourceOverDest, 0, kDest, {0, 0x80, 0x90, 0xA0, 0x80, 0}, 0x80A09080},
      // As 0xFF: R (-1 * 255) >> 7 = -2 (not -1) + 0x80 = 0x7E; G 0x80 * 255 >> 7
      // = 255, + 0x40, clamped; B unchanged.
      {"As 0xFF", GsPsm::CT32, kSourceOverDest, 0, 0x33504080, {0, 0x7F, 0xC0, 0x50, 0xFF, 0}, 0xFF50FF7E},
      // 24-bit: Ad is 0x80, so Cs + Cd, clamped.
      {"C = 1 on 24 bits", GsPsm::CT24, kAddDestAlpha, 0, 0x7F302010, {0, 0x80, 0x90, 0xF0, 0x00, 0}, 0x7FFFB090},
      // PABE: alpha 0x7F is below 0x80, so no blending at all.
      {"PABE at 0x7F", GsPsm::CT32, kAddDestAlpha, 1, kDest, {0, 0x80, 0x90, 0xA0, 0x7F, 0}, 0x7FA09080},
      // FIX 0x40: Cs * 0x40 >> 7 + Cd: R 0x40 + 0x10, G 0x48 + 0x20, B 0x50 + 0x30.
      {"FIX", GsPsm::CT32, 0 | (2 << 2) | (2 << 4) | (1 << 6) | (0x40ull << 32), 0, kDest,
       {0, 0x81, 0x90, 0xA0, 0x00, 0}, 0x00806850},
  };
  for (const Case& c : cases) {
    p.context.frame.psm = c.psm;
    p.context.alpha = c.alpha;
    p.prim.abe = 1;
    p.pabe = c.pabe;
    frameIs(c.dest);
    draw(c.source);
    EXPECT_EQ(frame(), c.want) << c.name;
  }
}

TEST_P(PixelStage, FogFbaAndFrameMask) {
  // Fog: R = (0xFF * (255 - 0x40) >> 8) + (0x80 * 0x40 >> 8) = 0xBE + 0x20.
  p.prim.fge = 1;
  p.fogColour = {0xFF, 0x00, 0x10};
  frameIs(0);
  draw({0, 0x80, 0x80, 0x80, 0x01, 0x40});
  EXPECT_EQ(frame(), 0x01'2B'20'DEu);  // B (0x10 * 191 >> 8) + 0x20 = 0x0B + 0x20
  p.prim.fge = 0;

  // FBA forces alpha's top bit.
  p.context.fba = 1;
  draw({0, 1, 2, 3, 0x10, 0});
  EXPECT_EQ(frame(), 0x90030201u);
  p.context.fba = 0;

  // FBMSK all ones keeps the frame; the depth is still written.
  p.context.frame.fbmsk = 0xFFFFFFFFu;
  frameIs(kDest);
  depthIs(kDepth);
  draw({0x2345, 1, 2, 3, 4, 0});
  EXPECT_EQ(frame(), kDest);
  EXPECT_EQ(depth(), 0x2345u);
  // A partial mask keeps the masked bits.
  p.context.frame.fbmsk = 0x00FF00FFu;
  draw({0x2345, 0xAA, 0xBB, 0xCC, 0xDD, 0});
  EXPECT_EQ(frame(), 0xDD30BB10u);
}

TEST_P(PixelStage, SixteenBitWritesTruncate) {
  p.context.frame.psm = GsPsm::CT16;
  frame16Is(0);
  draw({0, 0x0F, 0, 0, 0, 0});
  EXPECT_EQ(frame16(), 0x0001u);
  // Read back as 0x08: doubled by blending (Cd * FIX 0x80 >> 7 + Cd) it is
  // 0x10, stored as 2 (0x0F would have given 0x1E, stored as 3).
  p.prim.abe = 1;
  p.context.alpha = 1 | (2 << 2) | (2 << 4) | (1 << 6) | (0x80ull << 32);
  draw({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(frame16(), 0x0002u);
}

TEST_P(PixelStage, DepthTest) {
  struct Case {
    const char* name;
    std::uint8_t zpsm;
    std::uint64_t method;
    std::uint32_t stored, z;
    bool passes;
    std::uint32_t wantDepth;
  };
  const Case cases[] = {
      {"GEQUAL equal", GsPsm::Z32, 2, 0x5000, 0x5000, true, 0x5000},
      {"GEQUAL less", GsPsm::Z32, 2, 0x5000, 0x4FFF, false, 0x5000},
      {"GREATER equal", GsPsm::Z32, 3, 0x5000, 0x5000, false, 0x5000},
      {"GREATER more", GsPsm::Z32, 3, 0x5000, 0x5001, true, 0x5001},
      {"unsigned", GsPsm::Z32, 3, 0x7FFFFFFF, 0x80000000, true, 0x80000000},
      // Z is not narrowed for the test; the low 24 bits are stored.
      {"Z24 wide Z", GsPsm::Z24, 2, 0xAAFFFFFF, 0x01000000, true, 0xAA000000},
      {"Z16 wide Z", GsPsm::Z16, 3, 0xFFFF, 0x10000, true, 0x0000},
  };
  for (const Case& c : cases) {
    p.context.zbuf.psm = c.zpsm;
    p.context.test = ztst(c.method);
    frameIs(0);
    depthIs(c.stored);
    draw({c.z, 1, 2, 3, 4, 0});
    EXPECT_EQ(frame(), c.passes ? 0x04030201u : 0u) << c.name;
    EXPECT_EQ(depth(), c.wantDepth) << c.name;
  }
  // ZTST 0 writes nothing, whatever the alpha test says.
  p.context.zbuf.psm = GsPsm::Z32;
  p.context.test = alphaTest(1, 0, 0) | ztst(0);
  frameIs(kDest);
  depthIs(kDepth);
  draw({0x9999, 1, 2, 3, 4, 0});
  EXPECT_EQ(frame(), kDest);
  EXPECT_EQ(depth(), kDepth);
  // ZMSK keeps the depth.
  p.context.test = ztst(1);
  p.context.zbuf.zmsk = 1;
  draw({0x9999, 1, 2, 3, 4, 0});
  EXPECT_EQ(frame(), 0x04030201u);
  EXPECT_EQ(depth(), kDepth);
}

INSTANTIATE_TEST_SUITE_P(BothRoads, PixelStage, ::testing::Values(Road::Job, Road::Reference),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::Job ? std::string("Job") : std::string("Reference");
                         });

}  // namespace
