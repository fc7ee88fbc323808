// The GPU road against the software renderer, pixel by pixel: the same
// sprites drawn by GSCpuBackend into local memory and, as hand-made draw
// records, through replay and the OpenGL executor on llvmpipe.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_present.h"
#include "gpu/gs_gpu_renderer.h"
#include "gs/gs_cpu_backend.h"
#include "platform/window.h"
#include "tests/gs/scene_memory.h"
#include "tests/platform/x_server.h"
#include "tests/support/raster_scenes.h"

namespace p = zant::platform;
using GSGpu::Op;
using namespace raster_scenes;

namespace {

// The sprite covers columns 4 to 27 and rows 2 to 13, which leaves a border of untouched ground
// where a pixel drawn outside its edges would show up.
constexpr int kW = 32, kH = 16;
constexpr int kX0 = 4, kY0 = 2, kX1 = 28, kY1 = 14;  // the sprite

// What is there before the draw: every channel varies, alpha on both sides of 0x80.
uint32_t ground(int x, int y) {
  // Red sits in the lowest byte and alpha in the highest. At (10, 5) this gives red 80, green 80,
  // blue 175 and alpha 120, just under 0x80.
  const uint32_t r = uint32_t(x * 8), g = uint32_t(y * 16), b = uint32_t(255 - x * 8), a = uint32_t((x * 4 + y * 16) & 0xFF);
  return r | g << 8 | b << 16 | a << 24;
}

// One draw state, the single source for both roads: primitive() turns it into register values,
// record() into a draw record, and compare() puts the colour and fog on the GPU vertices. A field
// added here must reach both sides, or the comparison is between two different draws.
struct Gs {
  uint8_t psm = GsPsm::CT32;
  uint8_t ate = 0, atst = 0, aref = 0, afail = 0, date = 0, datm = 0;
  uint8_t abe = 0, a = 0, b = 0, c = 0, d = 0, fix = 0, pabe = 0, fba = 0;
  uint8_t r = 200, g = 100, bl = 50, alpha = 0x40;
  uint8_t fge = 0, fog = 0;
  uint8_t tme = 0, tfx = 0, tcc = 0;
};

constexpr int kTexSide = 16;
// The texture: every texel its own, alpha on both sides of 0x80.
uint32_t texel(int u, int v) {
  // Red alone, u * 16 + v, differs for all 256 texels, so sampling a neighbouring texel changes
  // the result.
  const uint32_t r = uint32_t(u * 16 + v), g = uint32_t(255 - v * 16), b = uint32_t((u * 37 + v * 11) & 0xFF);
  const uint32_t a = uint32_t((u * 16 + v * 8) & 0xFF);
  return r | g << 8 | b << 16 | a << 24;
}
constexpr GsRgb kFogColour{10, 220, 130};

GsPrimitive primitive(const Gs& s) {
  GsPrimitive p = basePrimitive(6, s.psm);
  p.context.zbuf.zmsk = 1;
  p.colclamp = 1;
  p.vertices[0].x = kX0, p.vertices[0].y = kY0;
  p.vertices[1].x = kX1, p.vertices[1].y = kY1;
  // The colour is set on the second corner alone, while compare() gives the same colour to all six
  // GPU vertices.
  p.vertices[1].r = s.r, p.vertices[1].g = s.g, p.vertices[1].b = s.bl, p.vertices[1].a = s.alpha;
  // Packs the GS TEST register. With ate 1, atst 5, aref 0x50 and afail 2 it comes to 0x2250B; the
  // constant bit 17 makes the depth test always pass, matching ztst = 1 in record().
  p.context.test = uint64_t(s.ate) | uint64_t(s.atst) << 1 | uint64_t(s.aref) << 4 | uint64_t(s.afail) << 12 |
                   uint64_t(s.date) << 14 | uint64_t(s.datm) << 15 | 1ull << 17;
  p.prim.abe = s.abe;
  // The four selectors take two bits each from bit 0, and FIX starts at bit 32. A 0, B 1, C 0, D 1
  // packs to 0x44.
  p.context.alpha = uint64_t(s.a) | uint64_t(s.b) << 2 | uint64_t(s.c) << 4 | uint64_t(s.d) << 6 | uint64_t(s.fix) << 32;
  p.pabe = s.pabe;
  p.context.fba = s.fba;
  p.prim.fge = s.fge;
  p.fogColour = kFogColour;
  p.vertices[0].f = p.vertices[1].f = s.fog;
  if (s.tme) {
    texture(p, GsPsm::CT32, 4, 4, true);
    p.context.tex0.tfx = s.tfx;
    p.context.tex0.tcc = s.tcc;
    p.vertices[0].u = 0, p.vertices[0].v = 0;
    // These coordinates are in sixteenths of a texel, where the GPU vertices use whole texels. The
    // sprite is 24 texels wide and the texture 16, so u runs past the edge and both roads must
    // treat those columns alike.
    p.vertices[1].u = uint16_t((kX1 - kX0) * 16), p.vertices[1].v = uint16_t((kY1 - kY0) * 16);
  }
  return p;
}

GSGpu::DrawRecord record(const Gs& s) {
  GSGpu::DrawRecord r;
  r.target = 1;
  r.ztst = 1;
  r.zmsk = 1;
  // The scissor's far edges are inclusive, hence the last column and row, not the size.
  r.scissorX1 = kW - 1, r.scissorY1 = kH - 1;
  r.frame24 = s.psm == GsPsm::CT24;
  r.writeRgb = 1;
  r.writeAlpha = !r.frame24;
  r.ate = s.ate, r.atst = s.atst, r.aref = s.aref, r.afail = s.afail;
  // A 24-bit frame stores no alpha to test, so the record drops the destination alpha test there;
  // primitive() still passes the flag on to the software renderer.
  r.date = r.frame24 ? 0 : s.date, r.datm = s.datm;
  r.abe = s.abe, r.blendA = s.a, r.blendB = s.b, r.blendC = s.c, r.blendD = s.d, r.fix = s.fix, r.pabe = s.pabe;
  r.fba = s.fba;
  // Matters only when blending takes its coefficient from source alpha; C 3 is handled like 0.
  // Above 0x80 the factor exceeds one: 0xA0 is 160 / 128 = 1.25.
  r.alphaOver128 = s.abe && (s.c == 0 || s.c == 3) && s.alpha > 0x80;
  r.fge = s.fge;
  r.fogR = kFogColour.r, r.fogG = kFogColour.g, r.fogB = kFogColour.b;
  if (s.tme) {
    // Surface 2 is the texture and surface 1 the colour target; compare() defines them under these
    // same numbers.
    r.texture = 2;
    r.textureSource = 1;
    r.texWidth = r.texHeight = kTexSide;
    r.regionWidth = r.regionHeight = kTexSide;
    r.tfx = s.tfx, r.tcc = s.tcc;
  }
  return r;
}

struct Outcome {
  int differing = 0, largest = 0;
};

class CpuGpuDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip or a failed assertion here, so it can be reached with
    // renderer still empty.
    if (!::zant::test::XServer::instance().available()) GTEST_SKIP() << "no X display";
    GSGpu::testing::reset();
    p::WindowFlags flags;
    flags.hidden = true;
    // The order matters: the second context needs the main window open, and the OpenGL executor
    // needs that context. TearDown undoes the steps in reverse.
    ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
    ASSERT_TRUE(GSGpu::ensureSecondGlContext());
    renderer = GSGpu::Renderer::startWith([] { return std::make_unique<GSGpu::gl::GlExecutor>(); });
  }
  void TearDown() override {
    GSGpu::destroyRenderer(renderer);
    GSGpu::testing::reset();
    p::closeWindow();
  }

  // Draws one state down both roads and measures the distance. Tests call this many times on one
  // renderer, so the target and the texture are defined and filled again for each call, just as
  // the software side starts from fresh local memory.
  Outcome compare(const Gs& s) {
    // Software.
    Memory cpu{std::vector<uint8_t>(kGsLocalMemorySize, 0)};
    // The ground is written as CT32 even when the draw is CT24, so the top byte holds a known
    // alpha.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) cpu.backend->writePixelRaw(GsPsm::CT32, 0, 10, uint32_t(x), uint32_t(y), ground(x, y));
    for (int v = 0; v < kTexSide; ++v)
      for (int u = 0; u < kTexSide; ++u)
        cpu.backend->writePixelRaw(GsPsm::CT32, kTextureBlock, 1, uint32_t(u), uint32_t(v), texel(u, v));
    cpu.backend->drawPrimitive(primitive(s));
    cpu.backend->finish();

    // GPU.
    GSGpu::Command& def = renderer->appendCommand(Op::DefineSurface);
    def.surface = 1, def.kind = GSGpu::kColourTarget, def.width = kW, def.height = kH;
    std::vector<uint8_t>& bytes = renderer->state().batch.bytes;
    // Taken before the pixels are appended, because the batch may already hold other bytes; the
    // row command finds its 2048 bytes through this offset.
    const uint64_t at = bytes.size();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(ground(x, y) >> (8 * i)));
    GSGpu::Command& rows = renderer->appendCommand(Op::WriteColorRows);
    rows.surface = 1, rows.width = kW, rows.height = kH, rows.offset = at, rows.length = kW * kH * 4;
    GSGpu::Command& tex = renderer->appendCommand(Op::DefineSurface);
    tex.surface = 2, tex.kind = GSGpu::kTexture, tex.width = kTexSide, tex.height = kTexSide;
    std::vector<uint8_t> texels;
    for (int v = 0; v < kTexSide; ++v)
      for (int u = 0; u < kTexSide; ++u)
        for (int i = 0; i < 4; ++i) texels.push_back(uint8_t(texel(u, v) >> (8 * i)));
    renderer->uploadSurface(2, kTexSide, kTexSide, texels.data());
    // Two triangles make up the sprite's rectangle, sharing the diagonal from its top right to its
    // bottom left corner. Texture coordinates are the distance from the top left corner, one texel
    // per pixel.
    const float xs[] = {kX0, kX1, kX0, kX1, kX1, kX0}, ys[] = {kY0, kY0, kY1, kY0, kY1, kY1};
    std::vector<GSGpu::Vertex> v;
    for (int i = 0; i < 6; ++i)
      v.push_back({xs[i], ys[i], 0, xs[i] - kX0, ys[i] - kY0, 1, s.r, s.g, s.bl, s.alpha, float(s.fog)});
    const uint64_t first = renderer->state().batch.vertices.size();
    renderer->appendVertices(v.data(), v.size());
    renderer->state().batch.draws.push_back(record(s));
    GSGpu::Command& draw = renderer->appendCommand(Op::Draw);
    // The command refers to its vertices by their position in the batch and to its state by index,
    // here the record pushed just before.
    draw.offset = first, draw.length = 6, draw.drawIndex = uint32_t(renderer->state().batch.draws.size() - 1);
    draw.x = kX0, draw.y = kY0, draw.width = kX1 - kX0, draw.height = kY1 - kY0;
    auto back = renderer->requestReadBack(1, 0, 0, kW, kH);
    // The pixels may be looked at only after this wait.
    back->wait();
    EXPECT_TRUE(back->ok);

    Outcome o;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint32_t want = cpu.frame32(x, y);
        const uint8_t* px = &back->bytes[(size_t(y) * kW + size_t(x)) * 4];
        // Rebuilds the layout of ground(), red lowest, so both values can be compared channel by
        // channel.
        uint32_t got = uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16 | uint32_t(px[3]) << 24;
        const int d = channelDistance(want, got);
        o.differing += d != 0;
        o.largest = std::max(o.largest, d);
      }
    return o;
  }

  // Only the largest channel difference decides the result. The number of differing pixels is
  // printed, on success too, but not limited.
  void expect(const std::string& name, const Gs& s, int slack) {
    const Outcome o = compare(s);
    std::printf("%s: %d pixels differ, largest difference %d\n", name.c_str(), o.differing, o.largest);
    EXPECT_LE(o.largest, slack) << name;
  }

  std::unique_ptr<GSGpu::Renderer> renderer;
};

TEST_F(CpuGpuDiff, AlphaTestsAndFailModesGiveEqualPixels) {
  for (uint8_t psm : {GsPsm::CT32, GsPsm::CT24})
    for (uint8_t atst = 0; atst < 8; ++atst)
      for (uint8_t afail = 0; afail < 4; ++afail)
        for (uint8_t alpha : {uint8_t(0x30), uint8_t(0x50), uint8_t(0x70)}) {
          Gs s;
          // The three source alphas lie below, at and above the reference 0x50, so each comparison
          // mode meets all three outcomes. No difference is tolerated.
          s.psm = psm, s.ate = 1, s.atst = atst, s.afail = afail, s.aref = 0x50, s.alpha = alpha;
          expect("psm " + std::to_string(psm) + " atst " + std::to_string(atst) + " afail " + std::to_string(afail) +
                     " alpha " + std::to_string(alpha),
                 s, 0);
        }
}

TEST_F(CpuGpuDiff, EveryBlendIsWithinOnePerChannel) {
  // FIX above 0x80 and source alphas above 0x80 take Cs or Cd coefficients
  // past one, which fixed-function blending cannot reach.
  for (uint8_t psm : {GsPsm::CT32, GsPsm::CT24})
    for (uint8_t a = 0; a < 3; ++a)
      for (uint8_t b = 0; b < 3; ++b)
        for (uint8_t c = 0; c < 3; ++c)
          for (uint8_t d = 0; d < 3; ++d)
            for (uint8_t fix : {uint8_t(0x50), uint8_t(0xC0)})
              for (uint8_t alpha : {uint8_t(0x40), uint8_t(0xA0)}) {
                // FIX is used only when C is 2, so for the other selectors the second FIX value
                // would just repeat the same draw.
                if (c != 2 && fix != 0x50) continue;
                Gs s;
                s.psm = psm, s.abe = 1, s.a = a, s.b = b, s.c = c, s.d = d, s.fix = fix, s.alpha = alpha;
                const std::string name = "psm " + std::to_string(psm) + " ABCD " + std::to_string(a) +
                                         std::to_string(b) + std::to_string(c) + std::to_string(d) + " fix " +
                                         std::to_string(fix) + " alpha " + std::to_string(alpha);
                // Cs x Ad + Cd adds Cs x Ad / 255 twice where the GS takes Cs x Ad / 128.
                const bool destinationAlphaAdd = c == 1 && psm == GsPsm::CT32 && d == 1 && a == 0 && b == 2;
                // For example, source red 200 over destination alpha 120 gives 200 x 120 / 128 =
                // 187.5 on the GS, but twice 200 x 120 / 255 is 188.2. Rounding in both additions
                // widens the gap, so this one combination is allowed 2.
                expect(name, s, destinationAlphaAdd ? 2 : 1);
              }
}

TEST_F(CpuGpuDiff, FogAndTextureFunctions) {
  for (uint8_t fog : {uint8_t(0), uint8_t(90), uint8_t(255)}) {
    Gs s;
    s.fge = 1, s.fog = fog;
    expect("fog " + std::to_string(fog), s, 0);
  }
  for (uint8_t tfx = 0; tfx < 4; ++tfx)
    for (uint8_t tcc = 0; tcc < 2; ++tcc)
      for (uint8_t fge = 0; fge < 2; ++fge) {
        Gs s;
        // Modulation treats 0x80 as one, so red 0x90 brightens and can overflow: texel red 240
        // becomes 270 and must clamp to 255. Green at 0x40 is halved. The fog value counts only in
        // the rounds with fge set.
        s.tme = 1, s.tfx = tfx, s.tcc = tcc, s.fge = fge, s.fog = 140, s.r = 0x90, s.g = 0x40, s.bl = 0x70, s.alpha = 0x60;
        expect("tfx " + std::to_string(tfx) + " tcc " + std::to_string(tcc) + " fog " + std::to_string(fge), s, 0);
      }
}

TEST_F(CpuGpuDiff, PabeFbaAndDate) {
  for (uint8_t alpha : {uint8_t(0x40), uint8_t(0xA0)}) {
    Gs s;
    // Blends source over destination by source alpha, but PABE allows it only where the top alpha
    // bit is set: 0x40 is written unblended, 0xA0 is blended with factor 1.25.
    s.abe = 1, s.a = 0, s.b = 1, s.c = 0, s.d = 1, s.pabe = 1, s.alpha = alpha;
    expect("pabe alpha " + std::to_string(alpha), s, 1);
    Gs f;
    // FBA sets the top bit of the alpha written, so 0x40 is stored as 0xC0 while 0xA0 stays as it
    // is.
    f.fba = 1, f.alpha = alpha;
    expect("fba alpha " + std::to_string(alpha), f, 0);
  }
  for (uint8_t datm : {uint8_t(0), uint8_t(1)}) {
    Gs s;
    // DATM picks which state of the destination's top alpha bit lets a pixel through. The ground
    // has both states under the sprite, so each round has pixels that pass and pixels that are
    // kept.
    s.date = 1, s.datm = datm;
    expect("date datm " + std::to_string(datm), s, 0);
  }
}

}  // namespace
