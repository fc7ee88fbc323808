#pragma once

// The record through which the software rasteriser draws one triangle, sprite
// or line, and the arithmetic that fills it from a primitive: decoded context
// state, edge functions and attribute planes, sprite rectangles and texel
// steps, line end points and the rectangle of texels a primitive can read.
// A job is a plain record built on the caller's stack and copied into a
// batch (its drawing state once for the jobs that share it); it owns
// nothing.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gs/gs_swizzle.h"
#include "gs/gs_types.h"

class GSCpuBackend;

// Texture coordinates come from guest floats and may be NaN, infinite or far
// beyond int. Both sampling roads convert them with this one function, which
// answers what the eight-lane truncating conversion answers: 0x80000000 for
// NaN and out-of-range values, trunc otherwise. On x86-64 it is that
// conversion, on a value hidden from the compiler: folding a constant, the
// compiler answers 0 for NaN where the instruction answers 0x80000000.
#if defined(__x86_64__)
inline std::int32_t gsTruncToInt(float x) {
  asm("" : "+x"(x));
  return _mm_cvttss_si32(_mm_set_ss(x));
}
inline std::int32_t gsTruncToInt(double x) {
  asm("" : "+x"(x));
  return _mm_cvttsd_si32(_mm_set_sd(x));
}
#else
inline std::int32_t gsTruncToInt(float x) {
  if (!(x >= -2147483648.0f && x < 2147483648.0f)) return static_cast<std::int32_t>(0x80000000u);
  return static_cast<std::int32_t>(x);
}
inline std::int32_t gsTruncToInt(double x) {
  if (!(x >= -2147483648.0 && x < 2147483648.0)) return static_cast<std::int32_t>(0x80000000u);
  return static_cast<std::int32_t>(x);
}
#endif
// floor by the same rule. With SSE4.1 floor is one instruction; a float's
// floor is in int's range exactly when its trunc is (floats that large are
// whole numbers).
inline std::int32_t gsFloorToInt(float x) {
#if defined(__SSE4_1__)
  return gsTruncToInt(std::floor(x));
#else
  const std::int32_t t = gsTruncToInt(x);
  if (t == static_cast<std::int32_t>(0x80000000u)) return t;
  return static_cast<float>(t) > x ? t - 1 : t;
#endif
}
// The fraction of x above floor(x), kept in 0..1: 0 when the floor is the
// out-of-range value (NaN, infinities, values beyond int).
inline float gsBilinearFraction(float x, std::int32_t floorOfX) {
  if (floorOfX == static_cast<std::int32_t>(0x80000000u)) return 0.0f;
  const float f = x - static_cast<float>(floorOfX);
  if (!(f >= 0.0f)) return 0.0f;
  return f > 1.0f ? 1.0f : f;
}
// One row of a buffer for the per-pixel stage: the row's slice of the
// addressing table and its page base.
struct GsRowAddress {
  const std::uint16_t* slice = nullptr;
  std::uint32_t rowBase = 0;

  static GsRowAddress of(const GsSwizzle& s, std::int32_t y) {
    const std::uint32_t row = static_cast<std::uint32_t>(y);
    return {s.table + ((row & ((1u << s.pageHeightLog2) - 1)) << s.pageWidthLog2),
            (row >> s.pageHeightLog2) * s.widthInPages + s.basePage};
  }

  // Byte address of pixel x on this row of buffer s, inside the memory by
  // its mask (the unit x 2 for 16-bit formats, x 4 otherwise).
  std::uint32_t byteAddress(const GsSwizzle& s, std::int32_t x, bool sixteen, std::uint32_t mask) const {
    const std::uint32_t ux = static_cast<std::uint32_t>(x);
    const std::uint32_t unit =
        (((ux >> s.pageWidthLog2) + rowBase) << s.unitsPerPageLog2) + slice[ux & ((1u << s.pageWidthLog2) - 1)];
    return sixteen ? (unit * 2) & (mask & ~1u) : (unit * 4) & (mask & ~3u);
  }
};

// FST coordinates as the sprite rows sample them: trunc(x * 16 + 0.5) kept
// to 0..0xFFFF, in texels.
inline float gsQuantiseFst(float x) {
  std::int32_t q = gsTruncToInt(x * 16.0f + 0.5f);
  q = q < 0 ? 0 : q > 0xFFFF ? 0xFFFF : q;
  return static_cast<float>(q) / 16.0f;
}

// Two channels a 32-bit lane: a * (256 - w) + b * w, rounded, per channel.
inline std::uint32_t gsMixPairs(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
  const std::uint32_t iw = 256 - w;
  const std::uint32_t lo = (((a & 0x00FF00FFu) * iw + (b & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
  const std::uint32_t hi = ((((a >> 8) & 0x00FF00FFu) * iw + ((b >> 8) & 0x00FF00FFu) * w + 0x00800080u) >> 8) &
                           0x00FF00FFu;
  return lo | (hi << 8);
}

// The bilinear mix of four texels: horizontally by fu, then vertically by fv
// (both in 1/256).
inline std::uint32_t gsMixFour(std::uint32_t t00, std::uint32_t t10, std::uint32_t t01, std::uint32_t t11,
                               std::uint32_t fu, std::uint32_t fv) {
  return gsMixPairs(gsMixPairs(t00, t10, fu), gsMixPairs(t01, t11, fu), fv);
}

// What drawing rows counts: pixels drawn, rows with pixels, 8-pixel groups.
struct GsBandCounters {
  std::uint64_t pixels = 0, rows = 0, groups = 0;
};

// The two texels of one axis that a bilinear sample mixes: the wrapped lower
// index, the wrapped upper index (lower + 1 before wrapping) and the weight of
// the upper one in 1/256.
struct GsBilinearTap {
  std::uint32_t lower = 0, upper = 0;
  std::uint32_t weight = 0;
};

// Two texture rows of a PSMCT32 texture in local memory and the weight of the
// lower one, for RasterJob::sampleLinearRow (RasterJob::linearRows builds it
// from V).
struct GsLinearRows {
  GsRowAddress top, bottom;
  std::uint32_t weight = 0;  // 0..256, of the bottom row
};

// Eight consecutive pixels of one row on their way through the eight-lane
// pipeline: pixel centre offsets, Z, colour (0..255 each), fog (0..255) and
// the float texel coordinates. The texture stage (RasterJob::textureSpan8)
// replaces r, g, b, a with the texture function's result; the pixel stage
// (RasterJob::shadeSpan8) then shades and writes the first `count` lanes.
struct alignas(32) GsSpan8 {
  float offset[8];
  std::uint32_t z[8];
  std::uint32_t r[8], g[8], b[8], a[8];
  std::uint32_t fog[8];
  float u[8], v[8];
};

// Marks the calling thread as a raster thread (the raster pool's threads call
// it once). The back end's CLUT colour cache is not thread-safe: only the
// thread that draws for the back end may reach it, which debug builds assert.
void gsSetRasterThread(bool isRasterThread);
bool gsOnRasterThread();

// One axis of a texel rectangle.
struct GsTexelRange {
  std::int32_t lower = 0, upper = 0;
  std::int32_t wrapLower = 0, wrapUpper = -1;  // REPEAT wrap range; upper -1 = none
};

// The vertical extent of a sprite.
struct GsSpriteAxis {
  std::int32_t first = 0;
  std::int32_t count = 0;
  bool swapped = false;
  bool exactStep = false;
  float startOffset = 0.0f;  // from the top edge to the first row's top, in pixels
  float size = 0.0f;         // the edge-to-edge extent in pixels
  std::uint16_t tTop = 0, tBottom = 0;
};

struct RasterJob {
  // memory
  const std::uint8_t* textureMemory = nullptr;
  GSCpuBackend* backend = nullptr;
  std::uint8_t* frameMemory = nullptr;
  std::uint32_t frameMemoryMask = 0;
  // frame and depth addressing
  GsSwizzle frame;
  GsSwizzle depth;
  // formats and masks
  std::uint8_t frameClass = 0, depthClass = 0, framePsm = 0;
  std::uint32_t fbmsk = 0;
  std::uint8_t zmsk = 0;
  // scissor
  std::int32_t scissorX0 = 0, scissorX1 = 0, scissorY0 = 0, scissorY1 = 0;
  // tests
  std::uint8_t ate = 0, atst = 0, aref = 0, afail = 0, date = 0, datm = 0, ztst = 0;
  // blending
  std::uint8_t abe = 0, pabe = 0, blendA = 0, blendB = 0, blendC = 0, blendD = 0, blendFix = 0;
  std::uint32_t maskA0 = 0, maskA1 = 0, maskB0 = 0, maskB1 = 0, maskD0 = 0, maskD1 = 0;
  std::uint8_t fba = 0;
  // fog
  std::uint8_t fge = 0, fogR = 0, fogG = 0, fogB = 0;
  // texture switches
  std::uint8_t tme = 0, fst = 0, linear = 0, tfx = 0, tcc = 0, texturePsm = 0, texelClass = 0;
  // texture addressing
  GsSwizzle texture;
  // TEXA
  std::uint8_t ta0 = 0, aem = 0, ta1 = 0;
  // texture size
  std::int32_t texWidth = 0, texHeight = 0;
  // CLAMP
  std::uint8_t wms = 0, wmt = 0;
  std::uint32_t minU = 0, maxU = 0, minV = 0, maxV = 0;
  // CLUT
  std::uint8_t cpsm = 0, csm = 0, csa = 0;
  std::uint32_t tbp0 = 0, tbw = 0;
  // wrap
  std::uint8_t regionRepeat = 0;
  std::uint32_t uMask = 0, vMask = 0, uLower = 0, uUpper = 0, vLower = 0, vUpper = 0;
  // texture sources (filled by the draw dispatch)
  const std::uint32_t* decodedCopy = nullptr;
  std::uint32_t decodedStride = 0;
  const void* decodedOwner = nullptr;
  std::uint32_t decodedOriginU = 0, decodedOriginV = 0;
  const std::uint32_t* decodedPalette = nullptr;
  // shadow sampling
  std::uint8_t shadowSample = 0;
  const std::uint8_t* sampleMemory = nullptr;
  std::uint32_t sampleMask = 0;
  GsSwizzle sampleSwizzle;
  float sampleScaleX = 0, sampleScaleY = 0;
  std::int32_t sampleLastColumn = 0, sampleLastRow = 0;
  // Everything above is the drawing state, which consecutive primitives of
  // one draw context share; from here on the fields belong to the one
  // primitive (kRasterJobStateBytes splits the two).
  // drawn rectangle copy for the dispatch's page tracking
  std::int32_t trackX0 = 0, trackY0 = 0, trackX1 = 0, trackY1 = 0;
  // feedback
  std::uint8_t textureOverlapsTarget = 0;
  // texel rectangle
  std::int32_t texelU0 = 0, texelV0 = 0, texelU1 = 0, texelV1 = 0;
  std::int32_t repeatU0 = 0, repeatU1 = -1, repeatV0 = 0, repeatV1 = -1;
  // context
  const GsPrimitive* context = nullptr;
  // vertices
  GsVertex vertices[3];
  // kind
  std::uint8_t sprite = 0, line = 0, gouraud = 0;
  // drawn rectangle (inclusive; empty when x0 > x1 or y0 > y1)
  std::int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  // line
  std::int32_t lineX0 = 0, lineY0 = 0, lineX1 = 0, lineY1 = 0;
  // triangle, float
  float refX = 0, refY = 0;
  float dl0dx = 0, dl1dx = 0, dl2dx = 0, dl0dy = 0, dl1dy = 0, dl2dy = 0;
  float l0 = 0, l1 = 0, l2 = 0;
  float invDl0dx = 0, invDl1dx = 0, invDl2dx = 0;
  // triangle, fixed (1/16 pixel)
  std::uint8_t tie0 = 0, tie1 = 0, tie2 = 0;
  std::int64_t edgeA0 = 0, edgeA1 = 0, edgeA2 = 0;
  std::int64_t edgeB0 = 0, edgeB1 = 0, edgeB2 = 0;
  std::int64_t edgeC0 = 0, edgeC1 = 0, edgeC2 = 0;
  std::int32_t refXFixed = 0, refYFixed = 0;
  // planes: value at the reference point, d/dx, d/dy. Only those the drawing
  // reads are set: colour with Gouraud shading, fog with FGE, U and V with
  // TME, Q with TME and without FST; the others stay 0.
  struct Plane {
    float value = 0, dx = 0, dy = 0;
  };
  Plane planeR, planeG, planeB, planeA, planeFog, planeU, planeV, planeQ;
  double zValue = 0, zDx = 0, zDy = 0;
  // sprite
  std::int32_t spriteColumn = 0, spriteRow = 0;
  float spriteColumns = 0, spriteRows = 0;
  float uLeft = 0, vTop = 0, uRight = 0, vBottom = 0;
  std::uint8_t floatEdge = 0;
  float floatEdgeMin = 0, floatEdgeMax = 0, floatEdgeULeft = 0, floatEdgeURight = 0;

  // A copy of `blank`, the record with the defaults above, made out of line
  // in 32-byte stores: the defaults stored field by field, or by a string
  // store, cost three times as much.
  RasterJob();

 private:
  struct BlankTag {};
  constexpr explicit RasterJob(BlankTag) {}
  static const RasterJob blank;

 public:
  bool empty() const { return x0 > x1 || y0 > y1; }

  // Fills every field up to the texture sources from the snapshot; false when
  // a frame, depth or texture format is not supported.
  static bool setup(RasterJob& job, GSCpuBackend& backend, const GsPrimitive& snapshot);
  // setup, then the triangle fields and the texel rectangle. False only when
  // setup refuses; a degenerate triangle succeeds with an empty rectangle.
  static bool setupTriangle(GSCpuBackend& backend, const GsPrimitive& primitive, RasterJob& job);
  // The sprite from vertex 0 to vertex 1; floatEdges for a sprite whose x
  // edges need not fall on 1/16 pixel (the view adjustment's).
  static bool setupSprite(GSCpuBackend& backend, const GsPrimitive& primitive, RasterJob& job, bool floatEdges);
  // The line from vertex 0 to vertex 1, untextured.
  static bool setupLine(GSCpuBackend& backend, const GsPrimitive& primitive, RasterJob& job);
  // Narrows the texel rectangle to what texel coordinates between the first
  // and the last (either order) can read, widened by the margin.
  static void computeTexelRect(RasterJob& job, float uFirst, float vFirst, float uLast, float vLast, float margin);

  // Texture sampling (gs/gs_sampling.cpp). Integer texel coordinates are
  // wrapped by CLAMP: without REGION_REPEAT on either axis by the precomputed
  // mask and bounds, else by each axis's own mode. A decoded copy holds texel
  // (u, v) at decodedCopy[(u - decodedOriginU) + (v - decodedOriginV) *
  // decodedStride].
  std::uint32_t wrapU(std::int32_t u) const;
  std::uint32_t wrapV(std::int32_t v) const;
  // The texel at wrapped coordinates, read from local memory and decoded
  // (TEXA applied, CLUT looked up); 0xFFFF00FF for a texel class above 7.
  std::uint32_t fetchTexel(std::uint32_t u, std::uint32_t v) const;
  // The decoded CLUT colour of an index: the decoded palette's entry, else
  // the back end's lazily decoded cache.
  std::uint32_t clutColour(std::uint32_t index) const;
  // Wraps (u, v) and reads the decoded copy, else fetches.
  std::uint32_t sampleNearest(std::int32_t u, std::int32_t v) const;
  // The two taps of each axis for a float coordinate.
  GsBilinearTap bilinearU(float u) const;
  GsBilinearTap bilinearV(float v) const;
  // Four texels mixed by the taps' weights, two channels a 32-bit lane.
  std::uint32_t sampleBilinear(float u, float v) const;
  // Nearest (trunc) or bilinear by the job's filter.
  std::uint32_t sampleTexture(float u, float v) const;
  // The sample combined with the vertex colour (RGBA word) by TFX and TCC.
  std::uint32_t texturePixel(float u, float v, std::uint32_t colour) const;
  // For the specialised sprite loop (PSMCT32 texture in local memory, no
  // decoded copy, no REGION_REPEAT): the two rows at V, and one bilinear
  // sample at U between them; equal to sampleBilinear.
  GsLinearRows linearRows(float v) const;
  std::uint32_t sampleLinearRow(float u, const GsLinearRows& rows) const;
  // The texture half of the eight-lane pipeline: samples lanes 0..count-1 at
  // (group.u, group.v) and applies the texture function to their colour, in
  // place; the values equal texturePixel's lane by lane. Lanes at or beyond
  // count are left with unspecified colour and read nothing outside memory.
  // Does nothing when TME is off.
  void textureSpan8(GsSpan8& group, std::int32_t count) const;

  // Draws the job's pixels on rows firstRow..lastRow (already within its
  // drawn rectangle), timed into the class statistics when they are on.
  void drawBand(std::int32_t firstRow, std::int32_t lastRow) const;
  // The drawing itself, by the road the job takes; counters may be null.
  void drawRows(std::int32_t firstRow, std::int32_t lastRow, GsBandCounters* counters) const;
  // The one-pixel road for triangles and sprites: pixel by pixel in
  // increasing x, each written before the next is sampled.
  void drawRowsScalar(std::int32_t firstRow, std::int32_t lastRow, GsBandCounters* counters) const;
  // Up to eight pixels from column x (count 1..8): the texture stage, then
  // the pixel stage. Lanes at or beyond count are never written.
  void shadeSpan8(GsSpan8& group, std::int32_t x, std::int32_t count, const GsRowAddress& frameRow,
                  const GsRowAddress& depthRow) const;
  // The pixel stage of shadeSpan8: shadePixel's steps lane by lane, every
  // read before any write, writes in increasing x.
  void shadePixels8(const GsSpan8& group, std::int32_t x, std::int32_t count, const GsRowAddress& frameRow,
                    const GsRowAddress& depthRow) const;

  // One pixel through fog, the tests, blending, the masks and the writes.
  void shadePixel(std::int32_t x, const GsRowAddress& frameRow, const GsRowAddress& depthRow, std::uint32_t z,
                  std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a, std::uint32_t fog) const;
};

// A job's leading bytes up to the first field of its own primitive: the
// drawing state that the raster pool keeps once for consecutive jobs which
// share it. The rest are the primitive's own bytes.
inline constexpr std::size_t kRasterJobStateBytes = offsetof(RasterJob, trackX0);
// What drawing reads of a job's primitive: its feedback flag, its context
// pointer, and its bytes from the vertices up to the float-edge fields. A
// triangle reads its third vertex only (the probe all three), and nothing
// from the sprite fields on. The fields before the context pointer serve the
// dispatch and the pool's page sets, the float-edge fields the sprite's
// set-up.
inline constexpr std::size_t kRasterJobDrawnFrom = offsetof(RasterJob, context);
inline constexpr std::size_t kRasterJobDrawnEnd = offsetof(RasterJob, floatEdge);
inline constexpr std::size_t kRasterJobTriangleFrom = offsetof(RasterJob, vertices) + 2 * sizeof(GsVertex);
inline constexpr std::size_t kRasterJobTriangleEnd = offsetof(RasterJob, spriteColumn);
static_assert(offsetof(RasterJob, textureOverlapsTarget) < kRasterJobDrawnFrom);
static_assert(std::is_trivially_copyable_v<RasterJob>);

// A sprite's texel coordinate at pixel p of an axis starting at `start`
// (the band road's, and the draw dispatch's test of which texel rows and
// columns a sprite over its own frame reads).
inline float spriteCoordinate(const RasterJob& job, std::int32_t p, std::int32_t start, float step, float edge) {
  const float c = (static_cast<float>(p - start) + 0.5f) * step + edge;
  return job.fst ? gsQuantiseFst(c) : c;
}

GsTexelRange texelRangeForAxis(float low, float high, std::int32_t size, std::uint8_t mode, std::int32_t minimum,
                               std::int32_t maximum, bool linear, float margin);

// The wrap rules applied to eight coordinate pairs in place (results are
// non-negative texel indexes).
void wrapTexelCoords8(const RasterJob& job, std::int32_t* u, std::int32_t* v);

// The vertical extent of a sprite from edge a to edge b (pixels, offset in
// 12.4), with the texture coordinates ta and tb at those edges.
void spriteAxisSetup(const RasterJob& job, GsSpriteAxis& result, float a, float b, std::int32_t offset,
                     std::uint16_t ta, std::uint16_t tb, bool snapToTop);
