// Texture sampling of the software rasteriser: wrapping, texel fetch in the
// eight texel classes, CLUT colours, nearest and bilinear filtering and the
// texture function, in the one-pixel form and the eight-lane form. The job is
// read only; the one state written is the back end's CLUT colour cache, which
// only the thread that draws for the back end reaches.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "gs/gs_cpu_backend.h"
#include "gs/gs_pixel_rules.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_reference.h"
#include "platform/bytes.h"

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
  return gsMixFour(t00, t10, t01, t11, tu.weight, tv.weight);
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
  if (rows.weight == 0) return gsMixPairs(t00, read(rows.top, tu.upper), tu.weight);
  const std::uint32_t t01 = read(rows.bottom, tu.lower);
  if (tu.weight == 0) return gsMixPairs(t00, t01, rows.weight);
  const std::uint32_t t10 = read(rows.top, tu.upper), t11 = read(rows.bottom, tu.upper);
  if (t00 == t10 && t00 == t01 && t00 == t11) return t00;
  return gsMixFour(t00, t10, t01, t11, tu.weight, rows.weight);
}

#if defined(__AVX2__)

namespace {

inline __m256i splat(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

// A constant in all eight lanes, read from memory: GCC 12 builds each
// _mm256_set1_epi32 of a constant in an integer register and broadcasts it,
// three instructions at every use.
template <std::uint32_t K>
inline __m256i lanes() {
  static constexpr std::uint32_t kValue = K;
  return _mm256_broadcastd_epi32(_mm_loadu_si32(&kValue));
}

// The precomputed wrap rule (no REGION_REPEAT on either axis) on eight
// coordinates: c AND mask, then at least lower, else at most upper.
inline __m256i wrapMasked8(__m256i c, __m256i mask, __m256i lower, __m256i upper) {
  const __m256i m = _mm256_and_si256(c, mask);
  return _mm256_blendv_epi8(_mm256_min_epi32(m, upper), lower, _mm256_cmpgt_epi32(lower, m));
}

// The wrap rule of one axis on eight coordinates.
inline __m256i wrapAxis8(__m256i c, bool regionRepeat, std::uint8_t mode, std::uint32_t mask, std::uint32_t lower,
                         std::uint32_t upper, std::int32_t size, std::uint32_t minimum, std::uint32_t maximum) {
  if (!regionRepeat) return wrapMasked8(c, splat(mask), splat(lower), splat(upper));
  switch (mode) {
    case 0: return _mm256_and_si256(c, _mm256_set1_epi32(size - 1));
    case 1: return _mm256_min_epi32(_mm256_set1_epi32(size - 1), _mm256_max_epi32(_mm256_setzero_si256(), c));
    case 2: return _mm256_min_epi32(splat(maximum), _mm256_max_epi32(splat(minimum), c));
    default: return _mm256_or_si256(_mm256_and_si256(c, splat(minimum)), splat(maximum));
  }
}

inline __m256i wrapU8(const RasterJob& j, __m256i u) {
  return wrapAxis8(u, j.regionRepeat != 0, j.wms, j.uMask, j.uLower, j.uUpper, j.texWidth, j.minU, j.maxU);
}
inline __m256i wrapV8(const RasterJob& j, __m256i v) {
  return wrapAxis8(v, j.regionRepeat != 0, j.wmt, j.vMask, j.vLower, j.vUpper, j.texHeight, j.minV, j.maxV);
}

// The taps of eight coordinates by bilinearU/V's rule (gsFloorToInt,
// gsBilinearFraction): the floor of x - 0.5 and the weight in 1/256 above
// it, as 16-bit pairs (w | w << 16). The floor is rounded in float, then
// converted: below 2^23 both steps are exact, above it x is whole, and
// outside int the conversion gives the out-of-range value as truncation
// does. The fraction is then exact and in [0, 1) whenever the floor is in
// range; it is 0 for whole or out-of-range x, and NaN for NaN and
// infinities, which the max turns to 0. 256 f is exact, so the fused
// multiply-add rounds as the multiply and add do.
inline void tapPairs8(__m256 x, __m256i& lower, __m256i& weightPairs) {
  const __m256 shifted = _mm256_sub_ps(x, _mm256_set1_ps(0.5f));
  const __m256 floored = _mm256_round_ps(shifted, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  lower = _mm256_cvttps_epi32(floored);
  const __m256 f = _mm256_max_ps(_mm256_sub_ps(shifted, floored), _mm256_setzero_ps());
#if defined(__FMA__)
  const __m256 scaled = _mm256_fmadd_ps(f, _mm256_set1_ps(256.0f), _mm256_set1_ps(0.5f));
#else
  const __m256 scaled = _mm256_add_ps(_mm256_mul_ps(f, _mm256_set1_ps(256.0f)), _mm256_set1_ps(0.5f));
#endif
  // The low half of each weight into both halves.
  const __m256i pairs = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5, 8,
                                         9, 8, 9, 12, 13, 12, 13);
  weightPairs = _mm256_shuffle_epi8(_mm256_cvttps_epi32(scaled), pairs);
}

// Eight texels as two registers of 16-bit channels: R and B in `lo`, G and A
// in `hi` (each 0..255).
struct Channels8 {
  __m256i lo, hi;
};
inline Channels8 split8(__m256i t) { return {_mm256_and_si256(t, lanes<0x00FF00FFu>()), _mm256_srli_epi16(t, 8)}; }

// mixPairs on eight lanes, per 16-bit channel: (a * iw + b * w + 128) >> 8,
// iw = 256 - w.
inline __m256i mixChannel8(__m256i a, __m256i b, __m256i iw, __m256i w) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, iw), _mm256_mullo_epi16(b, w)),
                                            lanes<0x00800080u>()),
                           8);
}
// Both registers of channels, the weights as 16-bit pairs (w | w << 16).
inline Channels8 mixChannels8(const Channels8& a, const Channels8& b, __m256i w16) {
  const __m256i iw = _mm256_sub_epi16(lanes<0x01000100u>(), w16);
  return {mixChannel8(a.lo, b.lo, iw, w16), mixChannel8(a.hi, b.hi, iw, w16)};
}

// gsExpand16 on eight lanes.
inline __m256i expand16x8(__m256i p) {
  const __m256i five = lanes<0x1Fu>();
  const __m256i r = _mm256_slli_epi32(_mm256_and_si256(p, five), 3);
  const __m256i g = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(p, 5), five), 11);
  const __m256i b = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(p, 10), five), 19);
  const __m256i a = _mm256_slli_epi32(_mm256_and_si256(p, lanes<0x8000u>()), 16);
  return _mm256_or_si256(_mm256_or_si256(r, g), _mm256_or_si256(b, a));
}

// applyTexa on eight lanes.
inline __m256i texa8(const RasterJob& j, __m256i value) {
  const bool sixteen = j.texturePsm == GsPsm::CT16 || j.texturePsm == GsPsm::CT16S;
  if (!sixteen && j.texturePsm != GsPsm::CT24) return value;
  const __m256i rgb = _mm256_and_si256(value, lanes<0x00FFFFFFu>());
  __m256i alpha = splat(std::uint32_t{j.ta0} << 24);
  if (j.aem) alpha = _mm256_andnot_si256(_mm256_cmpeq_epi32(rgb, _mm256_setzero_si256()), alpha);
  if (sixteen) alpha = _mm256_blendv_epi8(alpha, splat(std::uint32_t{j.ta1} << 24), _mm256_srai_epi32(value, 31));
  return _mm256_or_si256(rgb, alpha);
}

// Eight 32-bit lanes as four 64-bit words in general registers, lanes 2k
// and 2k + 1 the low and high halves of word k.
struct OffsetPairs {
  std::uint64_t pair[4];
};
inline OffsetPairs offsetPairs(__m256i offsets) {
  const __m128i lo = _mm256_castsi256_si128(offsets), hi = _mm256_extracti128_si256(offsets, 1);
  return {{static_cast<std::uint64_t>(_mm_cvtsi128_si64(lo)), static_cast<std::uint64_t>(_mm_extract_epi64(lo, 1)),
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(hi)), static_cast<std::uint64_t>(_mm_extract_epi64(hi, 1))}};
}

// Eight 32-bit loads at signed byte offsets from a base. Eight scalar loads
// into a vector measured faster than one vector gather here (an EPYC,
// Zen 3): 10-12 ns against 15-24 ns for four of them.
inline __m256i gather32(const std::uint8_t* base, __m256i offsets) {
  const OffsetPairs q = offsetPairs(offsets);
  const std::uint64_t q0 = q.pair[0], q1 = q.pair[1], q2 = q.pair[2], q3 = q.pair[3];
  const auto at = [base](std::uint64_t offset) {
    return static_cast<int>(load32(base + static_cast<std::int32_t>(static_cast<std::uint32_t>(offset))));
  };
  __m128i a = _mm_cvtsi32_si128(at(q0));
  a = _mm_insert_epi32(a, at(q0 >> 32), 1);
  a = _mm_insert_epi32(a, at(q1), 2);
  a = _mm_insert_epi32(a, at(q1 >> 32), 3);
  __m128i b = _mm_cvtsi32_si128(at(q2));
  b = _mm_insert_epi32(b, at(q2 >> 32), 1);
  b = _mm_insert_epi32(b, at(q3), 2);
  b = _mm_insert_epi32(b, at(q3 >> 32), 3);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

inline __m256i gatherWords(const std::uint8_t* memory, __m256i byteAddress) { return gather32(memory, byteAddress); }

// The byte at each address (read as the aligned word that holds it).
inline __m256i gatherBytes(const std::uint8_t* memory, __m256i address) {
  const __m256i word = gatherWords(memory, _mm256_and_si256(address, lanes<~3u>()));
  const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(address, lanes<3u>()), 3);
  return _mm256_and_si256(_mm256_srlv_epi32(word, shift), lanes<0xFFu>());
}

inline __m256i clut8(const RasterJob& j, __m256i index) {
  // A vector gather: beside gather32's scalar loads of the indexes it
  // measured faster than scalar loads for T4 and T8H (slower by a little
  // for T8 bilinear).
  if (j.decodedPalette) return _mm256_i32gather_epi32(reinterpret_cast<const int*>(j.decodedPalette), index, 4);
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), index);
  for (std::uint32_t& lane : lanes) lane = j.clutColour(lane);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}

// Eight wrapped coordinates of one axis split into the parts an address is
// built from: for local memory the page term and the offset-table term, for
// the PSMCT32 arrangement the byte-address part and for a decoded copy the
// index term (both in `page`).
struct Axis8 {
  __m256i page, inPage;
};

// The PSMCT32 arrangement (CT32, CT24, T8H, T4HL and T4HH textures: texel
// classes 0, 1, 4, 6 and 7, read by whole words) places the bits of x and y
// apart: its table entry is a term of x's low six bits plus a term of y's
// low five plus table[0], so a texel's byte address is the sum of a column
// part and a row part (ct32ColumnBytes, ct32RowBytes).
inline bool arrangedAsCt32(const RasterJob& j) {
  switch (j.texturePsm) {
    case GsPsm::CT32:
    case GsPsm::CT24:
    case GsPsm::T8H:
    case GsPsm::T4HL:
    case GsPsm::T4HH: return true;
    default: return false;
  }
}
// The texel classes read from whole 32-bit words.
constexpr bool readByWords(int texelClass) {
  return texelClass <= 1 || texelClass == 4 || texelClass == 6 || texelClass == 7;
}
// The bits of v under mask moved up by shift.
template <std::uint32_t Mask, int Shift>
inline __m256i bitsUp(__m256i v) {
  return _mm256_slli_epi32(_mm256_and_si256(v, lanes<Mask>()), Shift);
}

// Bits 0-2 of each lane looked up in `low` (into byte 0) and bits 3-4 in
// `high` (into byte 1), both 16-entry byte tables.
inline __m256i lookUpLowBits(__m256i x, __m256i low, __m256i high) {
  return _mm256_or_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, lanes<7u>())),
                         _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_slli_epi32(x, 5), lanes<0x300u>())));
}
// A 16-entry byte table in both halves of a register: the eight given, then
// zeros.
inline __m256i byteTable(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f,
                         std::uint8_t g, std::uint8_t h) {
  const auto n = [](std::uint8_t x) { return static_cast<char>(x); };
  return _mm256_setr_epi8(n(a), n(b), n(c), n(d), n(e), n(f), n(g), n(h), 0, 0, 0, 0, 0, 0, 0, 0, n(a), n(b), n(c),
                          n(d), n(e), n(f), n(g), n(h), 0, 0, 0, 0, 0, 0, 0, 0);
}

// A wrapped column's part of the byte address (4 x its table term, and the
// page column x 4 x 2048): x bit 0 to bit 2, bits 1-2 to 4-5, bit 3 to 8,
// bit 4 to 10, bit 5 and the page bits above it from 12 up.
inline __m256i ct32ColumnBytes(__m256i x) {
  const __m256i in = lookUpLowBits(x, byteTable(0x00, 0x04, 0x10, 0x14, 0x20, 0x24, 0x30, 0x34),
                                   byteTable(0x00, 0x01, 0x04, 0x05, 0, 0, 0, 0));
  return _mm256_or_si256(in, bitsUp<~31u, 7>(x));
}

// A wrapped row's part: 4 x its table term (y bit 0 to bit 3, bits 1-2 to
// 6-7, bit 3 to 9, bit 4 to 11), the page row and the start block's offset.
struct Ct32Rows {
  __m256i pageStep, base;
};
inline Ct32Rows ct32Rows(const RasterJob& j) {
  const GsSwizzle& s = j.texture;
  return {splat(s.widthInPages << 13), splat((s.basePage << 13) + (std::uint32_t{s.table[0]} << 2))};
}
inline __m256i ct32RowBytes(const Ct32Rows& rows, __m256i y) {
  const __m256i in = lookUpLowBits(y, byteTable(0x00, 0x08, 0x40, 0x48, 0x80, 0x88, 0xC0, 0xC8),
                                   byteTable(0x00, 0x02, 0x08, 0x0A, 0, 0, 0, 0));
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(y, 5), rows.pageStep), rows.base),
                          in);
}

// The texels of a class read by words from their words: 0 (CT32, Z32) as
// they are, 1 (CT24, Z24) by 24 bits and TEXA, 4 (T8H) by the top byte, 6
// (T4HL) by bits 24-27 and 7 (T4HH) by bits 28-31 through the CLUT.
template <int Class>
inline __m256i decodeWords8(const RasterJob& j, __m256i word) {
  static_assert(readByWords(Class));
  if constexpr (Class == 0) return word;
  else if constexpr (Class == 1) return texa8(j, _mm256_and_si256(word, lanes<0x00FFFFFFu>()));
  else if constexpr (Class == 4) return clut8(j, _mm256_srli_epi32(word, 24));
  else if constexpr (Class == 6) return clut8(j, _mm256_and_si256(_mm256_srli_epi32(word, 24), lanes<0x0Fu>()));
  else return clut8(j, _mm256_srli_epi32(word, 28));
}

// The texels at column part + row part.
template <int Class>
inline __m256i ct32Texels8(const RasterJob& j, __m256i column, __m256i row) {
  return decodeWords8<Class>(
      j, gather32(j.textureMemory, _mm256_and_si256(_mm256_add_epi32(column, row), lanes<kMemoryMask & ~3u>())));
}

inline Axis8 columns8(const RasterJob& j, __m256i u) {
  if (j.decodedCopy) return {_mm256_sub_epi32(u, splat(j.decodedOriginU)), _mm256_setzero_si256()};
  const GsSwizzle& s = j.texture;
  if (arrangedAsCt32(j)) return {ct32ColumnBytes(u), _mm256_setzero_si256()};
  return {_mm256_srl_epi32(u, _mm_cvtsi32_si128(s.pageWidthLog2)),
          _mm256_and_si256(u, splat((1u << s.pageWidthLog2) - 1))};
}

inline Axis8 rows8(const RasterJob& j, __m256i v) {
  if (j.decodedCopy)
    return {_mm256_mullo_epi32(_mm256_sub_epi32(v, splat(j.decodedOriginV)), splat(j.decodedStride)),
            _mm256_setzero_si256()};
  if (arrangedAsCt32(j)) return {ct32RowBytes(ct32Rows(j), v), _mm256_setzero_si256()};
  const GsSwizzle& s = j.texture;
  const __m256i page = _mm256_add_epi32(
      _mm256_mullo_epi32(_mm256_srl_epi32(v, _mm_cvtsi32_si128(s.pageHeightLog2)), splat(s.widthInPages)),
      splat(s.basePage));
  return {page, _mm256_sll_epi32(_mm256_and_si256(v, splat((1u << s.pageHeightLog2) - 1)),
                                 _mm_cvtsi32_si128(s.pageWidthLog2))};
}

// fetchTexel at eight units of the texture, for texel class Class.
template <int Class>
inline __m256i fetchUnits8(const RasterJob& j, __m256i unit) {
  const std::uint8_t* memory = j.textureMemory;
  const auto word = [&] {
    return gatherWords(memory, _mm256_and_si256(_mm256_slli_epi32(unit, 2), splat(kMemoryMask & ~3u)));
  };
  if constexpr (readByWords(Class)) {
    return decodeWords8<Class>(j, word());
  } else if constexpr (Class == 2) {
    const __m256i address = _mm256_and_si256(_mm256_slli_epi32(unit, 1), splat(kMemoryMask & ~1u));
    const __m256i w = gatherWords(memory, _mm256_and_si256(address, lanes<~3u>()));
    const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(address, lanes<2u>()), 3);
    return texa8(j, expand16x8(_mm256_and_si256(_mm256_srlv_epi32(w, shift), lanes<0xFFFFu>())));
  } else if constexpr (Class == 3) {
    return clut8(j, gatherBytes(memory, _mm256_and_si256(unit, splat(kMemoryMask))));
  } else if constexpr (Class == 5) {
    const __m256i byte = gatherBytes(memory, _mm256_and_si256(_mm256_srli_epi32(unit, 1), splat(kMemoryMask)));
    const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(unit, lanes<1u>()), 2);
    return clut8(j, _mm256_and_si256(_mm256_srlv_epi32(byte, shift), lanes<0x0Fu>()));
  } else {
    return splat(kMagenta);
  }
}

// The texels where the column and row parts meet: the decoded copy, else
// local memory through the offset table.
template <int Class>
inline __m256i texels8(const RasterJob& j, const Axis8& column, const Axis8& row) {
  if (j.decodedCopy)
    return gather32(reinterpret_cast<const std::uint8_t*>(j.decodedCopy),
                    _mm256_slli_epi32(_mm256_add_epi32(column.page, row.page), 2));
  if constexpr (readByWords(Class)) {
    if (arrangedAsCt32(j)) return ct32Texels8<Class>(j, column.page, row.page);
  }
  assert(!arrangedAsCt32(j));
  const GsSwizzle& s = j.texture;
  const __m256i at = _mm256_slli_epi32(_mm256_or_si256(column.inPage, row.inPage), 1);
  const __m256i entry =
      _mm256_and_si256(gather32(reinterpret_cast<const std::uint8_t*>(s.table), at), lanes<0xFFFFu>());
  const __m128i unitsLog2 = _mm_cvtsi32_si128(s.unitsPerPageLog2);
  const __m256i unit = _mm256_add_epi32(_mm256_sll_epi32(_mm256_add_epi32(column.page, row.page), unitsLog2), entry);
  return fetchUnits8<Class>(j, unit);
}

template <int Class>
Channels8 sample8(const RasterJob& j, __m256 u, __m256 v) {
  if (!j.linear)
    return split8(
        texels8<Class>(j, columns8(j, wrapU8(j, _mm256_cvttps_epi32(u))), rows8(j, wrapV8(j, _mm256_cvttps_epi32(v)))));
  __m256i i0, fu, j0, fv;
  tapPairs8(u, i0, fu);
  tapPairs8(v, j0, fv);
  const __m256i one = lanes<1u>();
  const Axis8 u0 = columns8(j, wrapU8(j, i0)), u1 = columns8(j, wrapU8(j, _mm256_add_epi32(i0, one)));
  const Axis8 v0 = rows8(j, wrapV8(j, j0)), v1 = rows8(j, wrapV8(j, _mm256_add_epi32(j0, one)));
  const __m256i t00 = texels8<Class>(j, u0, v0), t10 = texels8<Class>(j, u1, v0);
  const __m256i t01 = texels8<Class>(j, u0, v1), t11 = texels8<Class>(j, u1, v1);
  return mixChannels8(mixChannels8(split8(t00), split8(t10), fu), mixChannels8(split8(t01), split8(t11), fu), fv);
}

// The bilinear road most textures take, a PSMCT32-arranged texture in
// local memory without REGION_REPEAT, with sample8's values: each of the two
// columns and two rows is built once for its pair of taps, with the wrap
// bounds read once.
inline bool takesCt32Bilinear(const RasterJob& j) {
  return j.linear && !j.decodedCopy && !j.regionRepeat && arrangedAsCt32(j);
}

template <int Class>
[[gnu::always_inline]] inline Channels8 sampleCt32Bilinear8(const RasterJob& j, __m256 u, __m256 v) {
  assert(j.texture.pageWidthLog2 == 6 && j.texture.pageHeightLog2 == 5 && j.texture.unitsPerPageLog2 == 11);
  __m256i i0, fu, j0, fv;
  tapPairs8(u, i0, fu);
  tapPairs8(v, j0, fv);
  const __m256i one = lanes<1u>();
  const __m256i uMask = splat(j.uMask), uLower = splat(j.uLower), uUpper = splat(j.uUpper);
  const __m256i vMask = splat(j.vMask), vLower = splat(j.vLower), vUpper = splat(j.vUpper);
  const __m256i c0 = ct32ColumnBytes(wrapMasked8(i0, uMask, uLower, uUpper));
  const __m256i c1 = ct32ColumnBytes(wrapMasked8(_mm256_add_epi32(i0, one), uMask, uLower, uUpper));
  const Ct32Rows rows = ct32Rows(j);
  const __m256i r0 = ct32RowBytes(rows, wrapMasked8(j0, vMask, vLower, vUpper));
  const __m256i r1 = ct32RowBytes(rows, wrapMasked8(_mm256_add_epi32(j0, one), vMask, vLower, vUpper));
  const __m256i t00 = ct32Texels8<Class>(j, c0, r0), t10 = ct32Texels8<Class>(j, c1, r0);
  const __m256i t01 = ct32Texels8<Class>(j, c0, r1), t11 = ct32Texels8<Class>(j, c1, r1);
  return mixChannels8(mixChannels8(split8(t00), split8(t10), fu), mixChannels8(split8(t01), split8(t11), fu), fv);
}

// Pairs of neighbouring 32-bit texels at eight signed byte offsets from a
// base: `first` the texels at the offsets, `second` the ones after them. Two
// 8-byte loads a 128-bit half instead of four 4-byte ones.
inline void gatherPairs32(const std::uint8_t* base, __m256i offsets, __m256i& first, __m256i& second) {
  const OffsetPairs q = offsetPairs(offsets);
  const std::uint64_t q0 = q.pair[0], q1 = q.pair[1], q2 = q.pair[2], q3 = q.pair[3];
  const auto at = [base](std::uint64_t offset) {
    return base + static_cast<std::int32_t>(static_cast<std::uint32_t>(offset));
  };
  // (Texels are 4-byte aligned only: no loads through double pointers.)
  const auto two = [&](std::uint64_t q) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at(q)));
    return _mm_castsi128_ps(_mm_insert_epi64(low, static_cast<long long>(zant::bytes::load64(at(q >> 32))), 1));
  };
  // Lanes 0, 1 and 4, 5 in one vector, 2, 3 and 6, 7 in the other, each
  // lane's pair side by side.
  const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(two(q0)), two(q2), 1);
  const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(two(q1)), two(q3), 1);
  first = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  second = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// sample8<0> bilinear from a decoded copy: when every lane's upper column is
// its lower one + 1 (no wrap between them), a row's two texels are one
// 8-byte load.
[[gnu::always_inline]] inline Channels8 sampleDecodedBilinear8(const RasterJob& j, __m256 u, __m256 v) {
  __m256i i0, fu, j0, fv;
  tapPairs8(u, i0, fu);
  tapPairs8(v, j0, fv);
  const __m256i one = lanes<1u>();
  const Axis8 u0 = columns8(j, wrapU8(j, i0)), u1 = columns8(j, wrapU8(j, _mm256_add_epi32(i0, one)));
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(u1.page, _mm256_add_epi32(u0.page, one))) != -1)
    return sample8<0>(j, u, v);
  const Axis8 v0 = rows8(j, wrapV8(j, j0)), v1 = rows8(j, wrapV8(j, _mm256_add_epi32(j0, one)));
  const std::uint8_t* copy = reinterpret_cast<const std::uint8_t*>(j.decodedCopy);
  __m256i t00, t10, t01, t11;
  gatherPairs32(copy, _mm256_slli_epi32(_mm256_add_epi32(u0.page, v0.page), 2), t00, t10);
  gatherPairs32(copy, _mm256_slli_epi32(_mm256_add_epi32(u0.page, v1.page), 2), t01, t11);
  return mixChannels8(mixChannels8(split8(t00), split8(t10), fu), mixChannels8(split8(t01), split8(t11), fu), fv);
}

// sample8 for the job's texel class (a decoded copy reads the same way for
// every class).
Channels8 sampleByClass(const RasterJob& j, __m256 u, __m256 v) {
  if (j.decodedCopy) return sample8<0>(j, u, v);
  switch (j.texelClass) {
    case 0: return sample8<0>(j, u, v);
    case 1: return sample8<1>(j, u, v);
    case 2: return sample8<2>(j, u, v);
    case 3: return sample8<3>(j, u, v);
    case 4: return sample8<4>(j, u, v);
    case 5: return sample8<5>(j, u, v);
    case 6: return sample8<6>(j, u, v);
    case 7: return sample8<7>(j, u, v);
    default: return sample8<8>(j, u, v);
  }
}

inline __m256i loadLanes(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void storeLanes(std::uint32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// gsTextureFunction on eight lanes (colour channels 0..255), by TFX:
// 0 MODULATE, 1 DECAL, 2 HIGHLIGHT, 3 HIGHLIGHT2.
template <int Function>
inline void textureFunction8(GsSpan8& group, const Channels8& t, bool tcc) {
  const __m256i byte = lanes<0xFFu>(), low = lanes<0xFFFFu>();
  const __m256i af = loadLanes(group.a);
  const auto colour = [&](std::uint32_t* channel, __m256i ct) {
    if constexpr (Function == 1) {
      storeLanes(channel, ct);
    } else {
      __m256i c = _mm256_srli_epi32(_mm256_mullo_epi16(ct, loadLanes(channel)), 7);
      if constexpr (Function != 0) c = _mm256_add_epi32(c, af);
      storeLanes(channel, _mm256_min_epu32(c, byte));
    }
  };
  colour(group.r, _mm256_and_si256(t.lo, low));
  colour(group.g, _mm256_and_si256(t.hi, low));
  colour(group.b, _mm256_srli_epi32(t.lo, 16));
  if (!tcc) return;  // the alpha stays Af
  const __m256i at = _mm256_srli_epi32(t.hi, 16);
  if constexpr (Function == 0) {
    storeLanes(group.a, _mm256_min_epu32(_mm256_srli_epi32(_mm256_mullo_epi16(at, af), 7), byte));
  } else if constexpr (Function == 2) {
    storeLanes(group.a, _mm256_min_epu32(_mm256_add_epi32(at, af), byte));
  } else {
    storeLanes(group.a, at);
  }
}

}  // namespace

void wrapTexelCoords8(const RasterJob& job, std::int32_t* u, std::int32_t* v) {
  const __m256i uu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
  const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), wrapU8(job, uu));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), wrapV8(job, vv));
}

void RasterJob::textureSpan8(GsSpan8& group, std::int32_t count) const {
  if (!tme || count <= 0) return;
  __m256 u = _mm256_load_ps(group.u), v = _mm256_load_ps(group.v);
  if (count < 8) {
    // Lanes past the span sample where lane 0 does, so they read nothing
    // outside a decoded copy.
    const __m256 live = _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    u = _mm256_blendv_ps(_mm256_set1_ps(group.u[0]), u, live);
    v = _mm256_blendv_ps(_mm256_set1_ps(group.v[0]), v, live);
  }
  Channels8 t;
  if (decodedCopy && linear) {
    t = sampleDecodedBilinear8(*this, u, v);
  } else if (!takesCt32Bilinear(*this)) {
    t = sampleByClass(*this, u, v);
  } else {
    switch (texelClass) {
      case 0: t = sampleCt32Bilinear8<0>(*this, u, v); break;
      case 1: t = sampleCt32Bilinear8<1>(*this, u, v); break;
      case 4: t = sampleCt32Bilinear8<4>(*this, u, v); break;
      case 6: t = sampleCt32Bilinear8<6>(*this, u, v); break;
      case 7: t = sampleCt32Bilinear8<7>(*this, u, v); break;
      default: t = sampleByClass(*this, u, v); break;
    }
  }
  switch (tfx & 3) {
    case 0: textureFunction8<0>(group, t, tcc != 0); break;
    case 1: textureFunction8<1>(group, t, tcc != 0); break;
    case 2: textureFunction8<2>(group, t, tcc != 0); break;
    default: textureFunction8<3>(group, t, tcc != 0); break;
  }
}

#else  // !__AVX2__: the same steps lane by lane.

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

#endif  // __AVX2__
