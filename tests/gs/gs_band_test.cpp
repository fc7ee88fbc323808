// Band rasterisation: the eight-lane road against the one-pixel road on
// random primitives, coverage and the per-pixel value rules. The band road
// against the reference rasteriser is in gs_band_reference_test.cpp, whose
// program draws every primitive by reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "tests/gs/scene_memory.h"
#include "tests/support/raster_scenes.h"

namespace {

using namespace raster_scenes;

// Both memories start from the same noise and receive the same primitives, one through each road.
// All of local memory is compared after each draw, so a failure names the first primitive that
// parts them and stray writes outside the shape are caught too.
TEST(BandRoads, EightLanesGiveTheOnePixelRoadsMemory) {
  const std::vector<std::uint8_t> noise = noiseMemory(11);
  Memory eight(noise), one(noise);
  std::mt19937 rng(5);
  for (Memory* m : {&eight, &one}) {
    // Seeded anew for each back end so that both get the same 512 CLUT entries; one shared
    // generator would give them different palettes.
    std::mt19937 clutRng(9);
    for (int i = 0; i < 512; ++i) m->backend->clutEntries()[i] = static_cast<std::uint16_t>(clutRng());
  }
  // Random texels unrelated to local memory: a road that ignored the decoded copy and sampled
  // memory instead would draw something else.
  std::vector<std::uint32_t> decoded(256 * 256);
  for (std::uint32_t& t : decoded) t = static_cast<std::uint32_t>(rng());
  RandomPrimitives random(3);
  int drawn = 0;
  std::uint32_t keysSeen = 0;
  for (int i = 0; i < 4000; ++i) {
    const GsPrimitive p = random.next();
    RasterJob a, b;
    const bool setUp = makeJob(*eight.backend, p, a);
    // The roads must also agree on which primitives can be set up. Refused and empty jobs are
    // skipped and do not count towards drawn.
    ASSERT_EQ(setUp, makeJob(*one.backend, p, b));
    if (!setUp || a.empty()) continue;
    if (a.tme && random.coin(25)) {
      for (RasterJob* j : {&a, &b}) {
        j->decodedCopy = decoded.data();
        j->decodedStride = static_cast<std::uint32_t>(j->texWidth);
      }
    }
    drawJob(a, false);
    drawJob(b, true);
    // Collects every class bit met. The check at the end ORs in bit 24, so it passes with or
    // without that bit but still needs bits 0 to 23 and bit 31.
    keysSeen |= gsClassKey(a);
    ++drawn;
    const long at = firstDifference(eight.vram, one.vram);
    ASSERT_EQ(at, -1) << "primitive " << i << " class " << gsClassText(gsClassKey(a));
  }
  EXPECT_GT(drawn, 2000);
  // Every class-key bit but the self-sampling one (which both roads draw one
  // pixel at a time) was met.
  EXPECT_EQ(keysSeen | (1u << 24), 0x81FFFFFFu);
  // Two roads that both wrote nothing would agree as well, so the memory must have moved away from
  // the noise.
  EXPECT_NE(firstDifference(eight.vram, noise), -1);
}

TEST(BandRoads, EightLanesGiveTheOnePixelRoadsMemoryOnWideDrawsWhoseDepthMeetsTheFrame) {
  // Wide sprites and triangles from 8-aligned columns (whole groups, which
  // the eight-lane road stores pairwise) on a 32-bit frame and depth, the
  // depth buffer on the frame's own pages, on the next page or apart.
  const std::vector<std::uint8_t> noise = noiseMemory(12);
  // With depth on the frame's own pages a depth store can overwrite colour and the reverse, so the
  // order of stores within a group shows in the result. The one-pixel road gives the order to
  // match.
  const std::uint32_t depthPages[] = {0, 1, kDepthPage};
  for (const std::uint32_t depthPage : depthPages) {
    Memory eight(noise), one(noise);
    std::mt19937 rng(depthPage + 1);
    for (int i = 0; i < 300; ++i) {
      const bool sprite = i % 2 == 0;
      GsPrimitive p = basePrimitive(sprite ? 6 : 4);
      p.context.zbuf.zbp = depthPage;
      p.context.zbuf.zmsk = rng() % 4 == 0 ? 1 : 0;
      // The two bits at 17 are the depth test, so all four of its modes come up.
      p.context.test = std::uint64_t{rng() % 4} << 17;
      p.prim.iip = rng() % 2;
      // The left edge is at most 8 * 69 = 552 and the width at most 48, so shapes end by column
      // 600; rows end by 399 + 40 = 439.
      const float x = static_cast<float>(8 * (rng() % 70)), y = static_cast<float>(rng() % 400);
      const float w = static_cast<float>(8 * (1 + rng() % 6)), h = static_cast<float>(1 + rng() % 40);
      // A sprite uses the first two as opposite corners. The third makes a right triangle whose
      // upright edge lies on the aligned column x, so its rows start on a group boundary as well.
      const float corners[3][2] = {{x, y}, {x + w, y + h}, {x, y + h}};
      for (int k = 0; k < 3; ++k) {
        GsVertex& v = p.vertices[k];
        v.x = corners[k][0];
        v.y = corners[k][1];
        v.z = static_cast<double>(static_cast<std::uint32_t>(rng()));
        v.r = static_cast<std::uint8_t>(rng());
        v.g = static_cast<std::uint8_t>(rng());
        v.b = static_cast<std::uint8_t>(rng());
        v.a = static_cast<std::uint8_t>(rng());
      }
      RasterJob a, b;
      ASSERT_TRUE(makeJob(*eight.backend, p, a));
      ASSERT_TRUE(makeJob(*one.backend, p, b));
      drawJob(a, false);
      drawJob(b, true);
      ASSERT_EQ(firstDifference(eight.vram, one.vram), -1) << "depth page " << depthPage << " primitive " << i;
    }
    EXPECT_NE(firstDifference(eight.vram, noise), -1);
  }
}

TEST(BandRoads, PlainTrianglesAndSpritesInBandsGiveTheOnePixelRoadsMemory) {
  // The class whose eight-lane groups inside a block of eight columns go to
  // the one-line stage: 32-bit frame and depth, no fog, tests or frame mask;
  // untextured triangles, sprites with and without a PSMCT32 texture. Spans
  // of 1 to 7 pixels and wide ones, Z near 2^24, near and past 2^32 and
  // below 0, drawn in bands of 1 to 16 rows from any row; the depth buffer on
  // the frame's own pages, on the next page or apart.
  const std::vector<std::uint8_t> noise = noiseMemory(13);
  const std::uint32_t depthPages[] = {0, 1, kDepthPage};
  for (const std::uint32_t depthPage : depthPages) {
    Memory eight(noise), one(noise);
    std::mt19937 rng(depthPage + 7);
    // A number from 0 to n - 1; n must not be 0.
    const auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    // Depths where conversions are likeliest to part. Case 1 runs from 16773216 to about 16779881,
    // across 2^24, above which a float no longer holds every integer. Case 2 reaches down to about
    // -428, and cases 0 and 3 lie on either side of the 32-bit maximum.
    const auto depth = [&]() -> double {
      switch (below(5)) {
        case 0: return 4294967295.0 - below(4000) + below(1000) / 250.0;
        case 1: return 16777215.0 - below(4000) + below(8000) / 3.0;
        case 2: return -static_cast<double>(below(3000)) / 7.0;
        case 3: return 4294967295.0 + below(5000);
        default: return static_cast<double>(static_cast<std::uint32_t>(rng())) + below(16) / 16.0;
      }
    };
    int drawn = 0;
    for (int i = 0; i < 600; ++i) {
      const bool sprite = below(3) == 0;
      GsPrimitive p = basePrimitive(sprite ? 6 : 4);
      if (sprite && below(2) == 0) {
        texture(p, GsPsm::CT32, 6, 6, below(2) == 0);
        p.linearFilter = static_cast<std::uint8_t>(below(2));
        p.context.tex0.tfx = static_cast<std::uint8_t>(below(4));
        p.context.tex0.tcc = static_cast<std::uint8_t>(below(2));
      }
      p.context.zbuf.zbp = depthPage;
      p.context.zbuf.zmsk = below(4) == 0 ? 1 : 0;
      p.context.test = std::uint64_t{below(4)} << 17;
      // The low byte holds the four two-bit blend selectors and bits 32 to 39 the fixed alpha, so
      // every blend equation can occur.
      p.context.alpha = below(256) | std::uint64_t{below(256)} << 32;
      p.context.fba = below(4) == 0 ? 1 : 0;
      p.prim.iip = below(3) != 0 ? 1 : 0;
      p.prim.abe = below(2);
      p.pabe = below(5) == 0 ? 1 : 0;
      const bool small = below(2) == 0;
      // Vertices fall from reach / 2 before the centre to almost 1.5 * reach after it: -3.5 to
      // 10.4375 pixels for small shapes, -45 to almost 135 for large ones.
      const float reach = small ? 7.0f : 90.0f;
      const float cx = static_cast<float>(8 + below(620)), cy = static_cast<float>(8 + below(430));
      for (GsVertex& v : p.vertices) {
        // Positions lie on the sixteenth-pixel grid, and the clamp keeps every vertex within
        // columns 0 to 639 and rows 0 to 447.
        v.x = std::clamp(cx + static_cast<float>(below(static_cast<std::uint32_t>(32 * reach))) / 16.0f - reach / 2, 0.0f, 639.0f);
        v.y = std::clamp(cy + static_cast<float>(below(static_cast<std::uint32_t>(32 * reach))) / 16.0f - reach / 2, 0.0f, 447.0f);
        v.z = depth();
        v.r = static_cast<std::uint8_t>(rng());
        v.g = static_cast<std::uint8_t>(rng());
        v.b = static_cast<std::uint8_t>(rng());
        v.a = static_cast<std::uint8_t>(rng());
        // Up to three widths of the 64-texel texture in sixteenths of a texel, so coordinates run
        // past its edge and must wrap. S and T below reach 999 / 300 = 3.33 for the same reason.
        v.u = static_cast<std::uint16_t>(below(64 * 16 * 3));
        v.v = static_cast<std::uint16_t>(below(64 * 16 * 3));
        v.s = static_cast<float>(below(1000)) / 300.0f;
        v.t = static_cast<float>(below(1000)) / 300.0f;
      }
      RasterJob a, b;
      ASSERT_TRUE(makeJob(*eight.backend, p, a));
      ASSERT_TRUE(makeJob(*one.backend, p, b));
      // Small random triangles may cover no pixel centre; such jobs have no rows to draw.
      if (a.empty()) continue;
      ASSERT_FALSE(a.textureOverlapsTarget);
      ++drawn;
      for (std::int32_t y = a.y0; y <= a.y1;) {
        // Both ends of a band are included and the next starts at end + 1, so each row is drawn
        // exactly once. With rows 10 to 40 and a draw of 15, the first band is 10 to 25 and the
        // next starts at 26.
        const std::int32_t end = std::min<std::int32_t>(a.y1, y + static_cast<std::int32_t>(below(16)));
        a.drawRows(y, end, nullptr);
        y = end + 1;
      }
      // The one-pixel road draws the job whole, so a result that depended on where bands are cut
      // would also show as a difference.
      drawJob(b, true);
      ASSERT_EQ(firstDifference(eight.vram, one.vram), -1) << "depth page " << depthPage << " primitive " << i;
    }
    EXPECT_GT(drawn, 500);
    EXPECT_NE(firstDifference(eight.vram, noise), -1);
  }
}

TEST(BandRoads, TheBilinearSpriteLoopGivesTheGeneralRoadsMemory) {
  // Sprites of the loop's set (blended, GEQUAL or GREATER without depth
  // writes, modulated bilinear PSMCT32 from local memory on a PSMCT32 frame):
  // the one-pixel road takes the loop, the eight-lane road the general steps.
  const std::vector<std::uint8_t> noise = noiseMemory(12);
  Memory eight(noise), one(noise);
  RandomPrimitives random(8);
  for (int i = 0; i < 300; ++i) {
    GsPrimitive p = basePrimitive(6);
    texture(p, GsPsm::CT32, static_cast<std::uint8_t>(5 + random.bits(2)), static_cast<std::uint8_t>(5 + random.bits(2)),
            random.coin());
    p.linearFilter = 1;
    p.prim.abe = 1;
    p.context.alpha = random.bits(8) | std::uint64_t{random.bits(8)} << 32;
    // Gives 2 or 3 in the depth test field, GEQUAL or GREATER.
    p.context.test = std::uint64_t{2 + random.bits(1)} << 17;
    p.context.zbuf.zmsk = 1;
    p.context.tex0.tcc = static_cast<std::uint8_t>(random.bits(1));
    p.context.clamp = random.bits(2) | std::uint64_t{random.bits(2)} << 2;
    // Wrap mode 3 is kept out of this test by turning it into 0, separately for each axis: 0b1101
    // has mode 3 in V only and becomes 0b0001.
    if ((p.context.clamp & 3) == 3) p.context.clamp &= ~std::uint64_t{3};
    if (((p.context.clamp >> 2) & 3) == 3) p.context.clamp &= ~std::uint64_t{12};
    // Only the vertices of a random primitive are borrowed, for varied positions and coordinates;
    // the state set above stays.
    const GsPrimitive shape = random.next();
    p.vertices[0] = shape.vertices[0];
    p.vertices[1] = shape.vertices[1];
    p.vertices[1].z = static_cast<double>(random.bits(31));
    RasterJob a, b;
    ASSERT_TRUE(makeJob(*eight.backend, p, a));
    ASSERT_TRUE(makeJob(*one.backend, p, b));
    drawJob(a, false);
    drawJob(b, true);
    ASSERT_EQ(firstDifference(eight.vram, one.vram), -1) << "sprite " << i;
  }
  EXPECT_NE(firstDifference(eight.vram, noise), -1);
}

// Additive drawing: every covering adds its colour (1 in R) to the frame.
GsPrimitive counting(std::uint8_t type) {
  // On zeroed memory the red byte of a pixel then tells how often it was covered: 0 for a gap, 2
  // for a pixel drawn twice. Depth writes are off so that only colour reaches memory.
  GsPrimitive p = basePrimitive(type);
  p.prim.abe = 1;
  p.context.alpha = 0 | (2u << 2) | (2u << 4) | (1u << 6) | (std::uint64_t{128} << 32);  // Cs * 128 >> 7 + Cd
  p.context.zbuf.zmsk = 1;
  for (GsVertex& v : p.vertices) v.r = 1;
  return p;
}

std::vector<std::uint8_t> zeros() { return std::vector<std::uint8_t>(kGsLocalMemorySize, 0); }

TEST(BandCoverage, RandomMeshOnTheSixteenthGridCoversEachPixelCentreOnce) {
  for (bool onePixel : {false, true}) {
    Memory m(zeros());
    constexpr int kCells = 8, kCell = 8;  // 64 x 64 pixels
    std::mt19937 rng(onePixel ? 2 : 1);
    // Corners of the mesh, indexed by row and then column. Inner ones move by -24 to 24
    // sixteenths, at most 1.5 pixels, too little for an 8-pixel cell to fold over. The border
    // stays put, so the outline is exactly the 64 x 64 square.
    float gx[kCells + 1][kCells + 1], gy[kCells + 1][kCells + 1];
    for (int j = 0; j <= kCells; ++j) {
      for (int i = 0; i <= kCells; ++i) {
        const bool inner = i > 0 && i < kCells && j > 0 && j < kCells;
        gx[j][i] = static_cast<float>(i * kCell) + (inner ? static_cast<float>(static_cast<int>(rng() % 49) - 24) / 16.0f : 0);
        gy[j][i] = static_cast<float>(j * kCell) + (inner ? static_cast<float>(static_cast<int>(rng() % 49) - 24) / 16.0f : 0);
      }
    }
    // Takes three corners as column and row pairs and shifts them by 16 pixels, which leaves room
    // to see pixels drawn outside the mesh.
    auto triangle = [&](int a0, int a1, int b0, int b1, int c0, int c1) {
      GsPrimitive p = counting(4);
      const int xs[3] = {a0, b0, c0}, ys[3] = {a1, b1, c1};
      for (int k = 0; k < 3; ++k) {
        p.vertices[k].x = gx[ys[k]][xs[k]] + 16;
        p.vertices[k].y = gy[ys[k]][xs[k]] + 16;
      }
      RasterJob job;
      ASSERT_TRUE(makeJob(*m.backend, p, job));
      drawJob(job, onePixel);
    };
    for (int j = 0; j < kCells; ++j) {
      for (int i = 0; i < kCells; ++i) {
        // Each cell is split along a random diagonal, so shared edges come in both slants.
        if (rng() & 1) {
          triangle(i, j, i + 1, j, i + 1, j + 1);
          triangle(i, j, i + 1, j + 1, i, j + 1);
        } else {
          triangle(i, j, i + 1, j, i, j + 1);
          triangle(i + 1, j, i + 1, j + 1, i, j + 1);
        }
      }
    }
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        // The shifted mesh covers 16 to 79 on both axes; everything else up to 99 must remain 0.
        const bool inside = x >= 16 && x < 80 && y >= 16 && y < 80;
        ASSERT_EQ(m.frame32(x, y) & 0xFF, inside ? 1u : 0u) << x << "," << y << (onePixel ? " one-pixel" : "");
      }
    }
  }
}

// Pixel centres lie at y + 0.5, so both edges run exactly through a row of them. Drawing such a
// row for the top edge only lets two triangles that share the edge cover it once.
TEST(BandCoverage, AHorizontalEdgeThroughPixelCentresDrawsItsRowOnlyAsATopEdge) {
  Memory m(zeros());
  // Top edge at y = 10.5 (row 10's centres), bottom edge at y = 20.5.
  GsPrimitive top = counting(4), bottom = counting(4);
  const float tv[3][2] = {{10, 10.5f}, {30, 10.5f}, {20, 18}};
  const float bv[3][2] = {{40, 20.5f}, {60, 20.5f}, {50, 12}};
  for (int k = 0; k < 3; ++k) {
    top.vertices[k].x = tv[k][0];
    top.vertices[k].y = tv[k][1];
    bottom.vertices[k].x = bv[k][0];
    bottom.vertices[k].y = bv[k][1];
  }
  for (bool onePixel : {false, true}) {
    // Counts add up, so the second road needs zeroed memory again.
    std::fill(m.vram.begin(), m.vram.end(), 0);
    for (const GsPrimitive* p : {&top, &bottom}) {
      RasterJob job;
      ASSERT_TRUE(makeJob(*m.backend, *p, job));
      drawJob(job, onePixel);
    }
    EXPECT_EQ(m.frame32(20, 10) & 0xFF, 1u);
    EXPECT_EQ(m.frame32(20, 9) & 0xFF, 0u);
    EXPECT_EQ(m.frame32(50, 20) & 0xFF, 0u);
    EXPECT_EQ(m.frame32(50, 19) & 0xFF, 1u);
  }
}

TEST(BandCoverage, SpansAreGroupsOfEightFromTheirFirstPixel) {
  Memory m(zeros());
  struct Case {
    float x0, x1;
    std::uint64_t pixels, groups;
  };
  // The right edge is exclusive: 3 to 16 covers pixels 3 to 15, 13 in all, in groups 3 to 10 and
  // 11 to 15. A partly filled last group still counts, so 17 pixels take 3.
  const Case cases[] = {{3, 16, 13, 2}, {3, 4, 1, 1}, {0, 8, 8, 1}, {0, 17, 17, 3}};
  for (const Case& c : cases) {
    GsPrimitive p = counting(6);
    p.vertices[0].x = c.x0;
    p.vertices[0].y = 4;
    p.vertices[1].x = c.x1;
    p.vertices[1].y = 5;
    RasterJob job;
    ASSERT_TRUE(makeJob(*m.backend, p, job));
    GsBandCounters counters;
    drawJob(job, false, &counters);
    EXPECT_EQ(counters.pixels, c.pixels) << c.x0 << ".." << c.x1;
    EXPECT_EQ(counters.rows, 1u);
    EXPECT_EQ(counters.groups, c.groups) << c.x0 << ".." << c.x1;
  }
  // A triangle row of 13 pixels counts the same.
  GsPrimitive t = counting(4);
  // At the centre of row 40, y = 40.5, the slanted edge is halfway from 126 to 100, at x = 113,
  // which leaves pixels 100 to 112.
  const float v[3][2] = {{100, 40}, {126, 40}, {100, 41}};
  for (int k = 0; k < 3; ++k) {
    t.vertices[k].x = v[k][0];
    t.vertices[k].y = v[k][1];
  }
  RasterJob job;
  ASSERT_TRUE(makeJob(*m.backend, t, job));
  GsBandCounters counters;
  drawJob(job, false, &counters);
  EXPECT_EQ(counters.pixels, 13u);
  EXPECT_EQ(counters.groups, 2u);
}

TEST(BandLines, BresenhamStepsWithBothEndsAndLengthZeroOnce) {
  struct Case {
    int x0, y0, x1, y1;
    std::vector<std::pair<int, int>> pixels;
  };
  // The first and third cases are the same line drawn from opposite ends and must light the same
  // pixels.
  const Case cases[] = {
      {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {5, 5, 5, 5, {{5, 5}}},
      {3, 1, 0, 0, {{3, 1}, {2, 1}, {1, 0}, {0, 0}}},
      {2, 0, 2, 3, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    Memory m(zeros());
    GsPrimitive p = counting(1);
    p.vertices[0].x = static_cast<float>(c.x0);
    p.vertices[0].y = static_cast<float>(c.y0);
    p.vertices[1].x = static_cast<float>(c.x1);
    p.vertices[1].y = static_cast<float>(c.y1);
    RasterJob job;
    ASSERT_TRUE(makeJob(*m.backend, p, job));
    GsBandCounters counters;
    drawJob(job, false, &counters);
    EXPECT_EQ(counters.pixels, c.pixels.size());
    int total = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) total += static_cast<int>(m.frame32(x, y) & 0xFF);
    // The sum over the 8 x 8 corner equals the number of listed pixels, and each of those must
    // hold 1, so an extra or doubled pixel there fails.
    EXPECT_EQ(total, static_cast<int>(c.pixels.size())) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
    for (auto [x, y] : c.pixels) EXPECT_EQ(m.frame32(x, y) & 0xFF, 1u) << x << "," << y;
  }
  // Bands draw only their own rows of a line.
  Memory m(zeros());
  GsPrimitive p = counting(1);
  p.vertices[0] = {};
  p.vertices[1].x = 6;
  p.vertices[1].y = 6;
  // Needed for vertex 0 in particular, since assigning {} above also wiped the red that counting()
  // gave it.
  for (GsVertex& v : p.vertices) v.r = 1;
  RasterJob job;
  ASSERT_TRUE(makeJob(*m.backend, p, job));
  // Both rows are included, so of the diagonal from (0, 0) to (6, 6) only (2, 2) and (3, 3)
  // appear.
  job.drawRows(2, 3, nullptr);
  for (int k = 0; k <= 6; ++k) EXPECT_EQ(m.frame32(k, k) & 0xFF, (k == 2 || k == 3) ? 1u : 0u) << k;
}

TEST(BandValues, DepthFromThePlaneIsClampedBothWays) {
  struct Case {
    double z;
    std::uint32_t stored;
  };
  // In-range depths round to the nearest integer, so 1000.2 stores 1000 and 1000.5 stores 1001.
  const Case cases[] = {{-3.2, 0}, {1e12, 0xFFFFFFFFu}, {1000.2, 1000}, {1000.5, 1001}};
  for (const Case& c : cases) {
    for (bool onePixel : {false, true}) {
      // Filled with 0x55 so that a stored depth of 0 can be told from a pixel that was never
      // written.
      Memory m(std::vector<std::uint8_t>(kGsLocalMemorySize, 0x55));
      GsPrimitive p = basePrimitive(4);
      const float v[3][2] = {{0, 0}, {16, 0}, {0, 16}};
      for (int k = 0; k < 3; ++k) {
        p.vertices[k].x = v[k][0];
        p.vertices[k].y = v[k][1];
        p.vertices[k].z = c.z;
      }
      RasterJob job;
      ASSERT_TRUE(makeJob(*m.backend, p, job));
      drawJob(job, onePixel);
      EXPECT_EQ(m.depth32(2, 2), c.stored) << c.z;
    }
  }
}

TEST(BandValues, FstCoordinatesWrapAt65536RawUnits) {
  // A 512-wide CT32 texture whose texel at column c holds c; CLAMP, DECAL.
  Memory m(zeros());
  // Only row 0 is needed, as the texture is 2^9 by 2^0 texels. The 1 in alpha marks a pixel as
  // sampled even where the column is 0.
  for (std::uint32_t u = 0; u < 512; ++u)
    m.backend->writePixelRaw(GsPsm::CT32, kTextureBlock, 8, u, 0, 0x01000000u | u);
  GsPrimitive p = basePrimitive(4);
  texture(p, GsPsm::CT32, 9, 0, true);
  p.context.tex0.tbw = 8;
  p.context.tex0.tfx = 1;
  p.context.tex0.tcc = 1;
  // With CLAMP on both axes an unwrapped 70000 / 16 = 4375 would stop at column 511. Wrapping
  // first gives 70000 - 65536 = 4464 and column 279, so the two cannot be confused.
  p.context.clamp = 1 | (1u << 2);
  const float v[3][2] = {{0, 0}, {8, 0}, {0, 8}};
  for (int k = 0; k < 3; ++k) {
    p.vertices[k].x = v[k][0];
    p.vertices[k].y = v[k][1];
  }
  for (bool onePixel : {false, true}) {
    RasterJob job;
    ASSERT_TRUE(makeJob(*m.backend, p, job));
    // Set in the finished job because a vertex's 16-bit U cannot hold 70000. The zero steps give
    // every pixel the same coordinate.
    job.planeU = {70000.0f, 0.0f, 0.0f};
    job.planeV = {0.0f, 0.0f, 0.0f};
    drawJob(job, onePixel);
    EXPECT_EQ(m.frame32(1, 1), 0x01000000u | ((70000u - 65536u) / 16u));
  }
}

}  // namespace
