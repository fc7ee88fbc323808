// Band rasterisation: how one raster job draws a range of rows. Triangles
// find each row's span from a float estimate and an end search on the
// fixed-point edges, sprites step their texel coordinates per column and row,
// lines step with Bresenham. The eight-lane road cuts spans into groups of
// eight for shadeSpan8; the one-pixel road shades pixel by pixel in x order,
// for debugging and for draws that sample their own target. Bands of one
// batch never overlap, so nothing here locks.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "gs/gs_pixel_lane.h"
#include "gs/gs_pixel_line.h"
#include "gs/gs_pixel_rules.h"
#include "gs/gs_probe.h"
#include "gs/gs_raster_classes.h"
#include "gs/gs_raster_job.h"

namespace {

// ZANT_GS_SCALAR set, not empty and not starting with "0".
bool scalarRoadForced() {
  static const bool forced = [] {
    const char* v = std::getenv("ZANT_GS_SCALAR");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return forced;
}

inline std::uint32_t byteOf(float v) { return static_cast<std::uint32_t>(std::clamp(gsTruncToInt(v), 0, 255)); }

// Z from a plane value: + 0.5, 0 when not positive, all ones above.
inline std::uint32_t triangleDepth(double z) {
  z += 0.5;
  if (!(z > 0.0)) return 0;
  if (z > 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(z);
}

// Z of a sprite or line pixel: clamped to 0..0xFFFFFFFF and truncated.
inline std::uint32_t clampedDepth(double z) {
  if (!(z > 0.0)) return 0;
  if (z >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(z);
}

inline float planeAt(const RasterJob::Plane& p, float dx, float dy) { return p.value + dx * p.dx + dy * p.dy; }

// The values of one pixel before texturing.
struct PixelValues {
  std::uint32_t z = 0, r = 0, g = 0, b = 0, a = 0, fog = 0;
  float u = 0, v = 0;
};

// A triangle pixel at column x of the row whose centre offset is dy (and,
// for Z, dyd in 64 bits).
inline PixelValues trianglePixel(const RasterJob& job, std::int32_t x, float dy, double dyd) {
  PixelValues p;
  const float dx = static_cast<float>(x) + 0.5f - job.refX;
  const double dxd = static_cast<double>(x) + 0.5 - static_cast<double>(job.refX);
  p.z = triangleDepth(job.zValue + dxd * job.zDx + dyd * job.zDy);
  if (job.gouraud) {
    p.r = byteOf(planeAt(job.planeR, dx, dy));
    p.g = byteOf(planeAt(job.planeG, dx, dy));
    p.b = byteOf(planeAt(job.planeB, dx, dy));
    p.a = byteOf(planeAt(job.planeA, dx, dy));
  } else {
    const GsVertex& c = job.vertices[2];
    p.r = c.r;
    p.g = c.g;
    p.b = c.b;
    p.a = c.a;
  }
  if (job.fge) p.fog = byteOf(planeAt(job.planeFog, dx, dy));
  if (job.tme) {
    const float s = planeAt(job.planeU, dx, dy), t = planeAt(job.planeV, dx, dy);
    if (job.fst) {
      p.u = static_cast<float>(static_cast<std::uint32_t>(gsTruncToInt(s)) & 0xFFFFu) / 16.0f;
      p.v = static_cast<float>(static_cast<std::uint32_t>(gsTruncToInt(t)) & 0xFFFFu) / 16.0f;
    } else {
      float q = planeAt(job.planeQ, dx, dy);
      if (std::fabs(q) <= 1e-8f) q = 1.0f;
      p.u = s / q * static_cast<float>(job.texWidth);
      p.v = t / q * static_cast<float>(job.texHeight);
    }
  }
  return p;
}

#ifdef __AVX2__
// A group's colour, fog and texture coordinates from the eight lanes' plane
// values, at(i) for R, G, B, A, fog, U, V and Q in turn.
template <class PlaneAt>
[[gnu::always_inline]] inline void storeGroupPlanes(const RasterJob& job, GsSpan8& group, const PlaneAt& at) {
  // trunc, with 0x80000000 for NaN and out-of-range values, kept to 0..255.
  const auto byteOf8 = [](__m256 v) {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(v), _mm256_setzero_si256()), _mm256_set1_epi32(255));
  };
  if (job.gouraud) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.r), byteOf8(at(0)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.g), byteOf8(at(1)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.b), byteOf8(at(2)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.a), byteOf8(at(3)));
  } else {
    const GsVertex& c = job.vertices[2];
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.r), _mm256_set1_epi32(c.r));
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.g), _mm256_set1_epi32(c.g));
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.b), _mm256_set1_epi32(c.b));
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.a), _mm256_set1_epi32(c.a));
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(group.fog), job.fge ? byteOf8(at(4)) : _mm256_setzero_si256());
  if (!job.tme) return;
  const __m256 s = at(5), t = at(6);
  if (job.fst) {
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m256 sixteenth = _mm256_set1_ps(1.0f / 16.0f);
    _mm256_store_ps(group.u, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_cvttps_epi32(s), low)), sixteenth));
    _mm256_store_ps(group.v, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_cvttps_epi32(t), low)), sixteenth));
  } else {
    __m256 q = at(7);
    const __m256 tiny = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), q), _mm256_set1_ps(1e-8f), _CMP_LE_OQ);
    q = _mm256_blendv_ps(q, _mm256_set1_ps(1.0f), tiny);
    _mm256_store_ps(group.u, _mm256_mul_ps(_mm256_div_ps(s, q), _mm256_set1_ps(static_cast<float>(job.texWidth))));
    _mm256_store_ps(group.v, _mm256_mul_ps(_mm256_div_ps(t, q), _mm256_set1_ps(static_cast<float>(job.texHeight))));
  }
}
#endif

// trianglePixel for columns x..x+7 into a group, with the same arithmetic
// in each lane (with AVX2 eight lanes at once, written as whole vectors).
void trianglePixels8(const RasterJob& job, std::int32_t x, float dy, double dyd, GsSpan8& group) {
#ifdef __AVX2__
  const __m256i lanes = _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 dx = _mm256_sub_ps(_mm256_add_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(0.5f)),
                                  _mm256_set1_ps(job.refX));
  const __m256 dyv = _mm256_set1_ps(dy);
  _mm256_store_ps(group.offset, dx);
  auto plane = [&](const RasterJob::Plane& p) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(p.value), _mm256_mul_ps(dx, _mm256_set1_ps(p.dx))),
                         _mm256_mul_ps(dyv, _mm256_set1_ps(p.dy)));
  };
  // Z in 64 bits, four lanes at a time.
  const __m256d zy = _mm256_mul_pd(_mm256_set1_pd(dyd), _mm256_set1_pd(job.zDy));
  for (int half = 0; half < 2; ++half) {
    const __m128i column = half ? _mm256_extracti128_si256(lanes, 1) : _mm256_castsi256_si128(lanes);
    const __m256d dxd =
        _mm256_sub_pd(_mm256_add_pd(_mm256_cvtepi32_pd(column), _mm256_set1_pd(0.5)), _mm256_set1_pd(job.refX));
    __m256d z = _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(job.zValue), _mm256_mul_pd(dxd, _mm256_set1_pd(job.zDx))), zy);
    z = _mm256_add_pd(z, _mm256_set1_pd(0.5));
    // Not positive (or NaN) gives 0, above 0xFFFFFFFF all ones, else trunc
    // (the floor, for positive values), converted through the upper half.
    const __m256d positive = _mm256_cmp_pd(z, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d above = _mm256_cmp_pd(z, _mm256_set1_pd(4294967295.0), _CMP_GT_OQ);
    __m256d clamped = _mm256_min_pd(_mm256_floor_pd(z), _mm256_set1_pd(4294967295.0));
    clamped = _mm256_blendv_pd(clamped, _mm256_set1_pd(4294967295.0), above);
    clamped = _mm256_and_pd(clamped, positive);
    const __m128i biased = _mm256_cvtpd_epi32(_mm256_sub_pd(clamped, _mm256_set1_pd(2147483648.0)));
    _mm_store_si128(reinterpret_cast<__m128i*>(group.z + 4 * half),
                    _mm_xor_si128(biased, _mm_set1_epi32(static_cast<int>(0x80000000u))));
  }
  static constexpr RasterJob::Plane RasterJob::*kPlanes[8] = {&RasterJob::planeR,   &RasterJob::planeG, &RasterJob::planeB,
                                                               &RasterJob::planeA,   &RasterJob::planeFog,
                                                               &RasterJob::planeU,   &RasterJob::planeV, &RasterJob::planeQ};
  storeGroupPlanes(job, group, [&](int p) { return plane(job.*kPlanes[p]); });
#else
  for (std::int32_t i = 0; i < 8; ++i) {
    const PixelValues p = trianglePixel(job, x + i, dy, dyd);
    group.offset[i] = static_cast<float>(x + i) + 0.5f - job.refX;
    group.z[i] = p.z;
    group.r[i] = p.r;
    group.g[i] = p.g;
    group.b[i] = p.b;
    group.a[i] = p.a;
    group.fog[i] = p.fog;
    group.u[i] = p.u;
    group.v[i] = p.v;
  }
#endif
}

#ifdef __AVX2__
// What a triangle's planes give each column, computed for the columns a
// band's rows reach: value + dx * d/dx, Z in 64 bits. A pixel adds its row's
// dy * d/dy, the sums and their order those of evaluating the planes
// directly, so the values are trianglePixel's.
class ColumnTerms {
 public:
  static constexpr std::int32_t kColumns = 2048 + 32;
  // Whether the job's drawn columns fit the tables.
  static bool fits(const RasterJob& job) { return job.x1 - (job.x0 & ~7) + 16 <= kColumns; }

  explicit ColumnTerms(const RasterJob& job) : job_(job), origin_(job.x0 & ~7) {
    const RasterJob::Plane* all[kPlanes] = {&job.planeR, &job.planeG, &job.planeB, &job.planeA,
                                            &job.planeFog, &job.planeU, &job.planeV, &job.planeQ};
    const bool used[kPlanes] = {job.gouraud != 0, job.gouraud != 0, job.gouraud != 0, job.gouraud != 0,
                                job.fge != 0, job.tme != 0, job.tme != 0, job.tme && !job.fst};
    for (int i = 0; i < kPlanes; ++i) planes_[i] = used[i] ? all[i] : nullptr;
  }

  // Makes columns first..last ready, with the rest of their blocks of eight
  // and the block after them (the lanes of a group from any of them).
  void cover(std::int32_t first, std::int32_t last) {
    const std::int32_t from = (first - origin_) >> 3, to = ((last - origin_) >> 3) + 1;
    if (doneTo_ < doneFrom_) {
      fill(from, to);
      doneFrom_ = from;
      doneTo_ = to;
      return;
    }
    if (from < doneFrom_) {
      fill(from, doneFrom_ - 1);
      doneFrom_ = from;
    }
    if (to > doneTo_) {
      fill(doneTo_ + 1, to);
      doneTo_ = to;
    }
  }

  // Columns x..x+7 of the row whose centre offset is dy (dyd in 64 bits)
  // into a group, as trianglePixels8 gives them.
  void pixels8(std::int32_t x, float dy, double dyd, GsSpan8& group) const {
    const std::int32_t i = x - origin_;
    const RasterJob& job = job_;
    _mm256_store_ps(group.offset, _mm256_loadu_ps(dx_ + i));
    const auto at = [&](int plane) { return planeAt(plane, i, dy); };
    _mm256_store_si256(reinterpret_cast<__m256i*>(group.z),
                       _mm256_permute4x64_epi64(depthPairs(i, dyd), _MM_SHUFFLE(3, 1, 2, 0)));
    storeGroupPlanes(job, group, at);
  }

  // The Gouraud colour words and the Z of columns block..block+7 (block a
  // multiple of eight) in line order (gs_pixel_line.h), as pixels8 gives
  // them.
  __m256i colourLine(std::int32_t block, float dy) const {
    const std::int32_t i = block - origin_;
    const auto channel = [&](int plane) { return _mm256_cvttps_epi32(planeAt(plane, i, dy)); };
    // Saturated to 16 and then to 8 bits: trunc kept to 0..255, the
    // out-of-range and NaN value 0x80000000 giving 0. The packs leave each
    // half's four R, G, B and A bytes in turn; the shuffle makes words.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(channel(0), channel(1)),
                                              _mm256_packs_epi32(channel(2), channel(3)));
    const __m256i pixels = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                            9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, pixels), _MM_SHUFFLE(3, 1, 2, 0));
  }
  __m256i depthLine(std::int32_t block, double dyd) const { return depthPairs(block - origin_, dyd); }

 private:
  static constexpr int kPlanes = 8;  // R, G, B, A, fog, U, V, Q

  // A plane's value at columns from index i on the row with offset dy.
  __m256 planeAt(int plane, std::int32_t i, float dy) const {
    return _mm256_add_ps(_mm256_loadu_ps(terms_[plane] + i), _mm256_set1_ps(dy * planes_[plane]->dy));
  }
  // Z of the columns from index i: 0 when not positive (or NaN), at most
  // 0xFFFFFFFF, floored (below 2^32 the low word of floor + 2^52 is the
  // integer); as columns 0, 1, 4, 5, 2, 3, 6, 7.
  __m256i depthPairs(std::int32_t i, double dyd) const {
    const __m256d zy = _mm256_set1_pd(dyd * job_.zDy);
    const auto depth4 = [&](const double* c) {
      __m256d z = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(c), zy), _mm256_set1_pd(0.5));
      z = _mm256_min_pd(_mm256_max_pd(z, _mm256_setzero_pd()), _mm256_set1_pd(4294967295.0));
      return _mm256_castpd_ps(_mm256_add_pd(_mm256_floor_pd(z), _mm256_set1_pd(4503599627370496.0)));
    };
    return _mm256_castps_si256(_mm256_shuffle_ps(depth4(z_ + i), depth4(z_ + i + 4), _MM_SHUFFLE(2, 0, 2, 0)));
  }

  // Blocks from..to (of eight columns from origin_).
  void fill(std::int32_t from, std::int32_t to) {
    const RasterJob& job = job_;
    for (std::int32_t block = from; block <= to; ++block) {
      const std::int32_t i = 8 * block;
      const __m256i lanes = _mm256_add_epi32(_mm256_set1_epi32(origin_ + i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      const __m256 dx = _mm256_sub_ps(_mm256_add_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(0.5f)),
                                      _mm256_set1_ps(job.refX));
      _mm256_store_ps(dx_ + i, dx);
      for (int k = 0; k < kPlanes; ++k)
        if (planes_[k])
          _mm256_store_ps(terms_[k] + i, _mm256_add_ps(_mm256_set1_ps(planes_[k]->value),
                                                       _mm256_mul_ps(dx, _mm256_set1_ps(planes_[k]->dx))));
      for (int half = 0; half < 2; ++half) {
        const __m128i column = half ? _mm256_extracti128_si256(lanes, 1) : _mm256_castsi256_si128(lanes);
        const __m256d dxd =
            _mm256_sub_pd(_mm256_add_pd(_mm256_cvtepi32_pd(column), _mm256_set1_pd(0.5)), _mm256_set1_pd(job.refX));
        _mm256_store_pd(z_ + i + 4 * half,
                        _mm256_add_pd(_mm256_set1_pd(job.zValue), _mm256_mul_pd(dxd, _mm256_set1_pd(job.zDx))));
      }
    }
  }

  const RasterJob& job_;
  const std::int32_t origin_;
  const RasterJob::Plane* planes_[kPlanes];
  std::int32_t doneFrom_ = 0, doneTo_ = -1;  // blocks ready
  alignas(32) double z_[kColumns];
  alignas(32) float dx_[kColumns];
  alignas(32) float terms_[kPlanes][kColumns];
};
#endif

// A triangle's edges as its row spans use them, sorted once per draw into
// those bounding a row on the left (Ai > 0), on the right (Ai < 0) and those
// holding on a whole row or none (Ai == 0), each list in edge order.
class TriangleSpans {
 public:
  explicit TriangleSpans(const RasterJob& job) : job_(job) {
    const float l[3] = {job.l0, job.l1, job.l2}, dldy[3] = {job.dl0dy, job.dl1dy, job.dl2dy};
    const float inverse[3] = {job.invDl0dx, job.invDl1dx, job.invDl2dx};
    const std::int64_t a[3] = {job.edgeA0, job.edgeA1, job.edgeA2}, b[3] = {job.edgeB0, job.edgeB1, job.edgeB2},
                       c[3] = {job.edgeC0, job.edgeC1, job.edgeC2};
    const bool tie[3] = {job.tie0 != 0, job.tie1 != 0, job.tie2 != 0};
    for (int i = 0; i < 3; ++i) {
      const Edge e{l[i], dldy[i], inverse[i], a[i] < 0 ? -a[i] : a[i], b[i], c[i], tie[i] ? 0 : 1};
      if (a[i] > 0)
        left_[leftCount_++] = e;
      else if (a[i] < 0)
        right_[rightCount_++] = e;
      else
        flat_[flatCount_++] = e;
    }
  }

  // The span of row y: false when the row draws nothing.
  bool row(std::int32_t y, std::int32_t& first, std::int32_t& last) const {
    const std::int64_t dyFixed = std::int64_t{16} * y + 8 - job_.refYFixed;
    for (int i = 0; i < flatCount_; ++i)
      if (flat_[i].b * dyFixed + flat_[i].c < flat_[i].bias) return false;
    // The float estimate with its margins.
    const float rowOffset = static_cast<float>(y) + 0.5f - job_.refY;
    float lo = static_cast<float>(job_.x0), hi = static_cast<float>(job_.x1);
    for (int i = 0; i < leftCount_; ++i) {
      const Edge& e = left_[i];
      lo = std::max(lo, job_.refX - (e.l + rowOffset * e.dldy) * e.inverse - 1.5f);
    }
    for (int i = 0; i < rightCount_; ++i) {
      const Edge& e = right_[i];
      hi = std::min(hi, job_.refX - (e.l + rowOffset * e.dldy) * e.inverse + 0.5f);
    }
    if (!(lo <= hi)) return false;
    std::int64_t fromX = std::max(gsFloorToInt(lo), job_.x0);
    std::int64_t toX = std::min(-gsFloorToInt(-hi), job_.x1);
    // Within the estimate, the columns inside every edge form one interval,
    // each edge bounding it on its side: the first and last columns the end
    // search on the fixed-point edges reaches, found by integer division.
    // An edge is inside at E = rowEdge + Ai t >= 0 (> 0 without the tie),
    // t = 16 x + 8 - refXFixed.
    const std::int64_t columnBase = 8 - std::int64_t{job_.refXFixed};
    for (int i = 0; i < leftCount_; ++i) {
      const Edge& e = left_[i];
      const std::int64_t t = ceilDiv(e.bias - (e.b * dyFixed + e.c), e.a);
      fromX = std::max(fromX, -((columnBase - t) >> 4));
    }
    for (int i = 0; i < rightCount_; ++i) {
      const Edge& e = right_[i];
      const std::int64_t t = floorDiv(e.b * dyFixed + e.c - e.bias, e.a);
      toX = std::min(toX, (t - columnBase) >> 4);
    }
    if (fromX > toX) return false;
    first = static_cast<std::int32_t>(fromX);
    last = static_cast<std::int32_t>(toX);
    return true;
  }

 private:
  // bias: 0 when E == 0 is inside (the tie), else 1; a: |Ai|.
  struct Edge {
    float l, dldy, inverse;
    std::int64_t a, b, c, bias;
  };
  // Floor and ceiling of n / d for d > 0.
  static std::int64_t floorDiv(std::int64_t n, std::int64_t d) {
    const std::int64_t q = n / d;
    return q - ((n % d != 0 && n < 0) ? 1 : 0);
  }
  static std::int64_t ceilDiv(std::int64_t n, std::int64_t d) { return -floorDiv(-n, d); }

  const RasterJob& job_;
  Edge left_[3], right_[3], flat_[3];
  int leftCount_ = 0, rightCount_ = 0, flatCount_ = 0;
};

inline void countRow(GsBandCounters* counters, std::int32_t first, std::int32_t last) {
  if (!counters) return;
  const std::uint64_t span = static_cast<std::uint64_t>(last - first + 1);
  counters->pixels += span;
  counters->rows += 1;
  counters->groups += (span + 7) / 8;
}

#ifdef __AVX2__
// Untextured triangle rows of the plain pixel stage: each group stays inside
// a block of eight columns and goes to the line-order stage with its colour
// and Z built in that order (a group whose frame and depth share a line takes
// the general road).
template <bool Blend>
void drawPlainTriangleRows(const RasterJob& job, const TriangleSpans& spans, ColumnTerms& columns,
                           std::int32_t firstRow, std::int32_t lastRow, GsBandCounters* counters) {
  const GsVertex& c = job.vertices[2];
  const __m256i flat = _mm256_set1_epi32(static_cast<int>(std::uint32_t{c.r} | std::uint32_t{c.g} << 8 |
                                                          std::uint32_t{c.b} << 16 | std::uint32_t{c.a} << 24));
  const GsBlend8 blend(job);
  alignas(32) GsSpan8 group;
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    std::int32_t first = 0, last = -1;
    if (!spans.row(y, first, last)) continue;
    columns.cover(first, last);
    const float dy = static_cast<float>(y) + 0.5f - job.refY;
    const double dyd = static_cast<double>(y) + 0.5 - static_cast<double>(job.refY);
    const GsRowAddress frameRow = GsRowAddress::of(job.frame, y), depthRow = GsRowAddress::of(job.depth, y);
    for (std::int32_t x = first; x <= last;) {
      const std::int32_t block = x & ~7, end = std::min(last, block + 7);
      const __m256i colour = job.gouraud ? columns.colourLine(block, dy) : flat;
      if (!gsShadePlainLine8<Blend>(job, blend, colour, columns.depthLine(block, dyd), block, x - block, end - x + 1,
                                    frameRow, depthRow)) {
        columns.pixels8(x, dy, dyd, group);
        gsShadePlain8(job, group, x, end - x + 1, frameRow, depthRow);
      }
      x = end + 1;
    }
    countRow(counters, first, last);
  }
}
#endif

// spriteCoordinate at columns x..x+7 into u, the same arithmetic in each
// lane.
void spriteColumns8(const RasterJob& job, std::int32_t x, float step, float* u) {
#ifdef __AVX2__
  const __m256i p = _mm256_add_epi32(_mm256_set1_epi32(x - job.spriteColumn), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256 c = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(0.5f)), _mm256_set1_ps(step)),
                           _mm256_set1_ps(job.uLeft));
  if (job.fst) {
    // trunc (0x80000000 for NaN and out-of-range values) kept to 0..0xFFFF.
    __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(c, _mm256_set1_ps(16.0f)), _mm256_set1_ps(0.5f)));
    q = _mm256_min_epi32(_mm256_max_epi32(q, _mm256_setzero_si256()), _mm256_set1_epi32(0xFFFF));
    c = _mm256_div_ps(_mm256_cvtepi32_ps(q), _mm256_set1_ps(16.0f));
  }
  _mm256_store_ps(u, c);
#else
  for (std::int32_t i = 0; i < 8; ++i) u[i] = spriteCoordinate(job, x + i, job.spriteColumn, step, job.uLeft);
#endif
}


#ifdef __AVX2__
// Sprite rows of the plain pixel stage: the texture stage's colour (or the
// sprite's) goes to the line-order stage for each group inside a block of
// eight columns, the others to the general plain stage.
template <bool Blend>
void drawPlainSpriteRows(const RasterJob& job, std::int32_t firstRow, std::int32_t lastRow, GsSpan8& group) {
  const GsVertex& colour = job.vertices[1];
  const __m256i z = _mm256_set1_epi32(static_cast<int>(clampedDepth(colour.z)));
  const float du = (job.uRight - job.uLeft) / job.spriteColumns, dv = (job.vBottom - job.vTop) / job.spriteRows;
  const GsBlend8 blend(job);
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGsLineOrder));
  const auto load = [](const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); };
  const __m256i r = load(group.r), g = load(group.g), b = load(group.b), a = load(group.a);
  const __m256i flat = gsColourWords8(r, g, b, a);
  // A 32-bit frame row's eight-pixel groups share their lines with the next
  // row: at the first row of each pair the lines two rows down are asked for
  // ahead (a frame larger than the caches, as a scaled shadow's, otherwise
  // waits for each line in turn).
  const bool ahead = job.frame.bitsPerPixel == 32 && job.frameMemory;
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    const GsRowAddress frameRow = GsRowAddress::of(job.frame, y), depthRow = GsRowAddress::of(job.depth, y);
    const float v = job.tme ? spriteCoordinate(job, y, job.spriteRow, dv, job.vTop) : 0.0f;
    const bool fetchAhead = ahead && (y & 1) == 0 && y + 2 <= lastRow;
    const GsRowAddress aheadRow = GsRowAddress::of(job.frame, fetchAhead ? y + 2 : y);
    for (std::int32_t x = job.x0; x <= job.x1; x += 8) {
      const std::int32_t count = std::min(8, job.x1 - x + 1);
      if (fetchAhead)
        _mm_prefetch(reinterpret_cast<const char*>(job.frameMemory +
                                                   aheadRow.byteAddress(job.frame, x, false, job.frameMemoryMask)),
                     _MM_HINT_T0);
      __m256i words = flat;
      if (job.tme) {
        // The texture stage replaces the colour: each group starts afresh.
        _mm256_store_si256(reinterpret_cast<__m256i*>(group.r), r);
        _mm256_store_si256(reinterpret_cast<__m256i*>(group.g), g);
        _mm256_store_si256(reinterpret_cast<__m256i*>(group.b), b);
        _mm256_store_si256(reinterpret_cast<__m256i*>(group.a), a);
        spriteColumns8(job, x, du, group.u);
        _mm256_store_ps(group.v, _mm256_set1_ps(v));
        job.textureSpan8(group, count);
        words = gsColourWords8(load(group.r), load(group.g), load(group.b), load(group.a));
      }
      const std::int32_t k = x & 7;
      // Lane i holds column k + i: line lane l takes lane (order[l] - k) mod 8.
      if (k + count <= 8 &&
          gsShadePlainLine8<Blend>(
              job, blend,
              _mm256_permutevar8x32_epi32(words, _mm256_and_si256(_mm256_sub_epi32(order, _mm256_set1_epi32(k)),
                                                                  _mm256_set1_epi32(7))),
              z, x - k, k, count, frameRow, depthRow))
        continue;
      gsShadePlain8(job, group, x, count, frameRow, depthRow);
    }
  }
}
#endif

void drawLine(const RasterJob& job, std::int32_t firstRow, std::int32_t lastRow, GsBandCounters* counters) {
  const GsVertex& v0 = job.vertices[0];
  const GsVertex& v1 = job.vertices[1];
  std::int32_t x = job.lineX0, y = job.lineY0;
  const std::int32_t xEnd = job.lineX1, yEnd = job.lineY1;
  const std::int32_t dx = std::abs(xEnd - x), dy = std::abs(yEnd - y);
  const std::int32_t sx = xEnd > x ? 1 : -1, sy = yEnd > y ? 1 : -1;
  std::int32_t err = dx - dy;
  const std::int32_t n = std::max(std::max(dx, dy), 1);
  for (std::int32_t k = 0;; ++k) {
    if (y >= firstRow && y <= lastRow && x >= job.scissorX0 && x <= job.scissorX1 && y >= job.scissorY0 &&
        y <= job.scissorY1) {
      const float t = static_cast<float>(k) / static_cast<float>(n);
      auto channel = [t](std::uint8_t c0, std::uint8_t c1) {
        return byteOf((static_cast<float>(c1) - static_cast<float>(c0)) * t + static_cast<float>(c0));
      };
      std::uint32_t r = v1.r, g = v1.g, b = v1.b, a = v1.a;
      if (job.gouraud) {
        r = channel(v0.r, v1.r);
        g = channel(v0.g, v1.g);
        b = channel(v0.b, v1.b);
        a = channel(v0.a, v1.a);
      }
      const std::uint32_t z = clampedDepth((v1.z - v0.z) * static_cast<double>(t) + v0.z);
      const std::uint32_t fog = channel(v0.f, v1.f);
      job.shadePixel(x, GsRowAddress::of(job.frame, y), GsRowAddress::of(job.depth, y), z, r, g, b, a, fog);
      if (counters) counters->pixels += 1;
    }
    if (x == xEnd && y == yEnd) break;
    const std::int32_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// The sprites the one-pixel road draws with the row-wise bilinear loop:
// blended, depth-tested without depth writes, modulated PSMCT32 texels read
// straight from local memory onto a PSMCT32 frame, nothing else per pixel.
bool linearSpriteLoop(const RasterJob& job) {
  return job.tme && job.linear && job.texturePsm == GsPsm::CT32 && !job.decodedCopy && !job.regionRepeat &&
         job.framePsm == GsPsm::CT32 && !job.fge && !job.ate && !job.date && job.fbmsk == 0 && job.abe && !job.pabe &&
         (job.ztst == 2 || job.ztst == 3) && job.zmsk && job.tfx == 0 && !gsProbeForcesOnePixelRoad();
}

// Per row the two texture rows and their weight once, then per pixel the
// row sample, the modulation and the pixel stage.
void drawLinearSpriteRows(const RasterJob& job, std::int32_t firstRow, std::int32_t lastRow, GsBandCounters* counters) {
  const GsVertex& v = job.vertices[1];
  const std::uint32_t z = clampedDepth(v.z);
  const std::uint32_t colour = v.r | (std::uint32_t{v.g} << 8) | (std::uint32_t{v.b} << 16) | (std::uint32_t{v.a} << 24);
  const float du = (job.uRight - job.uLeft) / job.spriteColumns, dv = (job.vBottom - job.vTop) / job.spriteRows;
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    const GsRowAddress frameRow = GsRowAddress::of(job.frame, y), depthRow = GsRowAddress::of(job.depth, y);
    const GsLinearRows rows = job.linearRows(spriteCoordinate(job, y, job.spriteRow, dv, job.vTop));
    for (std::int32_t x = job.x0; x <= job.x1; ++x) {
      const std::uint32_t texel = job.sampleLinearRow(spriteCoordinate(job, x, job.spriteColumn, du, job.uLeft), rows);
      const std::uint32_t out = gsTextureFunction(0, job.tcc, texel, colour);
      job.shadePixel(x, frameRow, depthRow, z, out & 0xFF, (out >> 8) & 0xFF, (out >> 16) & 0xFF, out >> 24, v.f);
    }
    countRow(counters, job.x0, job.x1);
  }
}

}  // namespace

void RasterJob::drawBand(std::int32_t firstRow, std::int32_t lastRow) const {
  if (!gsClassStatsEnabled()) {
    drawRows(firstRow, lastRow, nullptr);
    return;
  }
  GsBandCounters counters;
  const auto start = std::chrono::steady_clock::now();
  drawRows(firstRow, lastRow, &counters);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  gsCountClass(gsClassTable(), gsClassKey(*this),
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
               counters);
}

namespace {

// A shadow-sample sprite: a DECAL sprite in the shadow whose texels come
// from the shadow (or 1:1 memory) at the sample scale, two sample rows a
// pixel row, columns stepped in 16.16 fixed point.
void drawShadowSampleRows(const RasterJob& job, std::int32_t firstRow, std::int32_t lastRow,
                          GsBandCounters* counters) {
  firstRow = std::max(firstRow, job.y0);
  lastRow = std::min(lastRow, job.y1);
  if (job.x0 > job.x1 || firstRow > lastRow) return;
  thread_local std::vector<std::uint32_t> scratch;
  const float dsx = (job.uRight - job.uLeft) / job.spriteColumns * job.sampleScaleX;
  const float t = (static_cast<float>(job.x0 - job.spriteColumn) + 0.5f) * dsx + job.sampleScaleX * job.uLeft - 0.5f;
  const float tEnd = t + static_cast<float>(job.x1 - job.x0) * dsx;
  const std::int32_t lastColumn = job.sampleLastColumn, lastSampleRow = job.sampleLastRow;
  const std::int32_t windowStart = std::clamp(gsFloorToInt(std::min(t, tEnd)), 0, lastColumn);
  const std::int32_t windowEnd = std::clamp(gsFloorToInt(std::max(t, tEnd)) + 1, 0, lastColumn);
  const std::int32_t windowWidth = windowEnd - windowStart + 1;
  scratch.resize(std::size_t(windowWidth) * 2);
  const float dsy = (job.vBottom - job.vTop) / job.spriteRows * job.sampleScaleY;
  const std::int64_t step = std::llround(static_cast<double>(dsx) * 65536.0);
  const std::int64_t start = std::llround((static_cast<double>(t) - windowStart) * 65536.0);
  const GsVertex& colour = job.vertices[1];
  auto sampleAt = [&](std::int32_t x, std::int32_t y) {
    const std::uint32_t unit = job.sampleSwizzle.unitAt(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    std::uint32_t v;
    std::memcpy(&v, job.sampleMemory + ((unit * 4) & (job.sampleMask & ~3u)), 4);
    return v;
  };
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    const float sy = (static_cast<float>(y - job.spriteRow) + 0.5f) * dsy + job.sampleScaleY * job.vTop - 0.5f;
    const std::int32_t r = gsFloorToInt(sy);
    const std::uint32_t fv = static_cast<std::uint32_t>(gsTruncToInt((sy - static_cast<float>(r)) * 256.0f + 0.5f));
    const std::int32_t top = std::clamp(r, 0, lastSampleRow), bottom = std::clamp(r + 1, 0, lastSampleRow);
    std::uint32_t* row0 = scratch.data();
    std::uint32_t* row1 = scratch.data() + windowWidth;
    for (std::int32_t i = 0; i < windowWidth; ++i) {
      row0[i] = sampleAt(windowStart + i, top);
      row1[i] = sampleAt(windowStart + i, bottom);
    }
    const GsRowAddress frameRow = GsRowAddress::of(job.frame, y), depthRow = GsRowAddress::of(job.depth, y);
    for (std::int32_t x = job.x0; x <= job.x1; ++x) {
      const std::int64_t at = start + std::int64_t{x - job.x0} * step;
      const std::int32_t i = at < 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(at >> 16, windowWidth - 1));
      const std::int32_t next = std::min(i + 1, windowWidth - 1);
      const std::uint32_t fu = static_cast<std::uint32_t>(((at & 0xFFFF) + 128) >> 8);
      const std::uint32_t texel = gsMixFour(row0[i], row0[next], row1[i], row1[next], fu, std::min(fv, 256u));
      const std::uint32_t a = job.tcc ? texel >> 24 : colour.a;
      job.shadePixel(x, frameRow, depthRow, 0, texel & 0xFF, (texel >> 8) & 0xFF, (texel >> 16) & 0xFF, a, 0);
    }
    countRow(counters, job.x0, job.x1);
  }
}

}  // namespace

void RasterJob::drawRows(std::int32_t firstRow, std::int32_t lastRow, GsBandCounters* counters) const {
  if (shadowSample) {
    drawShadowSampleRows(*this, firstRow, lastRow, counters);
    return;
  }
  if (line) {
    drawLine(*this, firstRow, lastRow, counters);
    return;
  }
  if (scalarRoadForced() || gsProbeForcesOnePixelRoad() || (tme && textureOverlapsTarget)) {
    drawRowsScalar(firstRow, lastRow, counters);
    return;
  }
  firstRow = std::max(firstRow, y0);
  lastRow = std::min(lastRow, y1);
  if (x0 > x1) return;
  alignas(32) GsSpan8 group;
  // shadeSpan8, with the plain class's pixel stage chosen once.
  const bool plain = gsPlainPixelStage(*this);
  auto shade = [&](std::int32_t x, std::int32_t count, const GsRowAddress& frameRow, const GsRowAddress& depthRow) {
    if (ztst == 0) return;
    if (tme) textureSpan8(group, count);
    if (plain)
      gsShadePlain8(*this, group, x, count, frameRow, depthRow);
    else
      shadePixels8(group, x, count, frameRow, depthRow);
  };
  if (sprite) {
    const GsVertex& colour = vertices[1];
    const std::uint32_t z = clampedDepth(colour.z);
    const float du = (uRight - uLeft) / spriteColumns, dv = (vBottom - vTop) / spriteRows;
    // Z and fog are the same for every lane; the colour too unless the
    // texture stage replaces it, when each group starts afresh.
    auto fillColour = [&] {
      std::fill_n(group.r, 8, colour.r);
      std::fill_n(group.g, 8, colour.g);
      std::fill_n(group.b, 8, colour.b);
      std::fill_n(group.a, 8, colour.a);
    };
    // Sprites leave the pixel centre offsets unused.
    for (std::int32_t i = 0; i < 8; ++i) {
      group.offset[i] = 0.0f;
      group.z[i] = z;
      group.fog[i] = colour.f;
      group.u[i] = group.v[i] = 0.0f;
    }
    fillColour();
#ifdef __AVX2__
    if (plain) {
      if (abe)
        drawPlainSpriteRows<true>(*this, firstRow, lastRow, group);
      else
        drawPlainSpriteRows<false>(*this, firstRow, lastRow, group);
      for (std::int32_t y = firstRow; y <= lastRow; ++y) countRow(counters, x0, x1);
      return;
    }
#endif
    for (std::int32_t y = firstRow; y <= lastRow; ++y) {
      const GsRowAddress frameRow = GsRowAddress::of(frame, y), depthRow = GsRowAddress::of(depth, y);
      const float v = tme ? spriteCoordinate(*this, y, spriteRow, dv, vTop) : 0.0f;
      for (std::int32_t x = x0; x <= x1; x += 8) {
        const std::int32_t count = std::min(8, x1 - x + 1);
        if (tme) {
          fillColour();
          spriteColumns8(*this, x, du, group.u);
          std::fill_n(group.v, 8, v);
        }
        shade(x, count, frameRow, depthRow);
      }
      countRow(counters, x0, x1);
    }
    return;
  }
  const TriangleSpans spans(*this);
#ifdef __AVX2__
  if (ColumnTerms::fits(*this)) {
    ColumnTerms columns(*this);
    if (plain && !tme) {
      if (abe)
        drawPlainTriangleRows<true>(*this, spans, columns, firstRow, lastRow, counters);
      else
        drawPlainTriangleRows<false>(*this, spans, columns, firstRow, lastRow, counters);
      return;
    }
    for (std::int32_t y = firstRow; y <= lastRow; ++y) {
      std::int32_t first = 0, last = -1;
      if (!spans.row(y, first, last)) continue;
      columns.cover(first, last);
      const float dy = static_cast<float>(y) + 0.5f - refY;
      const double dyd = static_cast<double>(y) + 0.5 - static_cast<double>(refY);
      const GsRowAddress frameRow = GsRowAddress::of(frame, y), depthRow = GsRowAddress::of(depth, y);
      for (std::int32_t x = first; x <= last; x += 8) {
        columns.pixels8(x, dy, dyd, group);
        shade(x, std::min(8, last - x + 1), frameRow, depthRow);
      }
      countRow(counters, first, last);
    }
    return;
  }
#endif
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    std::int32_t first = 0, last = -1;
    if (!spans.row(y, first, last)) continue;
    const float dy = static_cast<float>(y) + 0.5f - refY;
    const double dyd = static_cast<double>(y) + 0.5 - static_cast<double>(refY);
    const GsRowAddress frameRow = GsRowAddress::of(frame, y), depthRow = GsRowAddress::of(depth, y);
    for (std::int32_t x = first; x <= last; x += 8) {
      const std::int32_t count = std::min(8, last - x + 1);
      trianglePixels8(*this, x, dy, dyd, group);
      shade(x, count, frameRow, depthRow);
    }
    countRow(counters, first, last);
  }
}

void RasterJob::drawRowsScalar(std::int32_t firstRow, std::int32_t lastRow, GsBandCounters* counters) const {
  if (shadowSample) {
    drawShadowSampleRows(*this, firstRow, lastRow, counters);
    return;
  }
  firstRow = std::max(firstRow, y0);
  lastRow = std::min(lastRow, y1);
  if (x0 > x1) return;
  GsProbeSettings& probe = gsProbeSettings();
  const bool probing = probe.enabled;
  // The texel and the textured colour (the vertex colour untextured).
  auto textured = [&](const PixelValues& p, std::uint32_t& texel) {
    const std::uint32_t colour = p.r | (p.g << 8) | (p.b << 16) | (p.a << 24);
    if (!tme) return colour;
    texel = sampleTexture(p.u, p.v);
    return gsTextureFunction(tfx, tcc, texel, colour);
  };
  if (sprite && linearSpriteLoop(*this)) {
    drawLinearSpriteRows(*this, firstRow, lastRow, counters);
    return;
  }
  if (sprite) {
    const GsVertex& v = vertices[1];
    PixelValues p;
    p.z = clampedDepth(v.z);
    p.r = v.r;
    p.g = v.g;
    p.b = v.b;
    p.a = v.a;
    p.fog = v.f;
    // The rows of a sprite holding the probed pixel go through the probe.
    const bool watched = probing && probe.x >= x0 && probe.x <= x1 && probe.y >= firstRow && probe.y <= lastRow;
    const ProbeContext context{this, &probe, p.z, p.fog, p.r | (p.g << 8) | (p.b << 16) | (p.a << 24)};
    const float du = (uRight - uLeft) / spriteColumns, dv = (vBottom - vTop) / spriteRows;
    for (std::int32_t y = firstRow; y <= lastRow; ++y) {
      const GsRowAddress frameRow = GsRowAddress::of(frame, y), depthRow = GsRowAddress::of(depth, y);
      p.v = tme ? spriteCoordinate(*this, y, spriteRow, dv, vTop) : 0.0f;
      for (std::int32_t x = x0; x <= x1; ++x) {
        p.u = tme ? spriteCoordinate(*this, x, spriteColumn, du, uLeft) : 0.0f;
        std::uint32_t texel = 0;
        const std::uint32_t out = textured(p, texel);
        const std::uint32_t r = out & 0xFF, g = (out >> 8) & 0xFF, b = (out >> 16) & 0xFF, a = out >> 24;
        if (watched)
          context.shadePixel(x, y, frameRow, depthRow, p.u, p.v, texel, r, g, b, a);
        else
          shadePixel(x, frameRow, depthRow, p.z, r, g, b, a, p.fog);
      }
      countRow(counters, x0, x1);
    }
    return;
  }
  const TriangleSpans spans(*this);
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    std::int32_t first = 0, last = -1;
    if (!spans.row(y, first, last)) continue;
    const float dy = static_cast<float>(y) + 0.5f - refY;
    const double dyd = static_cast<double>(y) + 0.5 - static_cast<double>(refY);
    const GsRowAddress frameRow = GsRowAddress::of(frame, y), depthRow = GsRowAddress::of(depth, y);
    for (std::int32_t x = first; x <= last; ++x) {
      const PixelValues p = trianglePixel(*this, x, dy, dyd);
      std::uint32_t texel = 0;
      const std::uint32_t out = textured(p, texel);
      if (probing && x == probe.x && y == probe.y)
        probeTrianglePixel(*this, probe, x, y, frameRow, depthRow, p.z, p.r | (p.g << 8) | (p.b << 16) | (p.a << 24),
                           p.u, p.v, texel, out, p.fog);
      else
        shadePixel(x, frameRow, depthRow, p.z, out & 0xFF, (out >> 8) & 0xFF, (out >> 16) & 0xFF, out >> 24, p.fog);
    }
    countRow(counters, first, last);
  }
}

void RasterJob::shadeSpan8(GsSpan8& group, std::int32_t x, std::int32_t count, const GsRowAddress& frameRow,
                           const GsRowAddress& depthRow) const {
  if (ztst == 0) return;
  if (tme) textureSpan8(group, count);
  shadePixels8(group, x, count, frameRow, depthRow);
}
