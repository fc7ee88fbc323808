// The reference rasteriser, driven through drawPrimitive: points, lines,
// sprites and triangles, texture fetch, CLUT decoding and TEXA, and small
// scenes written as PNG files (reference-scenes/ under the working folder)
// with key pixels worked out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_reference.h"
#include "platform/png.h"
#include "tests/gs/reference_forced.h"

namespace {

constexpr std::uint32_t kTextureBase = 0x2000;  // blocks
constexpr std::uint32_t kDepthPage = 200;

class Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(forceReferenceRasteriser());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
  }

  // A 64-wide CT32 frame at page 0, Z32 depth, the whole 64 x 64 scissor,
  // depth test ALWAYS.
  static GsPrimitive primitive(std::uint8_t type) {
    GsPrimitive p;
    p.prim.type = type;
    p.vertexCount = type == 0 ? 1 : type == 6 || type <= 2 ? 2 : 3;
    p.context.frame = {0, 1, GsPsm::CT32, 0};
    p.context.zbuf = {kDepthPage, GsPsm::Z32, 0};
    p.context.scissor = {0, 63, 0, 63};
    p.context.test = 1u << 17;
    for (GsVertex& v : p.vertices) v.q = 1.0f;
    return p;
  }
  static void at(GsVertex& v, float x, float y) {
    v.x = x;
    v.y = y;
  }
  static void colour(GsVertex& v, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    v.r = r;
    v.g = g;
    v.b = b;
    v.a = a;
  }
  // A CT32 texture of 1 << tw by 1 << th texels, DECAL with texel alpha.
  static void textured(GsPrimitive& p, std::uint8_t psm, std::uint8_t tw, std::uint8_t th) {
    p.prim.tme = 1;
    p.prim.fst = 1;
    p.context.tex0.psm = psm;
    p.context.tex0.tbp0 = kTextureBase;
    p.context.tex0.tbw = 1;
    p.context.tex0.tw = tw;
    p.context.tex0.th = th;
    p.context.tex0.tfx = 1;
    p.context.tex0.tcc = 1;
    p.texWidth = static_cast<std::uint16_t>(1u << tw);
    p.texHeight = static_cast<std::uint16_t>(1u << th);
  }
  void texel(std::uint8_t psm, std::uint32_t x, std::uint32_t y, std::uint32_t value) {
    backend->writePixelRaw(psm, kTextureBase, 1, x, y, value);
  }
  std::uint32_t pixel(std::int32_t x, std::int32_t y, std::uint8_t psm = GsPsm::CT32) const {
    return backend->readPixelRaw(psm, 0, 1, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  }
  std::uint32_t depth(std::int32_t x, std::int32_t y) const {
    return backend->readPixelRaw(GsPsm::Z32, kDepthPage * 32, 1, static_cast<std::uint32_t>(x),
                                 static_cast<std::uint32_t>(y));
  }
  // The pixels of the 64 x 64 frame that are not zero.
  std::set<std::pair<int, int>> drawn() const {
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        if (pixel(x, y) != 0) out.insert({x, y});
    return out;
  }
  // The frame as a PNG for looking at; the assertions are on key pixels.
  void keepPicture(const char* name, std::uint8_t psm = GsPsm::CT32) const {
    std::vector<std::uint8_t> rgba(64 * 64 * 4);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        std::uint32_t v = pixel(x, y, psm);
        if (psm == GsPsm::CT16) v = gsExpand16(v);
        for (int c = 0; c < 3; ++c) rgba[(y * 64 + x) * 4 + c] = static_cast<std::uint8_t>(v >> (8 * c));
        rgba[(y * 64 + x) * 4 + 3] = 0xFF;
      }
    std::filesystem::create_directories("reference-scenes");
    EXPECT_TRUE(zant::platform::writePng(std::string("reference-scenes/") + name + ".png", rgba.data(), 64 * 4, 64,
                                         64));
  }

  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST_F(Reference, PointTruncatesItsPositionAndClampsDepth) {
  backend->writePixelRaw(GsPsm::Z32, kDepthPage * 32, 1, 10, 3, 0x1234);
  GsPrimitive p = primitive(0);
  at(p.vertices[0], 10.9f, 3.2f);
  p.vertices[0].z = -5.0;
  colour(p.vertices[0], 1, 2, 3, 4);
  const std::uint64_t stampBefore = backend->changeTracking().changeStamp;
  const std::uint64_t flushesBefore = backend->activity().fullFlushes;
  backend->drawPrimitive(p);
  EXPECT_EQ(drawn(), (std::set<std::pair<int, int>>{{10, 3}}));
  EXPECT_EQ(pixel(10, 3), 0x04030201u);
  EXPECT_EQ(depth(10, 3), 0u);
  // Pages are stamped and queued work is flushed for every reference draw.
  EXPECT_GT(backend->changeTracking().changeStamp, stampBefore);
  EXPECT_EQ(backend->activity().fullFlushes, flushesBefore + 1);
  // A depth beyond 32 bits is stored as all ones.
  p.vertices[0].z = 1e12;
  backend->drawPrimitive(p);
  EXPECT_EQ(depth(10, 3), 0xFFFFFFFFu);
}

TEST_F(Reference, LinesStepByBresenhamInEitherDirection) {
  struct Case {
    float x0, y0, x1, y1;
    std::set<std::pair<int, int>> pixels;
  };
  const Case cases[] = {
      {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {3, 1, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {5, 2, 5, 5, {{5, 2}, {5, 3}, {5, 4}, {5, 5}}},
      {7, 7, 7, 7, {{7, 7}}},
  };
  for (const Case& c : cases) {
    std::fill(vram.begin(), vram.end(), 0);
    GsPrimitive p = primitive(1);
    at(p.vertices[0], c.x0, c.y0);
    at(p.vertices[1], c.x1, c.y1);
    colour(p.vertices[1], 9, 9, 9, 9);
    backend->drawPrimitive(p);
    EXPECT_EQ(drawn(), c.pixels) << c.x0 << "," << c.y0;
  }
  // Gouraud: R from 0 to 255 over three steps; lines ignore TME.
  std::fill(vram.begin(), vram.end(), 0);
  GsPrimitive p = primitive(1);
  p.prim.iip = 1;
  textured(p, 0x09, 2, 2);
  at(p.vertices[1], 3, 1);
  colour(p.vertices[0], 0, 10, 0, 0x80);
  colour(p.vertices[1], 255, 10, 0, 0x80);
  backend->drawPrimitive(p);
  EXPECT_EQ(pixel(0, 0), 0x80000A00u);
  EXPECT_EQ(pixel(1, 0), 0x80000A55u);
  EXPECT_EQ(pixel(2, 1), 0x80000AAAu);
  EXPECT_EQ(pixel(3, 1), 0x80000AFFu);
}

TEST_F(Reference, SpriteEdgesAndScissor) {
  struct Case {
    const char* name;
    float x0, y0, x1, y1;
    GsScissor scissor;
    int columns0, columns1, rows0, rows1;  // -1: nothing drawn
  };
  const Case cases[] = {
      {"zero width", 5, 0, 5, 4, {0, 63, 0, 63}, 5, 5, 0, 3},
      {"whole pixels", 2, 3, 6, 5, {0, 63, 0, 63}, 2, 5, 3, 4},
      {"half pixels", 2.5f, 0, 6.5f, 1, {0, 63, 0, 63}, 3, 6, 0, 0},
      {"clipped", 2, 3, 40, 50, {10, 20, 30, 40}, 10, 20, 30, 40},
      {"left of the scissor", 0, 0, 50, 10, {55, 63, 0, 63}, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    std::fill(vram.begin(), vram.end(), 0);
    GsPrimitive p = primitive(6);
    p.context.scissor = c.scissor;
    at(p.vertices[0], c.x0, c.y0);
    at(p.vertices[1], c.x1, c.y1);
    colour(p.vertices[1], 1, 1, 1, 1);
    backend->drawPrimitive(p);
    std::set<std::pair<int, int>> want;
    if (c.columns0 >= 0)
      for (int y = c.rows0; y <= c.rows1; ++y)
        for (int x = c.columns0; x <= c.columns1; ++x) want.insert({x, y});
    EXPECT_EQ(drawn(), want) << c.name;
  }
}

TEST_F(Reference, TrianglesTinyAndShared) {
  GsPrimitive tiny = primitive(3);
  at(tiny.vertices[0], 1, 1);
  at(tiny.vertices[1], 1.01f, 1);
  at(tiny.vertices[2], 1, 1.01f);
  colour(tiny.vertices[2], 9, 9, 9, 9);
  backend->drawPrimitive(tiny);
  EXPECT_TRUE(drawn().empty());

  // Two triangles sharing the diagonal of an 8 x 8 square, added into the
  // frame (Cs + Cd): pixels on the diagonal are drawn by both.
  const float tris[2][3][2] = {{{0, 0}, {8, 0}, {8, 8}}, {{0, 0}, {0, 8}, {8, 8}}};
  for (const auto& tri : tris) {
    GsPrimitive p = primitive(3);
    for (int i = 0; i < 3; ++i) at(p.vertices[i], tri[i][0], tri[i][1]);
    colour(p.vertices[2], 0x10, 0, 0, 0);
    p.prim.abe = 1;
    p.context.alpha = 0 | (2 << 2) | (2 << 4) | (1 << 6) | (0x80ull << 32);
    backend->drawPrimitive(p);
  }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pixel(x, y), x == y ? 0x20u : 0x10u) << x << "," << y;
  EXPECT_EQ(pixel(8, 8), 0u);
}

TEST_F(Reference, UnsupportedTextureFormatSamplesAsMagenta) {
  GsPrimitive p = primitive(6);
  textured(p, 0x09, 2, 2);
  at(p.vertices[1], 2, 2);
  p.vertices[1].u = 32;
  p.vertices[1].v = 32;
  backend->drawPrimitive(p);
  EXPECT_EQ(pixel(0, 0), 0xFFFF00FFu);
  EXPECT_EQ(pixel(1, 1), 0xFFFF00FFu);
}

TEST_F(Reference, ClutEntries) {
  std::uint16_t* clut = backend->clutEntries();
  for (std::uint32_t i = 0; i < 512; ++i) clut[i] = static_cast<std::uint16_t>(i * 3 + 1);
  GsPrimitive p = primitive(6);
  p.texa = {0x11, 0, 0x22};
  struct Case {
    const char* name;
    std::uint8_t cpsm, csm, csa, texturePsm;
    std::uint32_t index, want;
  };
  const auto entry32 = [&](std::uint32_t i) { return clut[i] | (std::uint32_t{clut[i + 256]} << 16); };
  const Case cases[] = {
      // min(3 * 16 + 0xE0, 240) | 5 = 245.
      {"CSM 0, T8", GsPsm::CT32, 0, 3, GsPsm::T8, 0xE5, entry32(245)},
      {"CSM 1, T8", GsPsm::CT32, 1, 3, GsPsm::T8, 0xE5, entry32((48 + 0xE5) & 255)},
      {"4-bit index", GsPsm::CT32, 0, 2, GsPsm::T4, 0x1F, entry32(32 + 15)},
      {"CSA taken AND 15", GsPsm::CT32, 1, 18, GsPsm::T4, 1, entry32(33)},
      {"24-bit CLUT", GsPsm::CT24, 0, 0, GsPsm::T8, 7, (entry32(7) & 0xFFFFFF) | 0x11000000},
      // (3 * 16 + 0xE5) AND 511 = 277: 832 = 0x340 -> R 0, G 26 << 3, B 0, A clear.
      {"16-bit CLUT", GsPsm::CT16, 0, 3, GsPsm::T8, 0xE5, 0x1100D000},
      {"other CPSM", GsPsm::T8, 0, 0, GsPsm::T8, 1, 0xFFFF00FF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(referenceClutLookup(*backend, p, c.index, c.cpsm, c.csm, c.csa, c.texturePsm), c.want) << c.name;
}

TEST_F(Reference, TexaExpansion) {
  struct Case {
    const char* name;
    std::uint8_t psm;
    GsTexaState texa;
    std::uint32_t in, want;
  };
  const Case cases[] = {
      {"16-bit black, A clear, AEM", GsPsm::CT16, {0x80, 1, 0x90}, 0x00000000, 0x00000000},
      {"16-bit colour, A clear, AEM", GsPsm::CT16, {0x80, 1, 0x90}, 0x00000008, 0x80000008},
      {"16-bit black, A clear", GsPsm::CT16S, {0x80, 0, 0x90}, 0x00000000, 0x80000000},
      {"16-bit, A set", GsPsm::CT16, {0x80, 1, 0x90}, 0x80000000, 0x90000000},
      {"24-bit black, AEM", GsPsm::CT24, {0x7F, 1, 0}, 0x55000000, 0x00000000},
      {"24-bit colour", GsPsm::CT24, {0x7F, 1, 0}, 0x00010000, 0x7F010000},
      {"32-bit unchanged", GsPsm::CT32, {0x7F, 1, 0}, 0x12345678, 0x12345678},
      {"Z16 unchanged", GsPsm::Z16, {0x7F, 1, 0}, 0x80000000, 0x80000000},
  };
  for (const Case& c : cases) EXPECT_EQ(applyTexa(c.texa, c.psm, c.in), c.want) << c.name;

  // Through a sprite: a black CT16 texel with A clear and AEM on has alpha 0.
  GsPrimitive p = primitive(6);
  textured(p, GsPsm::CT16, 1, 1);
  p.texa = {0x80, 1, 0x80};
  texel(GsPsm::CT16, 0, 0, 0x0000);
  texel(GsPsm::CT16, 1, 0, 0x001F);
  at(p.vertices[1], 2, 1);
  p.vertices[1].u = 32;
  p.vertices[1].v = 16;
  backend->writePixelRaw(GsPsm::CT32, 0, 1, 0, 0, 0x12345678);
  backend->drawPrimitive(p);
  EXPECT_EQ(pixel(0, 0), 0x00000000u);
  EXPECT_EQ(pixel(1, 0), 0x800000F8u);
}

TEST_F(Reference, ATextureDrawnIntoIsReadAnew) {
  // Sample a texel (its page is now in the back end's page cache), draw over
  // the texture by reference, and sample again.
  texel(GsPsm::CT32, 0, 0, 0xFF0000AA);
  GsPrimitive sample = primitive(6);
  textured(sample, GsPsm::CT32, 2, 2);
  at(sample.vertices[1], 1, 1);
  sample.vertices[1].u = 16;
  sample.vertices[1].v = 16;
  backend->drawPrimitive(sample);
  ASSERT_EQ(pixel(0, 0), 0xFF0000AAu);

  GsPrimitive paint = primitive(6);
  paint.context.frame.fbp = kTextureBase / 32;
  at(paint.vertices[1], 4, 4);
  colour(paint.vertices[1], 0xBB, 0, 0, 0xFF);
  backend->drawPrimitive(paint);
  backend->drawPrimitive(sample);
  EXPECT_EQ(pixel(0, 0), 0xFF0000BBu);
}

TEST_F(Reference, TextureFunction) {
  struct Case {
    std::uint8_t tfx, tcc;
    std::uint32_t texel, colour, want;
  };
  // Texel R 0x40 G 0xFF B 0x00 A 0x60; vertex R 0x80 G 0xFF B 0x10 A 0x30.
  const std::uint32_t t = 0x6000FF40, c = 0x3010FF80;
  const Case cases[] = {
      {0, 1, t, c, 0x2400FF40},  // R 0x40 * 0x80 >> 7, G min(255, 0x1FC), A 0x60 * 0x30 >> 7
      {0, 0, t, c, 0x3000FF40},
      {1, 1, t, c, 0x6000FF40},
      {1, 0, t, c, 0x3000FF40},
      {2, 1, t, c, 0x9030FF70},  // RGB + Af, A = Af + At
      {3, 1, t, c, 0x6030FF70},
      {3, 0, t, c, 0x3030FF70},
  };
  for (const Case& k : cases)
    EXPECT_EQ(gsTextureFunction(k.tfx, k.tcc, k.texel, k.colour), k.want) << unsigned{k.tfx} << unsigned{k.tcc};
}

TEST_F(Reference, WildTextureCoordinatesReadTexelZero) {
  // S / Q far beyond int, infinite or NaN converts to 0x80000000, which
  // REPEAT wraps to texel 0; a bilinear weight beside it is 0.
  const float wild[] = {1e30f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  for (std::uint8_t linear = 0; linear < 2; ++linear) {
    for (float s : wild) {
      std::fill(vram.begin(), vram.end(), 0);
      for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) texel(GsPsm::CT32, x, y, 0x80000010 + x);
      GsPrimitive p = primitive(3);
      textured(p, GsPsm::CT32, 2, 2);
      p.prim.fst = 0;
      p.linearFilter = linear;
      at(p.vertices[1], 4, 0);
      at(p.vertices[2], 0, 4);
      for (GsVertex& v : p.vertices) v.s = s;
      backend->drawPrimitive(p);
      EXPECT_EQ(pixel(0, 0), 0x80000010u) << s << " linear " << unsigned{linear};
    }
  }
}

TEST_F(Reference, GouraudTriangleScene) {
  GsPrimitive p = primitive(3);
  p.prim.iip = 1;
  at(p.vertices[1], 64, 0);
  at(p.vertices[2], 0, 64);
  colour(p.vertices[0], 255, 0, 0, 0x80);
  colour(p.vertices[1], 0, 255, 0, 0x80);
  colour(p.vertices[2], 0, 0, 255, 0x80);
  backend->drawPrimitive(p);
  keepPicture("gouraud-triangle");
  // (0, 0): weights 4032/4096, 32/4096, 32/4096 -> 251, 1, 1.
  EXPECT_EQ(pixel(0, 0), 0x800101FBu);
  // (31, 0): 0.5, 0.4921875, 0.0078125 -> 127, 125, 1.
  EXPECT_EQ(pixel(31, 0), 0x80017D7Fu);
  EXPECT_EQ(pixel(63, 63), 0u);
}

TEST_F(Reference, TexturedSpriteScenes) {
  // 4 x 4 texels, each its own colour; an 8 x 8 sprite over them draws each
  // texel as 2 x 2 pixels.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) texel(GsPsm::CT32, x, y, 0xFF000000 | (y * 0x40) << 8 | x * 0x40);
  GsPrimitive p = primitive(6);
  textured(p, GsPsm::CT32, 2, 2);
  at(p.vertices[1], 8, 8);
  p.vertices[1].u = 64;
  p.vertices[1].v = 64;
  backend->drawPrimitive(p);
  EXPECT_EQ(pixel(0, 0), 0xFF000000u);
  EXPECT_EQ(pixel(3, 5), 0xFF008040u);
  EXPECT_EQ(pixel(7, 7), 0xFF00C0C0u);

  // Bilinear, clamped: R 0 in column 0, 0x80 in column 1; four pixels over the
  // two texels sample u = 0.25, 0.75, 1.25, 1.75.
  for (std::uint32_t y = 0; y < 2; ++y) {
    texel(GsPsm::CT32, 0, y, 0xFF000000);
    texel(GsPsm::CT32, 1, y, 0xFF000080);
  }
  GsPrimitive b = primitive(6);
  textured(b, GsPsm::CT32, 1, 1);
  b.linearFilter = 1;
  b.context.clamp = 1 | (1 << 2);
  at(b.vertices[0], 16, 0);
  at(b.vertices[1], 20, 2);
  b.vertices[1].u = 32;
  b.vertices[1].v = 32;
  backend->drawPrimitive(b);
  keepPicture("textured-sprites");
  EXPECT_EQ(pixel(16, 0), 0xFF000000u);
  EXPECT_EQ(pixel(17, 0), 0xFF000020u);
  EXPECT_EQ(pixel(18, 1), 0xFF000060u);
  EXPECT_EQ(pixel(19, 1), 0xFF000080u);
}

// A sprite one row high (its two y equal) or one column wide with different
// texel coordinates at its two ends (one texel a pixel along the other
// axis): the band road, given the same primitive as a raster job on a
// second back end, samples what the reference samples (half way between
// the whole texels), nearest and bilinear.
TEST_F(Reference, ZeroHeightAndZeroWidthFstSpritesSampleOnTheBandRoadAsHere) {
  struct Case {
    const char* name;
    float x0, y0, x1, y1;
    std::uint16_t u0, v0, u1, v1;
  };
  const Case cases[] = {
      {"zero height", 4, 20, 36, 20, 0, 5 * 16, 32 * 16, 20 * 16},
      {"zero height, V falling, with fractions", 4, 30.5f, 36, 30.5f, 0, 40 * 16 + 7, 32 * 16, 9 * 16 + 12},
      {"zero height, the same V", 4, 40, 36, 40, 16, 7 * 16 + 8, 33 * 16, 7 * 16 + 8},
      {"zero width", 50, 4, 50, 36, 5 * 16, 0, 20 * 16, 32 * 16},
      {"zero width and height", 56, 50, 56, 50, 2 * 16, 3 * 16, 30 * 16, 40 * 16},
  };
  std::vector<std::uint8_t> bandVram(kGsLocalMemorySize, 0);
  GSCpuBackend band;
  band.attachMemory(bandVram.data(), kGsLocalMemorySize);
  std::uint32_t noise = 0x1234567u;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      noise = noise * 1664525u + 1013904223u;
      texel(GsPsm::CT32, x, y, noise);
      band.writePixelRaw(GsPsm::CT32, kTextureBase, 1, x, y, noise);
    }
  }
  for (const bool linear : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (linear ? ", bilinear" : ", nearest"));
      GsPrimitive p = primitive(6);
      textured(p, GsPsm::CT32, 6, 6);
      p.linearFilter = linear ? 1 : 0;
      at(p.vertices[0], c.x0, c.y0);
      at(p.vertices[1], c.x1, c.y1);
      p.vertices[0].u = c.u0;
      p.vertices[0].v = c.v0;
      p.vertices[1].u = c.u1;
      p.vertices[1].v = c.v1;
      backend->drawPrimitive(p);
      RasterJob job;
      ASSERT_TRUE(RasterJob::setupSprite(band, p, job, false));
      ASSERT_FALSE(job.empty());
      job.drawRows(job.y0, job.y1, nullptr);
      int differing = 0;
      for (int y = job.y0; y <= job.y1; ++y) {
        for (int x = job.x0; x <= job.x1; ++x) {
          const std::uint32_t here = pixel(x, y);
          const std::uint32_t there = band.readPixelRaw(GsPsm::CT32, 0, 1, static_cast<std::uint32_t>(x),
                                                        static_cast<std::uint32_t>(y));
          // The band road weighs bilinear samples in 1/256, the reference in
          // floats: one apart at most per channel.
          for (int shift = 0; shift < 32; shift += 8) {
            const int d = static_cast<int>((here >> shift) & 0xFF) - static_cast<int>((there >> shift) & 0xFF);
            if (d > (linear ? 1 : 0) || d < (linear ? -1 : 0)) ++differing;
          }
        }
      }
      EXPECT_EQ(differing, 0);
    }
  }
}

TEST_F(Reference, FogAndBlendScenes) {
  GsPrimitive fog = primitive(6);
  fog.prim.fge = 1;
  fog.fogColour = {0xFF, 0x00, 0x10};
  at(fog.vertices[1], 32, 32);
  colour(fog.vertices[1], 0x80, 0x80, 0x80, 0x01);
  fog.vertices[1].f = 0x40;
  backend->drawPrimitive(fog);

  // Red under, blue at As 0x40 over it: (Cs - Cd) * 0x40 >> 7 + Cd.
  GsPrimitive under = primitive(6);
  at(under.vertices[0], 32, 32);
  at(under.vertices[1], 64, 64);
  colour(under.vertices[1], 0xF0, 0, 0, 0x80);
  backend->drawPrimitive(under);
  GsPrimitive over = primitive(6);
  over.prim.abe = 1;
  over.context.alpha = 0 | (1 << 2) | (0 << 4) | (1 << 6);
  at(over.vertices[0], 40, 40);
  at(over.vertices[1], 56, 56);
  colour(over.vertices[1], 0, 0, 0xF0, 0x40);
  backend->drawPrimitive(over);
  keepPicture("fog-and-blend");
  EXPECT_EQ(pixel(5, 5), 0x012B20DEu);
  EXPECT_EQ(pixel(33, 33), 0x800000F0u);
  EXPECT_EQ(pixel(45, 45), 0x40780078u);  // R -120 + 240, B 120
}

TEST_F(Reference, SixteenBitFrameScene) {
  GsPrimitive p = primitive(6);
  p.context.frame.psm = GsPsm::CT16;
  at(p.vertices[1], 64, 64);
  colour(p.vertices[1], 0xFF, 0x7F, 0x08, 0x80);
  backend->drawPrimitive(p);
  keepPicture("sixteen-bit-frame", GsPsm::CT16);
  // A 1, B 1, G 15, R 31.
  EXPECT_EQ(pixel(10, 20, GsPsm::CT16), 0x85FFu);
}

}  // namespace
