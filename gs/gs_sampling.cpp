// Texture sampling of the software rasteriser: wrapping, texel fetch in the
// eight texel classes, CLUT colours, nearest and bilinear filtering and the
// texture function, in the one-pixel form and the eight-lane form. The job is
// read only; the one state written is the back end's CLUT colour cache, which
// only the thread that draws for the back end reaches.

#include <cassert>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "gs/gs_cpu_backend.h"
#include "gs/gs_pixel_rules.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_reference.h"

namespace {

constexpr std::uint32_t kMagenta = 0xFFFF00FFu;
constexpr std::uint32_t kMemoryMask = kGsLocalMemorySize - 1;

constinit thread_local bool tRasterThread = false;

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint32_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The precomputed rule: c AND mask, then at least the lower bound, else at
// most the upper.
inline std::uint32_t wrapMasked(std::int32_t c, std::uint32_t mask, std::uint32_t lower, std::uint32_t upper) {
  const auto m = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) & mask);
  if (m < static_cast<std::int32_t>(lower)) return lower;
  return static_cast<std::uint32_t>(std::min(m, static_cast<std::int32_t>(upper)));
}

// Each axis by its own mode (used when either axis has REGION_REPEAT).
inline std::uint32_t wrapByMode(std::int32_t c, std::uint8_t mode, std::int32_t size, std::uint32_t minimum,
                                std::uint32_t maximum) {
  switch (mode) {
    case 0: return static_cast<std::uint32_t>(c) & static_cast<std::uint32_t>(size - 1);
    case 1: return static_cast<std::uint32_t>(std::min(size - 1, std::max(0, c)));
    case 2:
      return static_cast<std::uint32_t>(
          std::min(static_cast<std::int32_t>(maximum), std::max(static_cast<std::int32_t>(minimum), c)));
    default: return (static_cast<std::uint32_t>(c) & minimum) | maximum;
  }
}

// Two channels a 32-bit lane: a * (256 - w) + b * w, rounded, per channel.
inline std::uint32_t mixPairs(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
  const std::uint32_t iw = 256 - w;
  const std::uint32_t lo = (((a & 0x00FF00FFu) * iw + (b & 0x00FF00FFu) * w + 0x00800080u) >> 8) & 0x00FF00FFu;
  const std::uint32_t hi = ((((a >> 8) & 0x00FF00FFu) * iw + ((b >> 8) & 0x00FF00FFu) * w + 0x00800080u) >> 8) &
                           0x00FF00FFu;
  return lo | (hi << 8);
}

inline std::uint32_t mixFour(std::uint32_t t00, std::uint32_t t10, std::uint32_t t01, std::uint32_t t11,
                             std::uint32_t fu, std::uint32_t fv) {
  return mixPairs(mixPairs(t00, t10, fu), mixPairs(t01, t11, fu), fv);
}

// The weight in 1/256 of the texel above floor(x), and that floor.
inline void tapOf(float x, std::int32_t& lower, std::uint32_t& weight) {
  const float shifted = x - 0.5f;
  lower = gsFloorToInt(shifted);
  const float fraction = gsBilinearFraction(shifted, lower);
  weight = static_cast<std::uint32_t>(gsTruncToInt(fraction * 256.0f + 0.5f));
}

inline std::int32_t nextIndex(std::int32_t i) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u);
}

inline std::uint32_t colourWord(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

}  // namespace

void gsSetRasterThread(bool isRasterThread) { tRasterThread = isRasterThread; }
bool gsOnRasterThread() { return tRasterThread; }

std::uint32_t RasterJob::wrapU(std::int32_t u) const {
  if (!regionRepeat) return wrapMasked(u, uMask, uLower, uUpper);
  return wrapByMode(u, wms, texWidth, minU, maxU);
}

std::uint32_t RasterJob::wrapV(std::int32_t v) const {
  if (!regionRepeat) return wrapMasked(v, vMask, vLower, vUpper);
  return wrapByMode(v, wmt, texHeight, minV, maxV);
}

std::uint32_t RasterJob::clutColour(std::uint32_t index) const {
  if (decodedPalette) return decodedPalette[index];
  assert(!gsOnRasterThread() && "raster-thread jobs carry a decoded copy or palette");
  GsClutColourCache& cache = backend->clutColourCache();
  index &= 0xFF;
  if (cache.stamps[index] != cache.generation) {
    cache.colours[index] = referenceClutLookup(*backend, *context, index, cpsm, csm, csa, texturePsm);
    cache.stamps[index] = cache.generation;
  }
  return cache.colours[index];
}

std::uint32_t RasterJob::fetchTexel(std::uint32_t u, std::uint32_t v) const {
  const std::uint32_t unit = texture.unitAt(u, v);
  const std::uint8_t* memory = textureMemory;
  const GsTexaState texa{ta0, aem, ta1};
  switch (texelClass) {
    case 0: return load32(memory + ((unit * 4) & (kMemoryMask & ~3u)));
    case 1: return applyTexa(texa, texturePsm, load32(memory + ((unit * 4) & (kMemoryMask & ~3u))) & 0x00FFFFFFu);
    case 2: return applyTexa(texa, texturePsm, gsExpand16(load16(memory + ((unit * 2) & (kMemoryMask & ~1u)))));
    case 3: return clutColour(memory[unit & kMemoryMask]);
    case 4: return clutColour(load32(memory + ((unit * 4) & (kMemoryMask & ~3u))) >> 24);
    case 5: {
      const std::uint32_t byte = memory[(unit >> 1) & kMemoryMask];
      return clutColour((unit & 1) ? byte >> 4 : byte & 0x0F);
    }
    case 6: return clutColour((load32(memory + ((unit * 4) & (kMemoryMask & ~3u))) >> 24) & 0x0F);
    case 7: return clutColour(load32(memory + ((unit * 4) & (kMemoryMask & ~3u))) >> 28);
    default: return kMagenta;
  }
}

namespace {

// A wrapped texel from the decoded copy, else fetched.
inline std::uint32_t texelAt(const RasterJob& job, std::uint32_t u, std::uint32_t v) {
  if (job.decodedCopy)
    return job.decodedCopy[(u - job.decodedOriginU) + (v - job.decodedOriginV) * job.decodedStride];
  return job.fetchTexel(u, v);
}

}  // namespace

std::uint32_t RasterJob::sampleNearest(std::int32_t u, std::int32_t v) const {
  return texelAt(*this, wrapU(u), wrapV(v));
}

GsBilinearTap RasterJob::bilinearU(float u) const {
  std::int32_t i0;
  GsBilinearTap tap;
  tapOf(u, i0, tap.weight);
  tap.lower = wrapU(i0);
  tap.upper = wrapU(nextIndex(i0));
  return tap;
}

GsBilinearTap RasterJob::bilinearV(float v) const {
  std::int32_t j0;
  GsBilinearTap tap;
  tapOf(v, j0, tap.weight);
  tap.lower = wrapV(j0);
  tap.upper = wrapV(nextIndex(j0));
  return tap;
}

std::uint32_t RasterJob::sampleBilinear(float u, float v) const {
  const GsBilinearTap tu = bilinearU(u), tv = bilinearV(v);
  const std::uint32_t t00 = texelAt(*this, tu.lower, tv.lower), t10 = texelAt(*this, tu.upper, tv.lower);
  const std::uint32_t t01 = texelAt(*this, tu.lower, tv.upper), t11 = texelAt(*this, tu.upper, tv.upper);
  if (t00 == t10 && t00 == t01 && t00 == t11) return t00;
  return mixFour(t00, t10, t01, t11, tu.weight, tv.weight);
}

std::uint32_t RasterJob::sampleTexture(float u, float v) const {
  if (linear) return sampleBilinear(u, v);
  return sampleNearest(gsTruncToInt(u), gsTruncToInt(v));
}

std::uint32_t RasterJob::texturePixel(float u, float v, std::uint32_t colour) const {
  return gsTextureFunction(tfx, tcc, sampleTexture(u, v), colour);
}

GsLinearRows RasterJob::linearRows(float v) const {
  const GsBilinearTap tv = bilinearV(v);
  GsLinearRows rows;
  rows.top = GsRowAddress::of(texture, static_cast<std::int32_t>(tv.lower));
  rows.bottom = GsRowAddress::of(texture, static_cast<std::int32_t>(tv.upper));
  rows.weight = tv.weight;
  return rows;
}

std::uint32_t RasterJob::sampleLinearRow(float u, const GsLinearRows& rows) const {
  const GsBilinearTap tu = bilinearU(u);
  const std::uint32_t pageMask = (1u << texture.pageWidthLog2) - 1;
  const auto read = [&](const GsRowAddress& row, std::uint32_t column) {
    const std::uint32_t unit =
        (((column >> texture.pageWidthLog2) + row.rowBase) << texture.unitsPerPageLog2) + row.slice[column & pageMask];
    return load32(textureMemory + ((unit * 4) & (kMemoryMask & ~3u)));
  };
  const std::uint32_t t00 = read(rows.top, tu.lower);
  if (tu.weight == 0 && rows.weight == 0) return t00;
  if (rows.weight == 0) return mixPairs(t00, read(rows.top, tu.upper), tu.weight);
  const std::uint32_t t01 = read(rows.bottom, tu.lower);
  if (tu.weight == 0) return mixPairs(t00, t01, rows.weight);
  const std::uint32_t t10 = read(rows.top, tu.upper), t11 = read(rows.bottom, tu.upper);
  if (t00 == t10 && t00 == t01 && t00 == t11) return t00;
  return mixFour(t00, t10, t01, t11, tu.weight, rows.weight);
}

void wrapTexelCoords8(const RasterJob& job, std::int32_t* u, std::int32_t* v) {
  for (int i = 0; i < 8; ++i) {
    u[i] = static_cast<std::int32_t>(job.wrapU(u[i]));
    v[i] = static_cast<std::int32_t>(job.wrapV(v[i]));
  }
}

void RasterJob::textureSpan8(GsSpan8& group, std::int32_t count) const {
  if (!tme) return;
  for (std::int32_t i = 0; i < count && i < 8; ++i) {
    const std::uint32_t out =
        texturePixel(group.u[i], group.v[i], colourWord(group.r[i], group.g[i], group.b[i], group.a[i]));
    group.r[i] = out & 0xFF;
    group.g[i] = (out >> 8) & 0xFF;
    group.b[i] = (out >> 16) & 0xFF;
    group.a[i] = out >> 24;
  }
}
