/*
 * Checks what setting up a raster job derives from a primitive and its registers: covered pixels,
 * edge values, attribute planes, texel rectangles, decoded fields and memory arrangements. Most
 * tests start from the fixture's plain primitive, change a few registers, call one of the setup
 * functions and read the job's fields; no pixel is drawn. The back end remembers things between
 * setups, such as the displayed frame, the CLUT colour cache and the last decoded state, so the
 * order of setups within a test matters. The last test runs two back ends side by side to show
 * that this memory never changes a result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "tests/support/subprocess.h"

namespace {

// Owns the local memory and the back end that works on it, and builds the primitives the tests
// start from. Each test gets a new pair, so nothing a back end remembers passes from one test to
// another.
class RasterJobTest : public ::testing::Test {
 protected:
  void SetUp() override { backend->attachMemory(vram.data(), kGsLocalMemorySize); }

  // A primitive on a 640-wide CT32 frame with a Z32 buffer, scissor 0..639 x
  // 0..447, depth test ALWAYS.
  static GsPrimitive primitive(std::uint8_t type) {
    GsPrimitive p;
    p.prim.type = type;
    // Types 0 to 2 and sprites (6) get two vertices, the others three.
    p.vertexCount = type == 6 || type <= 2 ? 2 : 3;
    p.context.frame = {0, 10, GsPsm::CT32, 0};
    // The 640 by 448 frame takes 10 by 14 pages, 0 to 139, so a depth buffer at page 200 does not
    // overlap it.
    p.context.zbuf = {200, GsPsm::Z32, 0};
    p.context.scissor = {0, 639, 0, 447};
    p.context.test = 1u << 17;
    // A Q of 1 leaves S and T unchanged by the perspective division.
    for (GsVertex& v : p.vertices) v.q = 1.0f;
    return p;
  }
  // Sizes are given as powers of two: tw 6 means 64 texels. With fst the coordinates come from the
  // vertices' u and v, otherwise from s, t and q.
  static void textured(GsPrimitive& p, std::uint8_t psm, std::uint8_t tw, std::uint8_t th, bool fst) {
    p.prim.tme = 1;
    p.prim.fst = fst ? 1 : 0;
    p.context.tex0.psm = psm;
    p.context.tex0.tbp0 = 0x2000;
    p.context.tex0.tbw = 4;
    p.context.tex0.tw = tw;
    p.context.tex0.th = th;
    // The primitive carries the size in texels beside the register's exponents, and the two must
    // agree.
    p.texWidth = static_cast<std::uint16_t>(1u << tw);
    p.texHeight = static_cast<std::uint16_t>(1u << th);
  }
  // Sets only the first two vertices, which also serves for the two ends of a line.
  static void sprite(GsPrimitive& p, float x0, float y0, float x1, float y1) {
    p.vertices[0].x = x0;
    p.vertices[0].y = y0;
    p.vertices[1].x = x1;
    p.vertices[1].y = y1;
  }

  // Declared before the back end, so it is destroyed after it and the attached pointer stays valid
  // for the back end's whole life.
  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST(TexCoordConversion, TruncatesInRangeAndGivesTheIndefiniteValueOtherwise) {
  const std::int32_t indefinite = std::numeric_limits<std::int32_t>::min();
  struct Case {
    float in;
    std::int32_t trunc, floor;
  };
  // 2147483520 is the largest float below 2^31; the next one up is 2^31 itself and no longer fits.
  // -0.5 separates the two conversions: truncation gives 0, floor gives -1.
  const Case cases[] = {
      {2.75f, 2, 2},
      {-0.5f, 0, -1},
      {-2.0f, -2, -2},
      {2147483520.0f, 2147483520, 2147483520},
      {2147483648.0f, indefinite, indefinite},
      {-2147483648.0f, indefinite, indefinite},
      {std::numeric_limits<float>::infinity(), indefinite, indefinite},
      {-std::numeric_limits<float>::infinity(), indefinite, indefinite},
      {std::numeric_limits<float>::quiet_NaN(), indefinite, indefinite},
      {1e30f, indefinite, indefinite},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gsTruncToInt(c.in), c.trunc) << c.in;
    EXPECT_EQ(gsFloorToInt(c.in), c.floor) << c.in;
  }
  // -2^31 itself is in range for the instruction; it gives the same bits.
  EXPECT_EQ(gsTruncToInt(-2147483648.0), indefinite);
  // These go through double, which can hold fractions next to the limits: 2147483647.75 still
  // truncates into range.
  EXPECT_EQ(gsTruncToInt(-2147483647.0), -2147483647);
  EXPECT_EQ(gsTruncToInt(-2147483648.5), indefinite);
  EXPECT_EQ(gsTruncToInt(2147483647.75), 2147483647);
  EXPECT_EQ(gsTruncToInt(-0.75), 0);
  EXPECT_EQ(gsTruncToInt(std::numeric_limits<double>::quiet_NaN()), indefinite);
  // Float bit patterns across the whole range, both signs, against the
  // definitions: floor (and trunc) when it fits, else the indefinite value.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4099) {
    float x;
    // The loop counter has 64 bits so that it can pass 0xFFFFFFFF and end the loop; the step of
    // 4099 gives about a million patterns.
    const std::uint32_t b = static_cast<std::uint32_t>(bits);
    std::memcpy(&x, &b, sizeof x);
    // NaN fails both comparisons, so it counts as not fitting without a test of its own.
    auto fits = [](double d) { return d >= -2147483648.0 && d < 2147483648.0; };
    // Every float is exact as a double, so the reference result has no rounding error.
    const double f = std::floor(static_cast<double>(x)), t = std::trunc(static_cast<double>(x));
    // The cast is reached only when the value fits, since converting an out-of-range double to an
    // integer is undefined.
    ASSERT_EQ(gsFloorToInt(x), fits(f) ? static_cast<std::int32_t>(f) : indefinite) << x;
    ASSERT_EQ(gsTruncToInt(x), fits(t) ? static_cast<std::int32_t>(t) : indefinite) << x;
  }
  // The weight beside an out-of-range coordinate is 0.
  const float weird[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f,
                         -1e30f};
  // Subtracting the indefinite integer from such a coordinate would give a NaN or a huge weight,
  // which would spoil the blend of the four texels.
  for (float f : weird) EXPECT_EQ(gsBilinearFraction(f, gsFloorToInt(f)), 0.0f) << f;
  EXPECT_FLOAT_EQ(gsBilinearFraction(2.25f, 2), 0.25f);
}

// A new job holds the declared defaults from its first byte to its last,
// whatever the memory held before.
TEST(RasterJobDefaults, EveryFieldStartsAtItsDefault) {
  alignas(RasterJob) std::uint8_t storage[sizeof(RasterJob)];
  // The fill makes a forgotten default visible: a field without an initialiser keeps 0x5A bytes.
  std::memset(storage, 0x5A, sizeof storage);
  // There are no parentheses after the type on purpose-sensitive ground: with them, a type without
  // its own constructor could be zeroed first, which would hide a missing default.
  const RasterJob& job = *new (storage) RasterJob;
  EXPECT_EQ(job.textureMemory, nullptr);
  EXPECT_EQ(job.frame.table, nullptr);
  EXPECT_EQ(job.frame.widthInPages, 1u);
  EXPECT_EQ(job.depth.unitsPerPageLog2, 11);
  EXPECT_EQ(job.texture.bitsPerPixel, 32);
  EXPECT_EQ(job.repeatU1, -1);
  EXPECT_EQ(job.repeatV1, -1);
  EXPECT_EQ(job.vertices[2].z, 0.0);
  EXPECT_EQ(job.vertices[2].f, 0);
  EXPECT_TRUE(job.empty());
  // A last column of -1 lies before column 0, so a loop from 0 to it does nothing.
  EXPECT_EQ(job.x1, -1);
  EXPECT_EQ(job.y1, -1);
  EXPECT_EQ(job.edgeC2, 0);
  EXPECT_EQ(job.planeQ.dy, 0.0f);
  EXPECT_EQ(job.sampleSwizzle.pageHeightLog2, 5);
  EXPECT_EQ(job.sampleSwizzle.spansTwoPages, 0);
  EXPECT_EQ(job.sampleScaleY, 0.0f);
  EXPECT_EQ(job.sampleLastColumn, 0);
  EXPECT_EQ(job.sampleLastRow, 0);
}

// A sprite covers from its start rounded up to whole pixels to the one before its end rounded up.
// In sixteenths, 8 to 72 gives (8 + 15) >> 4 = 1 and ((72 + 15) >> 4) - 1 = 4. Corners may come in
// either order.
TEST_F(RasterJobTest, SpriteCoverageIn12Point4) {
  struct Case {
    float x0, y0, x1, y1;
    std::int32_t firstColumn, lastColumn, firstRow, lastRow;
  };
  // Where start and end fall together the range would be empty, and the first column or row is
  // kept instead: a height of zero at 5.5 covers row 6.
  const Case cases[] = {
      {10.0f, 2.0f, 10.0f, 4.0f, 10, 10, 2, 3},  // zero width covers one column
      {1.0f, 5.5f, 3.0f, 5.5f, 1, 2, 6, 6},      // zero height covers one row
      {0.0f, 0.0f, 4.0f, 4.0f, 0, 3, 0, 3},
      {0.5f, 0.5f, 4.5f, 4.5f, 1, 4, 1, 4},      // 12.4 values 8 and 72
      {4.5f, 4.5f, 0.5f, 0.5f, 1, 4, 1, 4},      // the same, corners exchanged
  };
  for (const Case& c : cases) {
    GsPrimitive p = primitive(6);
    sprite(p, c.x0, c.y0, c.x1, c.y1);
    RasterJob job;
    ASSERT_TRUE(RasterJob::setupSprite(*backend, p, job, false));
    EXPECT_EQ(job.x0, c.firstColumn) << c.x0;
    EXPECT_EQ(job.x1, c.lastColumn) << c.x0;
    EXPECT_EQ(job.y0, c.firstRow) << c.y0;
    EXPECT_EQ(job.y1, c.lastRow) << c.y0;
    EXPECT_EQ(job.sprite, 1);
  }
}

// The snap applies only when both base and width of the frame match the displayed buffer. It moves
// the first and the last row together: rows 1 to 10 become 0 to 9, still ten rows, where moving
// the top alone would make eleven.
TEST_F(RasterJobTest, FieldBufferSpriteSnapsToTheTopRowAndKeepsItsHeight) {
  GsPrimitive p = primitive(6);
  sprite(p, 0.0f, 0.5f, 8.0f, 10.5f);
  RasterJob plain;
  ASSERT_TRUE(RasterJob::setupSprite(*backend, p, plain, false));
  EXPECT_EQ(plain.y0, 1);
  EXPECT_EQ(plain.y1, 10);

  // The displayed field buffer is FBP 0, FBW 10: the frame of this sprite.
  backend->setDisplayedFrame(0, 10);
  RasterJob snapped;
  ASSERT_TRUE(RasterJob::setupSprite(*backend, p, snapped, false));
  EXPECT_EQ(snapped.y0, 0);
  EXPECT_EQ(snapped.y1, 9);
  // Another width is another buffer.
  backend->setDisplayedFrame(0, 5);
  // The same job is set up again, so this also shows that the earlier snapped rows do not linger.
  ASSERT_TRUE(RasterJob::setupSprite(*backend, p, snapped, false));
  EXPECT_EQ(snapped.y0, 1);
}

TEST_F(RasterJobTest, WholePixelFstSpriteStepsOneTexelAPixel) {
  GsPrimitive p = primitive(6);
  textured(p, GsPsm::CT32, 4, 4, true);
  sprite(p, 0.0f, 0.0f, 16.0f, 16.0f);
  // U and V count in sixteenths of a texel: 256 is 16 texels, across 16 pixels.
  p.vertices[1].u = 256;
  p.vertices[1].v = 256;
  RasterJob job;
  ASSERT_TRUE(RasterJob::setupSprite(*backend, p, job, false));
  ASSERT_EQ(job.x0, 0);
  ASSERT_EQ(job.x1, 15);
  for (std::int32_t x = 0; x < 16; ++x) {
    // Samples at the pixel's centre as a share of the sprite's columns. With uLeft 0 and a step of
    // 1, pixel 5 reads 5.5, which truncates to texel 5.
    const float u = (static_cast<float>(x - job.spriteColumn) + 0.5f) * (job.uRight - job.uLeft) / job.spriteColumns +
                    job.uLeft;
    EXPECT_EQ(static_cast<std::int32_t>(u), x);
  }
  EXPECT_FLOAT_EQ((job.uRight - job.uLeft) / job.spriteColumns, 1.0f);
  // The texel rectangle includes both its ends, so 16 texels run from 0 to 15.
  EXPECT_EQ(job.texelU0, 0);
  EXPECT_EQ(job.texelU1, 15);
  EXPECT_EQ(job.texelV1, 15);
}

// A sprite takes the offset with its fraction, while triangles and lines must come out the same
// for both offsets.
TEST_F(RasterJobTest, FractionalOffsetMovesSpritesOnly) {
  // 0x6C08 is 1728.5 pixels.
  struct Case {
    std::uint16_t ofx;
    std::int32_t spriteFirst, spriteLast;
  };
  // Less 1728 the sprite runs from 10.5 to 14.5 and covers 11 to 14; less 1728.5 it runs from 10
  // to 14 and covers 10 to 13.
  const Case cases[] = {{0x6C00, 11, 14}, {0x6C08, 10, 13}};
  std::int32_t triangleX0[2], triangleX1[2], lineX0[2];
  for (int i = 0; i < 2; ++i) {
    GsPrimitive s = primitive(6);
    s.context.xyoffset.ofx = cases[i].ofx;
    sprite(s, 1738.5f, 0.0f, 1742.5f, 4.0f);
    RasterJob job;
    ASSERT_TRUE(RasterJob::setupSprite(*backend, s, job, false));
    EXPECT_EQ(job.x0, cases[i].spriteFirst) << i;
    EXPECT_EQ(job.x1, cases[i].spriteLast) << i;

    GsPrimitive t = primitive(3);
    t.context.xyoffset.ofx = cases[i].ofx;
    t.vertices[0].x = 1738.5f;
    t.vertices[1].x = 1742.5f;
    t.vertices[2].x = 1738.5f;
    t.vertices[2].y = 4.0f;
    RasterJob tri;
    ASSERT_TRUE(RasterJob::setupTriangle(*backend, t, tri));
    triangleX0[i] = tri.x0;
    triangleX1[i] = tri.x1;

    GsPrimitive l = primitive(1);
    l.context.xyoffset.ofx = cases[i].ofx;
    sprite(l, 1738.5f, 0.0f, 1742.5f, 4.0f);
    RasterJob line;
    ASSERT_TRUE(RasterJob::setupLine(*backend, l, line));
    lineX0[i] = line.lineX0;
  }
  EXPECT_EQ(triangleX0[0], triangleX0[1]);
  EXPECT_EQ(triangleX1[0], triangleX1[1]);
  EXPECT_EQ(triangleX0[0], 10);
  EXPECT_EQ(lineX0[0], lineX0[1]);
  EXPECT_EQ(lineX0[0], 10);
}

// A triangle without area is not an error: setup answers true and the job covers no pixel. The job
// is marked empty only when the area is already zero in floating point.
TEST_F(RasterJobTest, DegenerateTrianglesSucceedAndCoverNothing) {
  struct Case {
    float x[3], y[3];
    bool floatDegenerate;
  };
  // In the second row 0.02 is 0.32 sixteenths and rounds to 0, so the first two vertices fall
  // together in fixed point although the float area is not zero.
  const Case cases[] = {
      {{0, 5, 10}, {0, 5, 10}, true},                   // collinear
      {{0, 0.02f, 10}, {0, 0.02f, 0.01f}, false},       // only in 1/16 pixel
  };
  for (const Case& c : cases) {
    GsPrimitive p = primitive(3);
    for (int i = 0; i < 3; ++i) {
      p.vertices[i].x = c.x[i];
      p.vertices[i].y = c.y[i];
    }
    RasterJob job;
    ASSERT_TRUE(RasterJob::setupTriangle(*backend, p, job));
    EXPECT_EQ(job.empty(), c.floatDegenerate);
    // Here the job need not be empty, so the edges must turn pixels down. With A2, B2 and C2 all 0
    // the third edge value is 0 everywhere, and with its tie flag clear covers() refuses every
    // pixel.
    EXPECT_EQ(job.edgeA0 | job.edgeA1 | job.edgeA2 | job.edgeB0 | job.edgeB1 | job.edgeB2 | job.edgeC2, 0);
    EXPECT_EQ(job.tie0 | job.tie1 | job.tie2, 0);
  }
}

// Whether the pixel centre (x + 0.5, y + 0.5) is inside by the job's fixed
// edges and tie flags.
bool covers(const RasterJob& j, std::int32_t x, std::int32_t y) {
  // Positions are in sixteenths relative to the job's reference point. The centre of pixel 3 is 3
  // * 16 + 8 = 56.
  const std::int64_t X = x * 16 + 8 - j.refXFixed, Y = y * 16 + 8 - j.refYFixed;
  // X and Y have 64 bits, so the products are formed in 64 bits and cannot overflow for
  // coordinates of this size.
  const std::int64_t e[3] = {j.edgeA0 * X + j.edgeB0 * Y + j.edgeC0, j.edgeA1 * X + j.edgeB1 * Y + j.edgeC1,
                             j.edgeA2 * X + j.edgeB2 * Y + j.edgeC2};
  const bool tie[3] = {j.tie0 != 0, j.tie1 != 0, j.tie2 != 0};
  // A value of 0 means the centre lies exactly on the edge, and the tie flag then decides.
  for (int i = 0; i < 3; ++i)
    if (e[i] < 0 || (e[i] == 0 && !tie[i])) return false;
  return true;
}

// Two triangles that share an edge must neither leave a gap nor draw a pixel twice, because a
// pixel blended twice would show as a seam. The pair has opposite windings, so setup must also
// bring the edge signs to one sense.
TEST_F(RasterJobTest, EdgesAndTieFlagsCoverSharedEdgesOnce) {
  // Square 0..8 cut along its diagonal, both windings.
  const float tris[2][3][2] = {{{0, 0}, {8, 0}, {8, 8}}, {{0, 0}, {0, 8}, {8, 8}}};
  RasterJob jobs[2];
  for (int t = 0; t < 2; ++t) {
    GsPrimitive p = primitive(3);
    for (int i = 0; i < 3; ++i) {
      p.vertices[i].x = tris[t][i][0];
      p.vertices[i].y = tris[t][i][1];
    }
    ASSERT_TRUE(RasterJob::setupTriangle(*backend, p, jobs[t]));
    // The three edge values sum to |K| at every point.
    const std::int64_t sumA = jobs[t].edgeA0 + jobs[t].edgeA1 + jobs[t].edgeA2;
    // With the A and B sums both zero, the sum of the three edge values is the same at every
    // point.
    const std::int64_t sumB = jobs[t].edgeB0 + jobs[t].edgeB1 + jobs[t].edgeB2;
    EXPECT_EQ(sumA, 0);
    EXPECT_EQ(sumB, 0);
    // Eight pixels are 128 sixteenths, so |K|, twice the area, is 128 * 128 = 16384. C2 is the
    // third edge's value at the reference point, where it takes the whole sum.
    EXPECT_EQ(jobs[t].edgeC2, 128 * 128);
  }
  // The first triangle's edges: 0 is (8,0)-(8,8), a right edge (A < 0, no
  // tie); 1 is (8,8)-(0,0), the diagonal; 2 is (0,0)-(8,0), a top edge.
  EXPECT_EQ(jobs[0].tie0, 0);
  EXPECT_EQ(jobs[0].tie2, 1);
  EXPECT_NE(jobs[0].tie1, jobs[1].tie1);  // one of the two owns the diagonal
  // The centres with x equal to y, such as (3.5, 3.5), lie exactly on the diagonal, so for those
  // eight pixels the result rests on the tie flags alone.
  for (std::int32_t y = 0; y < 8; ++y)
    for (std::int32_t x = 0; x < 8; ++x)
      EXPECT_EQ(int{covers(jobs[0], x, y)} + int{covers(jobs[1], x, y)}, 1) << x << "," << y;
}

// The rectangle must hold every texel a drawing can read along one axis of 256 texels. It may be
// larger than needed but not smaller.
TEST_F(RasterJobTest, TexelRectangles) {
  struct Case {
    const char* name;
    // 0 is repeat, 1 clamp, 2 region clamp and 3 region repeat. The minimum and maximum matter
    // only to the two region modes.
    std::uint8_t mode;
    std::int32_t minimum, maximum;
    bool linear;
    // The margin widens the range at both ends to make up for rounding in interpolated
    // coordinates: 10.0 less 0.05 floors to 9, not 10.
    float low, high, margin;
    // The wrap pair holds the range before it is wrapped, when that is narrower than the texture;
    // 0 and -1 mean there is none.
    std::int32_t lower, upper, wrapLower, wrapUpper;
  };
  // Linear filtering reads from half a texel lower and one texel further: 10 to 20 gives
  // floor(9.5) = 9 and floor(19.5) + 1 = 20. Region repeat computes (u & 0x0F) | 0x30, hence 0x30
  // to 0x3F. Region clamp with its limits reversed, 40 and 20, still gives an ordered range.
  const Case cases[] = {
      {"region repeat", 3, 0x0F, 0x30, false, 10, 20, 0, 0x30, 0x3F, 0, -1},
      {"far out, repeat", 0, 0, 0, false, -40000, 10, 0, 0, 255, 0, -1},
      {"far out, region clamp", 2, 40, 20, false, 0, 32768, 0, 20, 40, 0, -1},
      {"nearest inside", 1, 0, 0, false, 10.25f, 20.75f, 0, 10, 20, 0, -1},
      {"nearest margin", 1, 0, 0, false, 10.0f, 20.0f, 0.05f, 9, 20, 0, -1},
      {"linear", 1, 0, 0, true, 10.0f, 20.0f, 0, 9, 20, 0, -1},
      {"linear margin", 1, 0, 0, true, 10.5f, 20.5f, 0.05f, 9, 21, 0, -1},
      {"clamp past the edge", 1, 0, 0, true, -3.0f, 300.0f, 0, 0, 255, 0, -1},
      {"repeat wrap range", 0, 0, 0, false, -10.0f, 20.0f, 0, 0, 255, -10, 20},
      {"repeat wider than the texture", 0, 0, 0, false, -10.0f, 300.0f, 0, 0, 255, 0, -1},
      {"region clamp", 2, 30, 50, false, 10.0f, 40.5f, 0, 30, 40, 0, -1},
  };
  for (const Case& c : cases) {
    const GsTexelRange r = texelRangeForAxis(c.low, c.high, 256, c.mode, c.minimum, c.maximum, c.linear, c.margin);
    EXPECT_EQ(r.lower, c.lower) << c.name;
    EXPECT_EQ(r.upper, c.upper) << c.name;
    EXPECT_EQ(r.wrapLower, c.wrapLower) << c.name;
    EXPECT_EQ(r.wrapUpper, c.wrapUpper) << c.name;
  }
  // NaN coordinates read as far outside.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false with everything, so plain minimum and maximum tests could let it through;
  // the whole axis is expected instead.
  const GsTexelRange r = texelRangeForAxis(nan, nan, 256, 1, 0, 0, true, 0.05f);
  EXPECT_EQ(r.lower, 0);
  EXPECT_EQ(r.upper, 255);
}

TEST_F(RasterJobTest, TriangleTexelRectangleFromItsVertices) {
  GsPrimitive p = primitive(3);
  textured(p, GsPsm::CT32, 6, 6, true);
  const float xy[3][2] = {{0, 0}, {16, 0}, {0, 16}};
  // In sixteenths of a texel: U runs from 4 to 20 and V from 8 to 30.
  const std::uint16_t uv[3][2] = {{16 * 4, 16 * 8}, {16 * 20, 16 * 8}, {16 * 4, 16 * 30}};
  for (int i = 0; i < 3; ++i) {
    p.vertices[i].x = xy[i][0];
    p.vertices[i].y = xy[i][1];
    p.vertices[i].u = uv[i][0];
    p.vertices[i].v = uv[i][1];
  }
  RasterJob job;
  ASSERT_TRUE(RasterJob::setupTriangle(*backend, p, job));
  // Margin 30 x 0.00001 + 0.05; nearest: floor(4 - m) .. trunc(20 + m).
  EXPECT_EQ(job.texelU0, 3);
  EXPECT_EQ(job.texelU1, 20);
  EXPECT_EQ(job.texelV0, 7);
  EXPECT_EQ(job.texelV1, 30);
  // Planes: U at the reference vertex and one texel per pixel across.
  EXPECT_FLOAT_EQ(job.planeU.value, 64.0f);
  EXPECT_FLOAT_EQ(job.planeU.dx, 16.0f);
  // V rises from 128 to 480 sixteenths over 16 rows, which is 22 a row.
  EXPECT_FLOAT_EQ(job.planeV.dy, 22.0f);
}

// Each colour and fog plane, read at the three vertices, gives that vertex's
// own value (a right triangle of legs 8 and 4 keeps the arithmetic exact);
// planes the drawing does not read (colour when flat, fog when off) stay 0.
TEST_F(RasterJobTest, AttributePlanesGiveEachVertexItsOwnValues) {
  GsPrimitive p = primitive(3);
  const float xy[3][2] = {{10, 20}, {18, 20}, {10, 24}};
  // The columns are r, g, b, a and fog. The values rise and fall along both legs and include 0 and
  // 255.
  const std::uint8_t rgbaf[3][5] = {{200, 10, 99, 128, 255}, {0, 250, 33, 7, 0}, {64, 128, 160, 255, 17}};
  for (int i = 0; i < 3; ++i) {
    GsVertex& v = p.vertices[i];
    v.x = xy[i][0];
    v.y = xy[i][1];
    v.r = rgbaf[i][0];
    v.g = rgbaf[i][1];
    v.b = rgbaf[i][2];
    v.a = rgbaf[i][3];
    v.f = rgbaf[i][4];
  }
  for (int gouraud = 0; gouraud < 2; ++gouraud) {
    for (int fog = 0; fog < 2; ++fog) {
      SCOPED_TRACE(testing::Message() << "gouraud " << gouraud << " fog " << fog);
      p.prim.iip = static_cast<std::uint8_t>(gouraud);
      p.prim.fge = static_cast<std::uint8_t>(fog);
      RasterJob job;
      ASSERT_TRUE(RasterJob::setupTriangle(*backend, p, job));
      // The order follows the columns of rgbaf, so one index picks both the plane and the expected
      // value.
      const RasterJob::Plane* planes[5] = {&job.planeR, &job.planeG, &job.planeB, &job.planeA, &job.planeFog};
      for (int channel = 0; channel < 5; ++channel) {
        const RasterJob::Plane& plane = *planes[channel];
        // The first four planes depend on Gouraud shading and the fifth on fog, each without
        // regard to the other.
        const bool set = channel < 4 ? gouraud != 0 : fog != 0;
        for (int i = 0; i < 3; ++i) {
          // A plane holds its value at the reference point and a slope for each axis, so a
          // position is first made relative to that point.
          const float at = plane.value + (xy[i][0] - job.refX) * plane.dx + (xy[i][1] - job.refY) * plane.dy;
          // Exact comparison is possible because the legs are powers of two and the divisions
          // leave no rounding error.
          EXPECT_EQ(at, set ? static_cast<float>(rgbaf[i][channel]) : 0.0f) << "channel " << channel << " vertex " << i;
        }
      }
    }
  }
}

// Formats are reduced to a few classes. For frame and depth, 0 is 32 bits, 1 is 24 and 2 is 16, so
// CT16 and CT16S share a class although their arrangements in memory differ.
TEST_F(RasterJobTest, FormatClassesAndRefusals) {
  struct Case {
    std::uint8_t framePsm, depthPsm, texturePsm;
    bool accepted;
    std::uint8_t frameClass, depthClass, texelClass;
  };
  // A depth format may serve as a texture, as Z24 does here in class 1. The refused rows each have
  // one wrong format: an unknown texture, a depth format as frame, and a colour format as depth.
  const Case cases[] = {
      {GsPsm::CT32, GsPsm::Z32, GsPsm::T4HL, true, 0, 0, 6},
      {GsPsm::CT24, GsPsm::Z24, GsPsm::T4HH, true, 1, 1, 7},
      {GsPsm::CT16S, GsPsm::Z16S, GsPsm::T8H, true, 2, 2, 4},
      {GsPsm::CT16, GsPsm::Z16, GsPsm::Z24, true, 2, 2, 1},
      {GsPsm::CT32, GsPsm::Z32, 0x09, false, 0, 0, 0},
      {GsPsm::Z32, GsPsm::Z32, GsPsm::CT32, false, 0, 0, 0},
      {GsPsm::CT32, GsPsm::CT32, GsPsm::CT32, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    GsPrimitive p = primitive(3);
    p.context.frame.psm = c.framePsm;
    p.context.zbuf.psm = c.depthPsm;
    textured(p, c.texturePsm, 6, 6, true);
    RasterJob job;
    EXPECT_EQ(RasterJob::setup(job, *backend, p), c.accepted) << unsigned{c.texturePsm};
    // After a refusal the job's fields are not looked at.
    if (!c.accepted) continue;
    EXPECT_EQ(job.frameClass, c.frameClass);
    EXPECT_EQ(job.depthClass, c.depthClass);
    EXPECT_EQ(job.texelClass, c.texelClass);
  }
  // Lines never read their texture, so its format does not refuse them.
  GsPrimitive line = primitive(1);
  textured(line, 0x09, 6, 6, true);
  RasterJob job;
  EXPECT_TRUE(RasterJob::setupLine(*backend, line, job));
  // The primitive asks for texturing, but the line's job has it switched off.
  EXPECT_EQ(job.tme, 0);
}

TEST_F(RasterJobTest, DecodesTheContextRegisters) {
  GsPrimitive p = primitive(3);
  p.context.frame.psm = GsPsm::CT24;
  textured(p, GsPsm::T8, 7, 5, false);
  // ATE 1, ATST 5, AREF 0x42, AFAIL 2, DATE, DATM, ZTE, ZTST 3.
  p.context.test = 1 | (5u << 1) | (0x42u << 4) | (2u << 12) | (1u << 14) | (1u << 15) | (1u << 16) | (3u << 17);
  // A 1, B 0, C 2, D 1 and FIX 0x7F: (Cd - Cs) * FIX + Cd.
  p.context.alpha = 1 | (0u << 2) | (2u << 4) | (1u << 6) | (0x7Full << 32);
  // WMS 2, WMT 1, MINU 3, MAXU 100, MINV 5, MAXV 6.
  p.context.clamp = 2 | (1u << 2) | (3ull << 4) | (100ull << 14) | (5ull << 24) | (6ull << 34);
  RasterJob job;
  ASSERT_TRUE(RasterJob::setup(job, *backend, p));
  EXPECT_EQ(job.ate, 1);
  EXPECT_EQ(job.atst, 5);
  EXPECT_EQ(job.aref, 0x42);
  EXPECT_EQ(job.afail, 2);
  EXPECT_EQ(job.date, 0);  // a 24-bit frame has no destination alpha
  EXPECT_EQ(job.datm, 1);
  EXPECT_EQ(job.ztst, 3);
  EXPECT_EQ(job.maskA1, 0xFFFFFFFFu);
  // Each operand has one mask of all ones at its chosen source and zeros at the other, so the
  // choice can be made with AND and OR.
  EXPECT_EQ(job.maskA0 | job.maskB1 | job.maskD0, 0u);
  EXPECT_EQ(job.maskB0 & job.maskD1, 0xFFFFFFFFu);
  EXPECT_EQ(job.blendC, 2);
  EXPECT_EQ(job.blendFix, 0x7F);
  EXPECT_EQ(job.uMask, 0xFFFFFFFFu);
  // U is region clamped, so its limits are MINU and MAXU. V has plain clamp: its limits are 0 and
  // 31 from the height of 32, and MINV 5 and MAXV 6 are ignored.
  EXPECT_EQ(job.uLower, 3u);
  EXPECT_EQ(job.uUpper, 100u);
  EXPECT_EQ(job.vLower, 0u);
  EXPECT_EQ(job.vUpper, 31u);
  EXPECT_EQ(job.regionRepeat, 0);
}

// Cached colours are valid only for the current generation. A setup with a palette texture raises
// the generation when the key or the CLUT buffer has changed, which drops the old colours at once
// without clearing them.
TEST_F(RasterJobTest, ClutCacheFollowsSettingsAndBufferAndWrapsItsGeneration) {
  GsPrimitive p = primitive(3);
  textured(p, GsPsm::T8, 6, 6, true);
  GsClutColourCache& cache = backend->clutColourCache();
  EXPECT_EQ(cache.generation, 1u);
  // All ones is a key that none of the settings below produces, so the first setup cannot match it
  // by accident.
  EXPECT_EQ(cache.key, ~std::uint64_t{0});
  RasterJob job;
  ASSERT_TRUE(RasterJob::setup(job, *backend, p));
  EXPECT_EQ(cache.generation, 2u);
  EXPECT_EQ(cache.key, std::uint64_t{GsPsm::T8} << 24);
  ASSERT_TRUE(RasterJob::setup(job, *backend, p));
  EXPECT_EQ(cache.generation, 2u);  // same settings, same CLUT
  p.texa.aem = 1;
  p.texa.ta1 = 0x80;
  p.context.tex0.csa = 3;
  ASSERT_TRUE(RasterJob::setup(job, *backend, p));
  EXPECT_EQ(cache.generation, 3u);
  // TA1 0x80 and AEM as the bit above it make 0x180 from bit 40; the format starts at bit 24 and
  // CSA at bit 16.
  EXPECT_EQ(cache.key, (0x180ull << 40) | (std::uint64_t{GsPsm::T8} << 24) | (3ull << 16));
  backend->reset();  // a new CLUT buffer generation
  // The registers are as before, so only the new buffer can have raised the generation.
  ASSERT_TRUE(RasterJob::setup(job, *backend, p));
  EXPECT_EQ(cache.generation, 4u);
  // A direct-colour texture leaves the cache alone.
  textured(p, GsPsm::CT32, 6, 6, true);
  ASSERT_TRUE(RasterJob::setup(job, *backend, p));
  EXPECT_EQ(cache.generation, 4u);

  // The next change takes the generation past its largest value. It must restart at 1 with the
  // stamps cleared, or this old 5 would look current once the generation reached 5 again.
  cache.stamps[7] = 5;
  cache.generation = 0xFFFFFFFFu;
  textured(p, GsPsm::T4, 6, 6, true);
  ASSERT_TRUE(RasterJob::setup(job, *backend, p));
  EXPECT_EQ(cache.generation, 1u);
  EXPECT_EQ(cache.stamps[7], 0u);
}

// Setup keeps the last frame, depth and texture swizzle it made: whichever
// of format, base or width changes, and back again, each job carries what
// GsSwizzle::make gives for its own registers.
TEST_F(RasterJobTest, KeptSwizzlesFollowEveryChangeOfFormatBaseAndWidth) {
  auto same = [](const GsSwizzle& a, const GsSwizzle& b) {
    // Tables are compared by address, so the same format must lead to the same shared table.
    return a.table == b.table && a.basePage == b.basePage && a.widthInPages == b.widthInPages &&
           a.pageWidthLog2 == b.pageWidthLog2 && a.pageHeightLog2 == b.pageHeightLog2 &&
           a.unitsPerPageLog2 == b.unitsPerPageLog2 && a.bitsPerPixel == b.bitsPerPixel &&
           a.spansTwoPages == b.spansTwoPages;
  };
  struct Step {
    const char* name;
    void (*change)(GsPrimitive&);
  };
  // The changes add up: each step works on the registers the earlier ones left. A page is 32
  // blocks, so 0x2000 to 0x2040 moves two pages, 0x2005 lies five blocks into a page, and 0x2085
  // is four pages on with the same five blocks.
  const Step steps[] = {
      {"first", [](GsPrimitive&) {}},
      {"same again", [](GsPrimitive&) {}},
      {"frame base", [](GsPrimitive& p) { p.context.frame.fbp = 70; }},
      {"frame width, depth shares it", [](GsPrimitive& p) { p.context.frame.fbw = 4; }},
      {"frame format", [](GsPrimitive& p) { p.context.frame.psm = GsPsm::CT16S; }},
      {"depth base", [](GsPrimitive& p) { p.context.zbuf.zbp = 150; }},
      {"depth format", [](GsPrimitive& p) { p.context.zbuf.psm = GsPsm::Z16; }},
      {"texture base by whole pages", [](GsPrimitive& p) { p.context.tex0.tbp0 = 0x2040; }},
      {"texture base inside a page", [](GsPrimitive& p) { p.context.tex0.tbp0 = 0x2005; }},
      {"texture base by whole pages from inside one", [](GsPrimitive& p) { p.context.tex0.tbp0 = 0x2085; }},
      {"texture base into another page's start", [](GsPrimitive& p) { p.context.tex0.tbp0 = 0x20C0; }},
      {"texture width", [](GsPrimitive& p) { p.context.tex0.tbw = 1; }},
      {"texture format", [](GsPrimitive& p) { p.context.tex0.psm = GsPsm::T4; }},
      {"texture base by whole pages in the new format", [](GsPrimitive& p) { p.context.tex0.tbp0 = 0x2140; }},
      {"frame base by whole pages", [](GsPrimitive& p) { p.context.frame.fbp = 90; }},
      {"all back", [](GsPrimitive& p) {
         p = primitive(3);
         textured(p, GsPsm::T8, 6, 6, true);
       }},
  };
  GsPrimitive p = primitive(3);
  textured(p, GsPsm::T8, 6, 6, true);
  RasterJob job;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(p);
    ASSERT_TRUE(RasterJob::setup(job, *backend, p));
    const GsContextRegs& c = p.context;
    // The depth buffer has no width register and shares the frame's; a width of 0 counts as 1.
    const std::uint32_t width = c.frame.fbw == 0 ? 1 : c.frame.fbw;
    // Frame and depth bases count in pages and are multiplied by 32 to give blocks, while the
    // texture base is in blocks already.
    EXPECT_TRUE(same(job.frame, GsSwizzle::make(c.frame.psm, c.frame.fbp * 32, width)));
    EXPECT_TRUE(same(job.depth, GsSwizzle::make(c.zbuf.psm, c.zbuf.zbp * 32, width)));
    EXPECT_TRUE(same(job.texture, GsSwizzle::make(c.tex0.psm, c.tex0.tbp0, c.tex0.tbw)));
  }
  // The slot alone, with a format that has no arrangement among them.
  const std::uint32_t calls[][3] = {
      {GsPsm::CT32, 0x40, 1}, {GsPsm::CT32, 0x80, 1}, {GsPsm::CT32, 0x85, 1}, {GsPsm::CT32, 0xC5, 1},
      {GsPsm::CT32, 0xE5, 2}, {0x09, 0x100, 1},       {0x09, 0x140, 1},       {GsPsm::CT16, 0x140, 1},
      {GsPsm::T4, 0x141, 1},  {GsPsm::T4, 0x181, 1},
  };
  // One slot serves the whole list, so each answer is given with the previous call's arrangement
  // still kept.
  GsSwizzleSlot slot;
  for (const auto& call : calls) {
    SCOPED_TRACE(call[1]);
    EXPECT_TRUE(same(slot.get(call[0], call[1], call[2]), GsSwizzle::make(call[0], call[1], call[2])));
  }
}

// Only the first character counts: an empty value switches the reference on, and 0x1 leaves it off
// because it starts with 0.
TEST(ReferenceSwitch, OnWhenSetAndNotStartingWithZero) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "0\n"}, {"", "1\n"}, {"1", "1\n"}, {"yes", "1\n"}, {"0", "0\n"}, {"0x1", "0\n"},
  };
  for (const auto& [value, want] : cases) {
    // Each value gets a child process of its own, so no setting carries over to the next.
    const zant::test::ProcessResult r =
        zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "reference"}, {{"ZANT_GS_REFERENCE", value}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want) << value.value_or("(unset)");
  }
}

}  // namespace

// Setup keeps the last decoded drawing state in the back end and copies it
// into later jobs with the same registers; when only texture registers
// changed it decodes only the texture fields. Over random sequences of
// states (repeats, single-register changes, texture changes under an
// unchanged drawing state, refused formats) and primitives, every job, every
// answer and the CLUT colour cache equal what decoding every time gives.
TEST_F(RasterJobTest, KeptDrawingStateGivesWhatDecodingGives) {
  // The second back end has its own memory, so the two share no state and each builds up its own
  // CLUT cache.
  std::vector<std::uint8_t> vramB(kGsLocalMemorySize, 0);
  auto decoding = std::make_unique<GSCpuBackend>();
  decoding->attachMemory(vramB.data(), kGsLocalMemorySize);
  // The seed is fixed, so a failing round fails again in the next run.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  // The 64-bit product wraps by design. The result is taken from the upper bits, since the low
  // bits of such a generator repeat after short periods.
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % n);
  };
  // The last entry of each of these three lists is a format that setup refuses in that place.
  const std::uint8_t framePsms[] = {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::CT16S, GsPsm::Z32};
  const std::uint8_t depthPsms[] = {GsPsm::Z32, GsPsm::Z24, GsPsm::Z16, GsPsm::Z16S, GsPsm::CT32};
  const std::uint8_t texturePsms[] = {GsPsm::CT32, GsPsm::CT16, GsPsm::T8, GsPsm::T4, GsPsm::T4HH, 0x09};
  GsPrimitive p = primitive(3);
  int hits = 0, refusals = 0, textureChanges = 0;
  bool lastOk = false;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    // Change one register about half the time, else draw with the same state.
    bool changed = true;
    // Values 0 to 21 each pick a case below; 22 to 27 change nothing and give the kept state its
    // chance.
    const std::uint32_t which = next(28);
    switch (which) {
      case 0: p.context.frame.psm = framePsms[next(5)]; break;
      case 1: p.context.frame.fbp = next(4) * 70; break;
      case 2: p.context.frame.fbw = next(3) * 5; break;
      case 3: p.context.frame.fbmsk = next(2) ? 0xFF000000u : 0; break;
      case 4: p.context.zbuf.psm = depthPsms[next(5)]; break;
      case 5: p.context.zbuf.zmsk = static_cast<std::uint8_t>(next(2)); break;
      case 6: p.context.test = (std::uint64_t{next(1u << 19)}) | (std::uint64_t{next(4)} << 17); break;
      case 7: p.context.alpha = next(256) | (std::uint64_t{next(256)} << 32); break;
      case 8: p.context.clamp = next(4) | (next(4) << 2) | (std::uint64_t{next(1024)} << 4) |
                                (std::uint64_t{next(1024)} << 34);
        break;
      case 9: textured(p, texturePsms[next(6)], static_cast<std::uint8_t>(next(4) + 4),
                       static_cast<std::uint8_t>(next(4) + 4), next(2) != 0);
        break;
      case 10: p.prim.tme = static_cast<std::uint8_t>(next(2)); break;
      case 11: p.context.tex0.csa = static_cast<std::uint8_t>(next(16)); break;
      case 12: p.texa = {static_cast<std::uint8_t>(next(256)), static_cast<std::uint8_t>(next(2)), 0x80}; break;
      case 13: p.context.scissor = {0, static_cast<std::uint16_t>(100 + next(540)), 0, 447}; break;
      case 14: p.prim.abe = static_cast<std::uint8_t>(next(2)); p.pabe = static_cast<std::uint8_t>(next(2)); break;
      case 15: p.prim.fge = static_cast<std::uint8_t>(next(2)); p.fogColour = {1, 2, static_cast<std::uint8_t>(next(256))}; break;
      case 16: p.linearFilter = static_cast<std::uint8_t>(next(2)); break;
      case 17: p.context.xyoffset = {static_cast<std::uint16_t>(next(4) * 8), static_cast<std::uint16_t>(next(4) * 8)}; break;
      case 18:
        // Both back ends are reset together, or their CLUT generations would drift apart.
        backend->reset();
        decoding->reset();
        break;
      case 19: p.context.tex0.tbp0 = 0x2000 + next(9) * 64; break;
      case 20: p.context.tex0.tbw = static_cast<std::uint8_t>(next(3) + 1); break;
      case 21: p.prim.fst ^= 1; break;
      default: changed = false; break;
    }
    // The vertices are new in every round, even under unchanged registers, so anything
    // vertex-dependent in the kept state would show.
    for (int i = 0; i < 3; ++i) {
      GsVertex& v = p.vertices[i];
      v.x = static_cast<float>(next(64 * 16)) / 16.0f;
      v.y = static_cast<float>(next(64 * 16)) / 16.0f;
      v.z = next(1u << 24);
      v.r = static_cast<std::uint8_t>(next(256));
      v.a = static_cast<std::uint8_t>(next(256));
      v.f = static_cast<std::uint8_t>(next(256));
      v.u = static_cast<std::uint16_t>(next(4096));
      v.v = static_cast<std::uint16_t>(next(4096));
      v.s = static_cast<float>(next(1000)) / 999.0f;
      v.t = static_cast<float>(next(1000)) / 999.0f;
      // Q stays between 0.5 and 2.48, so the perspective division never meets zero.
      v.q = 0.5f + static_cast<float>(next(100)) / 50.0f;
    }
    // Read before the setup below, which may fill the state itself.
    const bool hit = !changed && backend->jobState().filled;
    // With both flags cleared, this back end has to decode everything again in every round.
    decoding->jobState().filled = decoding->jobState().textureFilled = false;
    RasterJob kept, decoded;
    // Both jobs start from the same bytes, so padding and fields that setup leaves alone compare
    // equal, while a field written on only one of the two roads shows up.
    std::memset(static_cast<void*>(&kept), 0x5A, sizeof kept);
    std::memset(static_cast<void*>(&decoded), 0x5A, sizeof decoded);
    bool keptOk = false, decodedOk = false;
    const std::uint32_t kind = next(4);  // 3: a line, never textured
    switch (kind) {
      case 0:
        keptOk = RasterJob::setup(kept, *backend, p);
        decodedOk = RasterJob::setup(decoded, *decoding, p);
        break;
      case 1:
        keptOk = RasterJob::setupTriangle(*backend, p, kept);
        decodedOk = RasterJob::setupTriangle(*decoding, p, decoded);
        break;
      case 2:
      {
        // Drawn once for both calls: a second draw could give the back ends different settings.
        const bool floatEdges = next(2) != 0;
        keptOk = RasterJob::setupSprite(*backend, p, kept, floatEdges);
        decodedOk = RasterJob::setupSprite(*decoding, p, decoded, floatEdges);
      }
        break;
      default:
        keptOk = RasterJob::setupLine(*backend, p, kept);
        decodedOk = RasterJob::setupLine(*decoding, p, decoded);
        break;
    }
    ASSERT_EQ(keptOk, decodedOk);
    // A refused round is still compared below, since both roads must leave the job in the same
    // condition.
    refusals += keptOk ? 0 : 1;
    hits += hit ? 1 : 0;
    // A texture register changed after a kept state, the rest unchanged.
    const bool textureOnly = which == 8 || which == 9 || which == 11 || which == 12 || which == 16 || which == 19 ||
                             which == 20 || which == 21;
    // Counted only if the round before succeeded and this one reads a texture, as only then can
    // the drawing state be kept while the texture fields are decoded.
    textureChanges += textureOnly && lastOk && p.prim.tme != 0 && kind != 3 ? 1 : 0;
    lastOk = keptOk;
    // The back end pointers differ by construction; everything else is equal.
    ASSERT_EQ(kept.backend, backend.get());
    ASSERT_EQ(decoded.backend, decoding.get());
    // Cleared in both jobs once checked, so that the byte comparison covers the rest, padding
    // included.
    kept.backend = decoded.backend = nullptr;
    ASSERT_EQ(kept.textureMemory, vram.data());
    kept.textureMemory = decoded.textureMemory = nullptr;
    kept.frameMemory = decoded.frameMemory = nullptr;
    ASSERT_EQ(kept.context, &p);
    ASSERT_EQ(std::memcmp(static_cast<const void*>(&kept), static_cast<const void*>(&decoded), sizeof kept), 0);
    EXPECT_EQ(backend->clutColourCache().key, decoding->clutColourCache().key);
    // Equal generations show that the kept road neither misses a change of palette nor counts one
    // too many.
    EXPECT_EQ(backend->clutColourCache().generation, decoding->clutColourCache().generation);
  }
  // These floors keep the test from passing idly. About 6 in 28 of the 3000 rounds, some 640,
  // change nothing, so more than 500 must find a kept state.
  EXPECT_GT(hits, 500);
  EXPECT_GT(refusals, 50);
  EXPECT_GT(textureChanges, 200);
}
