// The band road against the reference rasteriser: where the two agree (flat,
// nearest and bilinear sprites, lines and triangles) and where they part
// (sprites drawn right to left or bottom to top). Every primitive that
// reaches a back end's drawPrimitive in this program is drawn by reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "tests/gs/reference_forced.h"
#include "tests/gs/scene_memory.h"
#include "tests/support/raster_scenes.h"

namespace {

using namespace raster_scenes;

// The band road (jobs set up from the primitives and drawn directly) against
// the reference rasteriser (the same primitives given to a second back end,
// which draws them by reference in this program).
class AgainstReference : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(forceReferenceRasteriser());
    std::mt19937 rng(21);
    for (std::uint32_t y = 0; y < 64; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        const std::uint32_t texel = static_cast<std::uint32_t>(rng());
        for (Memory* m : {&band, &reference}) m->backend->writePixelRaw(GsPsm::CT32, kTextureBlock, 1, x, y, texel);
      }
    }
  }
  void draw(const GsPrimitive& p) {
    RasterJob job;
    ASSERT_TRUE(makeJob(*band.backend, p, job));
    drawJob(job, false);
    reference.backend->drawPrimitive(p);
  }
  // The largest channel difference between the frames over a rectangle.
  int channelDifference(int x0, int y0, int x1, int y1) const {
    int worst = 0;
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        worst = std::max(worst, channelDistance(band.frame32(x, y), reference.frame32(x, y)));
      }
    }
    return worst;
  }
  static GsPrimitive sprite(float x0, float y0, float x1, float y1) {
    GsPrimitive p = basePrimitive(6);
    p.vertices[0].x = x0;
    p.vertices[0].y = y0;
    p.vertices[1].x = x1;
    p.vertices[1].y = y1;
    p.vertices[1].r = 0x80;
    p.vertices[1].g = 0x40;
    p.vertices[1].b = 0xC0;
    p.vertices[1].a = 0x80;
    p.vertices[1].z = 77;
    return p;
  }
  static void textured(GsPrimitive& p, std::uint16_t u0, std::uint16_t v0, std::uint16_t u1, std::uint16_t v1) {
    texture(p, GsPsm::CT32, 6, 6, true);
    p.context.tex0.tbw = 1;
    p.vertices[0].u = u0;
    p.vertices[0].v = v0;
    p.vertices[1].u = u1;
    p.vertices[1].v = v1;
  }
  Memory band{noiseMemory(4)}, reference{noiseMemory(4)};
};

TEST_F(AgainstReference, FlatAndNearestSampledSpritesGiveTheSameMemory) {
  draw(sprite(10, 10, 50, 30));
  GsPrimitive blended = sprite(30, 5, 70, 25);
  blended.prim.abe = 1;
  blended.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
  draw(blended);
  // 1:1, 2:1 and 1:2 scales with whole-pixel corners and whole texels.
  GsPrimitive one = sprite(100, 10, 132, 42);
  textured(one, 0, 0, 32 * 16, 32 * 16);
  draw(one);
  // Magnified twice and four times (each pixel samples the texel under its
  // centre in both).
  GsPrimitive twice = sprite(150, 10, 214, 74);
  textured(twice, 0, 0, 32 * 16, 32 * 16);
  twice.context.tex0.tfx = 1;
  draw(twice);
  GsPrimitive four = sprite(220, 10, 284, 74);
  textured(four, 16 * 16, 8 * 16, 32 * 16, 24 * 16);
  draw(four);
  EXPECT_EQ(firstDifference(band.vram, reference.vram), -1);
}

TEST_F(AgainstReference, FlatLinesAtConstantDepthAndFogGiveTheSameMemory) {
  const int ends[][4] = {{0, 0, 40, 13}, {50, 40, 10, 30}, {7, 60, 7, 90}, {100, 100, 100, 100}, {90, 5, 60, 70}};
  for (const auto& e : ends) {
    GsPrimitive p = basePrimitive(1);
    p.prim.fge = 1;
    p.fogColour = {10, 200, 30};
    p.vertices[0].x = static_cast<float>(e[0]);
    p.vertices[0].y = static_cast<float>(e[1]);
    p.vertices[1].x = static_cast<float>(e[2]);
    p.vertices[1].y = static_cast<float>(e[3]);
    for (GsVertex& v : p.vertices) {
      v.z = 500;
      v.f = 100;
    }
    p.vertices[1].r = 200;
    p.vertices[1].a = 0x40;
    draw(p);
  }
  EXPECT_EQ(firstDifference(band.vram, reference.vram), -1);
}

TEST_F(AgainstReference, BilinearSpritesAndGouraudLinesWithinOnePerChannel) {
  GsPrimitive one = sprite(100, 10, 132, 42);
  textured(one, 0, 0, 32 * 16, 32 * 16);
  one.linearFilter = 1;
  draw(one);
  // Magnified twice, the coordinates on texel centres (whole texels to the
  // reference, which drops the fraction, and no exact step to the band road).
  GsPrimitive twice = sprite(200, 10, 264, 74);
  textured(twice, 8, 8, 32 * 16 + 8, 32 * 16 + 8);
  twice.linearFilter = 1;
  draw(twice);
  EXPECT_LE(channelDifference(100, 10, 131, 41), 1);
  // The band road rounds three times in 1/256 (each row, then between the
  // rows); against one rounding of the float blend that comes to 2 at
  // quarter weights.
  EXPECT_LE(channelDifference(200, 10, 263, 73), 2);
  GsPrimitive line = basePrimitive(1);
  line.prim.iip = 1;
  line.vertices[0] = {};
  line.vertices[0].x = 300;
  line.vertices[0].y = 300;
  line.vertices[0].r = 255;
  line.vertices[0].g = 3;
  line.vertices[1] = line.vertices[0];
  line.vertices[1].x = 397;
  line.vertices[1].y = 331;
  line.vertices[1].r = 0;
  line.vertices[1].g = 250;
  line.vertices[1].b = 77;
  draw(line);
  EXPECT_LE(channelDifference(300, 300, 397, 331), 1);
}

TEST_F(AgainstReference, TrianglesWithinOnePerChannelAwayFromTheirEdges) {
  GsPrimitive p = basePrimitive(4);
  p.prim.iip = 1;
  const float v[3][2] = {{300, 100}, {420, 120}, {330, 220}};
  const std::uint8_t colours[3][4] = {{255, 0, 10, 128}, {0, 255, 90, 0}, {30, 60, 255, 255}};
  for (int k = 0; k < 3; ++k) {
    p.vertices[k].x = v[k][0];
    p.vertices[k].y = v[k][1];
    p.vertices[k].r = colours[k][0];
    p.vertices[k].g = colours[k][1];
    p.vertices[k].b = colours[k][2];
    p.vertices[k].a = colours[k][3];
  }
  draw(p);
  // A rectangle well inside the triangle.
  EXPECT_LE(channelDifference(330, 130, 350, 150), 1);
}

// Sprites given right to left, bottom to top or both. The band road keeps
// each vertex's texel coordinate at that vertex's own edge: it draws what
// the reference draws for the same rectangle given from its top-left corner
// with each corner's own coordinates. The reference takes vertex 0's
// coordinates for the left and top edges whichever corner vertex 0 is at:
// it draws what it draws for the rectangle from its top-left corner with
// vertex 0's coordinates there (so the two roads mirror each other along a
// reversed axis). 32 x 16 pixels over 32 x 8 texels, DECAL; FST U and V on
// texel centres (whole texels to the reference, no exact step to the band
// road, whichever way the coordinates run); FST and STQ, nearest and
// bilinear.
TEST_F(AgainstReference, ReversedSpritesSampleByTheirVerticesOnTheBandRoadAndFromVertexZeroByReference) {
  struct Case {
    const char* name;
    bool rightToLeft, bottomToTop;
  };
  const Case cases[] = {{"x reversed", true, false}, {"y reversed", false, true}, {"x and y reversed", true, true}};
  struct Corner {
    float x, y, u, v;  // pixels and texels
  };
  // Vertex 0's and vertex 1's texel coordinates.
  constexpr float kU0 = 36.5f, kV0 = 10.5f, kU1 = 4.5f, kV1 = 2.5f;
  constexpr float kWidth = 32, kHeight = 16;
  const auto spriteOf = [](const Corner& a, const Corner& b, bool fst, bool linear) {
    GsPrimitive p = basePrimitive(6);
    texture(p, GsPsm::CT32, 6, 6, fst);
    p.context.tex0.tbw = 1;
    p.context.tex0.tfx = 1;
    p.context.tex0.tcc = 1;
    p.linearFilter = linear ? 1 : 0;
    const Corner* corners[2] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
      GsVertex& v = p.vertices[k];
      v.x = corners[k]->x;
      v.y = corners[k]->y;
      v.u = static_cast<std::uint16_t>(corners[k]->u * 16);
      v.v = static_cast<std::uint16_t>(corners[k]->v * 16);
      v.s = corners[k]->u / 64;
      v.t = corners[k]->v / 64;
      v.q = 1;
      v.r = 0x80;
      v.a = 0x80;
      v.z = 77;
    }
    return p;
  };
  int area = 0;
  for (const bool fst : {true, false}) {
    for (const bool linear : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (fst ? ", FST" : ", STQ") + (linear ? ", bilinear" : ", nearest"));
        // Three places side by side, 40 pixels apart: the reversed sprite at
        // place 0 on the band road and at place 1 by reference; by reference
        // too, what the band road is to match at place 0 and the
        // reference's own rectangle from vertex 0 at place 2.
        const float left = static_cast<float>(8 + (area % 4) * 150), top = static_cast<float>(8 + (area / 4) * 40);
        ++area;
        const auto at = [&](int place, bool right, bool bottom, float u, float v) {
          const float x = left + 40.0f * static_cast<float>(place) + (right ? kWidth : 0);
          return Corner{x, top + (bottom ? kHeight : 0), u, v};
        };
        const bool r0 = c.rightToLeft, b0 = c.bottomToTop;
        const auto reversed = [&](int place) {
          return spriteOf(at(place, r0, b0, kU0, kV0), at(place, !r0, !b0, kU1, kV1), fst, linear);
        };
        RasterJob job;
        ASSERT_TRUE(makeJob(*band.backend, reversed(0), job));
        drawJob(job, false);
        reference.backend->drawPrimitive(reversed(1));
        // u from the vertex at each side, v from the vertex at each end.
        const float uLeft = r0 ? kU1 : kU0, uRight = r0 ? kU0 : kU1;
        const float vTop = b0 ? kV1 : kV0, vBottom = b0 ? kV0 : kV1;
        reference.backend->drawPrimitive(
            spriteOf(at(0, false, false, uLeft, vTop), at(0, true, true, uRight, vBottom), fst, linear));
        reference.backend->drawPrimitive(
            spriteOf(at(2, false, false, kU0, kV0), at(2, true, true, kU1, kV1), fst, linear));
        const auto x0 = static_cast<int>(left), y0 = static_cast<int>(top);
        int bandWorst = 0, referenceDiffering = 0, mirrored = 0;
        for (int y = y0; y < y0 + static_cast<int>(kHeight); ++y) {
          for (int x = x0; x < x0 + static_cast<int>(kWidth); ++x) {
            bandWorst = std::max(bandWorst, channelDistance(band.frame32(x, y), reference.frame32(x, y)));
            if (reference.frame32(x + 40, y) != reference.frame32(x + 80, y)) ++referenceDiffering;
            if (band.frame32(x, y) != reference.frame32(x + 40, y)) ++mirrored;
          }
        }
        // The band road weighs bilinear samples in 1/256, the reference in
        // floats.
        EXPECT_LE(bandWorst, linear ? 1 : 0);
        EXPECT_EQ(referenceDiffering, 0);
        // The two roads do differ on a reversed sprite.
        EXPECT_GT(mirrored, static_cast<int>(kWidth * kHeight) / 2);
      }
    }
  }
}

}  // namespace
