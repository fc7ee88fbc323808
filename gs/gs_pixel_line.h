#pragma once

// The plain pixel stage (gsPlainPixelStage's class: 32-bit frame and depth,
// no fog, alpha or destination alpha test, no frame mask) on eight lanes held
// in the order a 32-bit buffer keeps a row's pixels in memory, with the
// vector blend it shares with the general eight-lane stage. Used by the
// eight-lane pixel stage and by the band road's untextured triangle rows,
// which build their values in that order. AVX2 only.

#ifdef __AVX2__

#include <immintrin.h>

#include <cstdint>

#include "gs/gs_raster_job.h"
#include "platform/bytes.h"

// ((A - B) * C >> 7) + D clamped to 0..255, per lane.
inline __m256i gsBlendChannel8(const RasterJob& job, __m256i cs, __m256i cd, __m256i c) {
  const __m256i a = _mm256_or_si256(_mm256_and_si256(cs, _mm256_set1_epi32(static_cast<int>(job.maskA0))),
                                    _mm256_and_si256(cd, _mm256_set1_epi32(static_cast<int>(job.maskA1))));
  const __m256i b = _mm256_or_si256(_mm256_and_si256(cs, _mm256_set1_epi32(static_cast<int>(job.maskB0))),
                                    _mm256_and_si256(cd, _mm256_set1_epi32(static_cast<int>(job.maskB1))));
  const __m256i d = _mm256_or_si256(_mm256_and_si256(cs, _mm256_set1_epi32(static_cast<int>(job.maskD0))),
                                    _mm256_and_si256(cd, _mm256_set1_epi32(static_cast<int>(job.maskD1))));
  const __m256i product = _mm256_mullo_epi32(_mm256_sub_epi32(a, b), c);
  const __m256i sum = _mm256_add_epi32(_mm256_srai_epi32(product, 7), d);
  return _mm256_min_epi32(_mm256_max_epi32(sum, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// The colour words of eight lanes.
inline __m256i gsColourWords8(__m256i r, __m256i g, __m256i b, __m256i a) {
  return _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                         _mm256_or_si256(_mm256_slli_epi32(b, 16), _mm256_slli_epi32(a, 24)));
}

// The blended colour words of eight lanes (value: the unblended ones).
inline __m256i gsBlendedLanes8(const RasterJob& job, __m256i r, __m256i g, __m256i b, __m256i a, __m256i dest,
                               __m256i value) {
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  const __m256i alphaHigh = _mm256_slli_epi32(a, 24);
  const __m256i c = job.blendC == 0   ? a
                    : job.blendC == 1 ? _mm256_srli_epi32(dest, 24)
                                      : _mm256_set1_epi32(job.blendFix);
  const __m256i br = gsBlendChannel8(job, r, _mm256_and_si256(dest, byteMask), c);
  const __m256i bg = gsBlendChannel8(job, g, _mm256_and_si256(_mm256_srli_epi32(dest, 8), byteMask), c);
  const __m256i bb = gsBlendChannel8(job, b, _mm256_and_si256(_mm256_srli_epi32(dest, 16), byteMask), c);
  const __m256i blended = _mm256_or_si256(_mm256_or_si256(br, _mm256_slli_epi32(bg, 8)),
                                          _mm256_or_si256(_mm256_slli_epi32(bb, 16), alphaHigh));
  if (!job.pabe) return blended;
  return _mm256_blendv_epi8(value, blended, _mm256_cmpgt_epi32(a, _mm256_set1_epi32(127)));
}

// A 32-bit buffer (PSMCT32, PSMCT24, PSMZ32, PSMZ24) keeps the eight pixels
// of a row from an 8-aligned column in one 64-byte line: in pairs 16 bytes
// apart from the first pair's address, the column's other row in between. Two
// loads of the line give them in line order (columns 0, 1, 4, 5 in the low
// half, 2, 3, 6, 7 in the high half; the order is its own inverse).
alignas(32) inline constexpr std::int32_t kGsLineOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
inline constexpr std::uint32_t kGsLineOffset[8] = {0, 4, 16, 20, 32, 36, 48, 52};

// The words of a row's eight pixels from an 8-aligned column whose byte
// address is `first`, in line order.
inline __m256i gsLineWords(const std::uint8_t* memory, std::uint32_t first) {
  const std::uint8_t* line = memory + (first & ~63u);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + 32));
  return (first & 8) != 0 ? _mm256_unpackhi_epi64(low, high) : _mm256_unpacklo_epi64(low, high);
}

// Stores the line-order words of v whose lanes are set in `write` for
// columns k..k+count-1 of the block at `first`: a whole block as four pairs
// (a lane that does not write stores back `old`'s word, what the pixel holds;
// without `old` every lane must write), else pixel by pixel. Nothing outside
// the columns is written.
inline void gsStoreLine(std::uint8_t* memory, std::uint32_t first, __m256i v, __m256i write, std::int32_t k,
                        std::int32_t count, const __m256i* old) {
  const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(write)));
  if (bits == 0) return;
  std::uint8_t* p = memory + first;
  if (count == 8 && (bits == 0xFF || old != nullptr)) {
    if (bits != 0xFF) v = _mm256_blendv_epi8(*old, v, write);
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), hi);
    _mm_storeh_pd(reinterpret_cast<double*>(p + 32), _mm_castsi128_pd(lo));
    _mm_storeh_pd(reinterpret_cast<double*>(p + 48), _mm_castsi128_pd(hi));
    return;
  }
  alignas(32) std::uint32_t words[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(words), v);
  for (std::int32_t c = k; c < k + count; ++c) {
    const std::int32_t l = kGsLineOrder[c];
    if ((bits >> l) & 1) zant::bytes::store32(p + kGsLineOffset[c], words[l]);
  }
}

// The plain pixel stage for columns block + k .. block + k + count - 1
// (k + count <= 8) of a job of that class, from their colour words and Z in
// line order (lanes outside the columns unused). False, having done nothing,
// when the frame's and the depth's pixels share a line: the lane-by-lane
// road keeps their order then.
template <bool Blend>
inline bool gsShadePlainLine8(const RasterJob& job, __m256i colour, __m256i z, std::int32_t block, std::int32_t k,
                              std::int32_t count, const GsRowAddress& frameRow, const GsRowAddress& depthRow) {
  std::uint8_t* memory = job.frameMemory;
  const std::uint32_t frameAt = frameRow.byteAddress(job.frame, block, false, job.frameMemoryMask);
  const bool depthUsed = job.ztst >= 2 || !job.zmsk;
  std::uint32_t depthAt = 0;
  if (depthUsed) {
    depthAt = depthRow.byteAddress(job.depth, block, false, job.frameMemoryMask);
    if (((frameAt ^ depthAt) & ~63u) == 0) return false;
  }
  __m256i write = _mm256_set1_epi32(-1);
  if (count != 8) {
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGsLineOrder));
    write = _mm256_and_si256(_mm256_cmpgt_epi32(order, _mm256_set1_epi32(k - 1)),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(k + count), order));
  }
  __m256i storedLine = _mm256_setzero_si256();
  if (job.ztst >= 2) {
    storedLine = gsLineWords(memory, depthAt);
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i stored = _mm256_xor_si256(storedLine, bias), biased = _mm256_xor_si256(z, bias);
    // GEQUAL fails where stored > z, GREATER passes where z > stored.
    write = job.ztst == 2 ? _mm256_andnot_si256(_mm256_cmpgt_epi32(stored, biased), write)
                          : _mm256_and_si256(_mm256_cmpgt_epi32(biased, stored), write);
  }
  __m256i destLine = _mm256_setzero_si256();
  if constexpr (Blend) {
    destLine = gsLineWords(memory, frameAt);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    colour = gsBlendedLanes8(job, _mm256_and_si256(colour, byte), _mm256_and_si256(_mm256_srli_epi32(colour, 8), byte),
                             _mm256_and_si256(_mm256_srli_epi32(colour, 16), byte), _mm256_srli_epi32(colour, 24),
                             destLine, colour);
  }
  if (job.fba) colour = _mm256_or_si256(colour, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const bool mixed = count == 8 && _mm256_movemask_ps(_mm256_castsi256_ps(write)) != 0xFF;
  if (mixed && !Blend) destLine = gsLineWords(memory, frameAt);
  gsStoreLine(memory, frameAt, colour, write, k, count, mixed ? &destLine : nullptr);
  // Depth is written where the frame is; with ZTST ALWAYS every live lane.
  if (depthUsed && !job.zmsk) gsStoreLine(memory, depthAt, z, write, k, count, mixed ? &storedLine : nullptr);
  return true;
}

#endif  // __AVX2__
