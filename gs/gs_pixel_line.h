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

// The colour words of eight lanes.
inline __m256i gsColourWords8(__m256i r, __m256i g, __m256i b, __m256i a) {
  return _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                         _mm256_or_si256(_mm256_slli_epi32(b, 16), _mm256_slli_epi32(a, 24)));
}

// A job's blend as vectors, made once for the many groups of a draw: the
// A, B and D selections as masks (all ones where the operand is Cs, resp.
// Cd), FIX x 4 in every 16-bit slot, the C selector and PABE.
struct GsBlend8 {
  __m256i a0, a1, b0, b1, d0, d1, fix4;
  std::uint8_t c = 0;
  bool pabe = false;

  explicit GsBlend8(const RasterJob& job)
      : a0(_mm256_set1_epi32(static_cast<int>(job.maskA0))),
        a1(_mm256_set1_epi32(static_cast<int>(job.maskA1))),
        b0(_mm256_set1_epi32(static_cast<int>(job.maskB0))),
        b1(_mm256_set1_epi32(static_cast<int>(job.maskB1))),
        d0(_mm256_set1_epi32(static_cast<int>(job.maskD0))),
        d1(_mm256_set1_epi32(static_cast<int>(job.maskD1))),
        fix4(_mm256_set1_epi16(static_cast<short>(job.blendFix << 2))),
        c(job.blendC),
        pabe(job.pabe != 0) {}
};

// The blended colour words of eight lanes from their source words and
// expanded destinations: clamp(((A - B) * C >> 7) + D, 0, 255) for R, G and
// B, the source alpha kept; with PABE only where the source alpha is at least
// 128. The channels go as 16-bit slots, four pixels a vector: (A - B) << 7
// and C << 2 fit 16 bits and the high half of their product is the
// product >> 7, floored.
inline __m256i gsBlendWords8(const GsBlend8& k, __m256i source, __m256i dest) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i alphaSlots = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6,
                                              7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
  const auto half = [&](__m256i s, __m256i d) {
    const __m256i a = _mm256_or_si256(_mm256_and_si256(s, k.a0), _mm256_and_si256(d, k.a1));
    const __m256i b = _mm256_or_si256(_mm256_and_si256(s, k.b0), _mm256_and_si256(d, k.b1));
    const __m256i dd = _mm256_or_si256(_mm256_and_si256(s, k.d0), _mm256_and_si256(d, k.d1));
    const __m256i c = k.c == 0   ? _mm256_slli_epi16(_mm256_shuffle_epi8(s, alphaSlots), 2)
                      : k.c == 1 ? _mm256_slli_epi16(_mm256_shuffle_epi8(d, alphaSlots), 2)
                                 : k.fix4;
    const __m256i product = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(a, b), 7), c);
    return _mm256_blend_epi16(_mm256_add_epi16(product, dd), s, 0x88);
  };
  const __m256i blended = _mm256_packus_epi16(half(_mm256_unpacklo_epi8(source, zero), _mm256_unpacklo_epi8(dest, zero)),
                                              half(_mm256_unpackhi_epi8(source, zero), _mm256_unpackhi_epi8(dest, zero)));
  if (!k.pabe) return blended;
  return _mm256_blendv_epi8(source, blended, _mm256_srai_epi32(source, 31));
}

// A 32-bit buffer (PSMCT32, PSMCT24, PSMZ32, PSMZ24) keeps the eight pixels
// of a row from an 8-aligned column in one 64-byte line: in pairs 16 bytes
// apart from the first pair's address, the column's other row in between.
// Line order holds them as columns 0, 1, 4, 5 in the low half, 2, 3, 6, 7 in
// the high half (the order is its own inverse).
alignas(32) inline constexpr std::int32_t kGsLineOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
inline constexpr std::uint32_t kGsLineOffset[8] = {0, 4, 16, 20, 32, 36, 48, 52};

// The words of a row's eight pixels from an 8-aligned column whose byte
// address is `first`, in line order: four 8-byte loads of the row's own
// pairs (the other row of the line may be another raster thread's).
inline __m256i gsLineWords(const std::uint8_t* memory, std::uint32_t first) {
  const std::uint8_t* p = memory + first;
  const auto pairs = [p](std::uint32_t a, std::uint32_t b) {
    return _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + a)),
                            static_cast<long long>(zant::bytes::load64(p + b)), 1);
  };
  return _mm256_inserti128_si256(_mm256_castsi128_si256(pairs(0, 32)), pairs(16, 48), 1);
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
// line order (lanes outside the columns unused); `blend` is the job's. False, having done nothing,
// when the frame's and the depth's pixels share a line: the lane-by-lane
// road keeps their order then.
template <bool Blend>
[[gnu::always_inline]] inline bool gsShadePlainLine8(const RasterJob& job, const GsBlend8& blend, __m256i colour, __m256i z,
                              std::int32_t block, std::int32_t k, std::int32_t count, const GsRowAddress& frameRow,
                              const GsRowAddress& depthRow) {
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
    colour = gsBlendWords8(blend, colour, destLine);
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
