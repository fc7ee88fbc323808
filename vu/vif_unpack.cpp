#include "vu/vif_unpack.h"

#if defined(__AVX2__)
#include <immintrin.h>
#else
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "vu/vif_services.h"

namespace {

// Stream bytes of one vector per format (CMD & 0xF).
constexpr uint8_t kVectorBytes[16] = {4, 2, 1, 2, 8, 4, 2, 4, 12, 6, 3, 6, 16, 8, 4, 2};

constexpr bool undecoded(uint32_t format) { return format == 0x3 || format == 0x7 || format == 0xB; }
constexpr uint32_t kV45 = 0xF;

using zant::bytes::load16;
using zant::bytes::load32;
using zant::bytes::load64;

struct Cycle {
  uint32_t cl;
  uint32_t wl;
};

inline Cycle cycleOf(const VifRegisters& regs) {
  uint32_t cl = regs.cycle & 0xFF, wl = (regs.cycle >> 8) & 0xFF;
  return {cl ? cl : 1, wl ? wl : 1};
}

inline uint32_t dataVectors(Cycle c, uint32_t num) {
  if (c.cl >= c.wl) return num;
  return (num / c.wl) * c.cl + std::min(num % c.wl, c.cl);
}

inline uint32_t extend16(uint16_t v, bool usn) {
  return usn ? uint32_t(v) : uint32_t(int32_t(int16_t(v)));
}
inline uint32_t extend8(uint8_t v, bool usn) { return usn ? uint32_t(v) : uint32_t(int32_t(int8_t(v))); }

// n whole qwords in vector moves (a library copy of a run-time size costs
// more to start than these blocks take).
inline __m128i loadQword(const uint8_t* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
inline void storeQword(uint8_t* d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
#if defined(__AVX2__)
inline __m256i loadTwo(const uint8_t* s) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)); }
inline void storeTwo(uint8_t* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }
#else
struct TwoQwords {
  __m128i lo, hi;
};
inline TwoQwords loadTwo(const uint8_t* s) { return {loadQword(s), loadQword(s + 16)}; }
inline void storeTwo(uint8_t* d, TwoQwords v) {
  storeQword(d, v.lo);
  storeQword(d + 16, v.hi);
}
#endif

inline void copyQwords(uint8_t* d, const uint8_t* s, uint32_t n) {
  // Whole steps of eight while more than eight are left, then the rest as
  // two runs from its two ends that may cover some qwords twice (the block
  // and data memory never overlap, so those get the same bytes again).
  const uint8_t* const end = s + 16 * size_t(n);
  uint8_t* const dEnd = d + 16 * size_t(n);
  for (; end - s > 128; s += 128, d += 128) {
    const auto a = loadTwo(s), b = loadTwo(s + 32), c = loadTwo(s + 64), e = loadTwo(s + 96);
    storeTwo(d, a);
    storeTwo(d + 32, b);
    storeTwo(d + 64, c);
    storeTwo(d + 96, e);
  }
  const ptrdiff_t left = end - s;
  if (left > 64) {
    const auto a = loadTwo(s), b = loadTwo(s + 32), c = loadTwo(end - 64), e = loadTwo(end - 32);
    storeTwo(d, a);
    storeTwo(d + 32, b);
    storeTwo(dEnd - 64, c);
    storeTwo(dEnd - 32, e);
  } else if (left > 32) {
    const auto a = loadTwo(s), b = loadTwo(end - 32);
    storeTwo(d, a);
    storeTwo(dEnd - 32, b);
  } else {
    const __m128i a = loadQword(s), b = loadQword(end - 16);
    storeQword(d, a);
    storeQword(dEnd - 16, b);
  }
}

#if defined(__AVX2__)
// ---------------------------------------------------------------------------
// Fast loops: mask clear, CL == WL (every cycle a data cycle, targets
// contiguous), MODE 0 or 3 (nothing added). Each writes `n` qwords from `d`
// on, reading exactly the stream bytes of `n` vectors from `s`.

inline void store128(uint8_t* d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
inline void store256(uint8_t* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }

// Eight words, each written to all four components of its own qword.
inline void broadcastEight(uint8_t* d, __m256i w) {
  store256(d, _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1)));
  store256(d + 32, _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3)));
  store256(d + 64, _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5)));
  store256(d + 96, _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)));
}

template <bool Usn>
inline __m128i widen8(__m128i v) {
  return Usn ? _mm_cvtepu8_epi32(v) : _mm_cvtepi8_epi32(v);
}
template <bool Usn>
inline __m128i widen16(__m128i v) {
  return Usn ? _mm_cvtepu16_epi32(v) : _mm_cvtepi16_epi32(v);
}
template <bool Usn>
inline __m256i widen8x8(__m128i v) {
  return Usn ? _mm256_cvtepu8_epi32(v) : _mm256_cvtepi8_epi32(v);
}
template <bool Usn>
inline __m256i widen16x8(__m128i v) {
  return Usn ? _mm256_cvtepu16_epi32(v) : _mm256_cvtepi16_epi32(v);
}

inline void fastS32(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) broadcastEight(d + 16 * i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i)));
  for (; i < n; ++i) store128(d + 16 * i, _mm_set1_epi32(int(load32(s + 4 * i))));
}

template <bool Usn>
inline void fastS16(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8)
    broadcastEight(d + 16 * i, widen16x8<Usn>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i))));
  for (; i < n; ++i) store128(d + 16 * i, _mm_set1_epi32(int(extend16(load16(s + 2 * i), Usn))));
}

template <bool Usn>
inline void fastS8(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8)
    broadcastEight(d + 16 * i, widen8x8<Usn>(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i))));
  for (; i < n; ++i) store128(d + 16 * i, _mm_set1_epi32(int(extend8(s[i], Usn))));
}

// Four (X, Y) pairs of 32-bit words over the start of four qwords.
inline void storeFourPairs(uint8_t* d, __m256i v) {
  const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
  _mm_storeh_pd(reinterpret_cast<double*>(d + 16), _mm_castsi128_pd(lo));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 32), hi);
  _mm_storeh_pd(reinterpret_cast<double*>(d + 48), _mm_castsi128_pd(hi));
}

inline void fastV2_32(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) storeFourPairs(d + 16 * i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * i)));
  for (; i < n; ++i) std::memcpy(d + 16 * i, s + 8 * i, 8);
}

template <bool Usn>
inline void fastV2_16(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4)
    storeFourPairs(d + 16 * i, widen16x8<Usn>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i))));
  for (; i < n; ++i) {
    const __m128i v = widen16<Usn>(_mm_cvtsi32_si128(int(load32(s + 4 * i))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16 * i), v);
  }
}

template <bool Usn>
inline void fastV2_8(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4)
    storeFourPairs(d + 16 * i, widen8x8<Usn>(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 2 * i))));
  for (; i < n; ++i) {
    const __m128i v = widen8<Usn>(_mm_cvtsi32_si128(load16(s + 2 * i)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16 * i), v);
  }
}

template <bool Usn>
inline void fastV4_16(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 2 <= n; i += 2)
    store256(d + 16 * i, widen16x8<Usn>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8 * i))));
  for (; i < n; ++i) store128(d + 16 * i, widen16<Usn>(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 8 * i))));
}

template <bool Usn>
inline void fastV4_8(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 2 <= n; i += 2)
    store256(d + 16 * i, widen8x8<Usn>(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * i))));
  for (; i < n; ++i) store128(d + 16 * i, widen8<Usn>(_mm_cvtsi32_si128(int(load32(s + 4 * i)))));
}

inline void fastV45(uint8_t* d, const uint8_t* s, uint32_t n) {
  const __m128i shifts = _mm_setr_epi32(0, 5, 10, 15);
  const __m128i masks = _mm_setr_epi32(0x1F, 0x1F, 0x1F, 0x1);
  const __m128i lifts = _mm_setr_epi32(3, 3, 3, 7);
  const __m256i shifts2 = _mm256_setr_epi32(0, 5, 10, 15, 0, 5, 10, 15);
  const __m256i masks2 = _mm256_setr_epi32(0x1F, 0x1F, 0x1F, 0x1, 0x1F, 0x1F, 0x1F, 0x1);
  const __m256i lifts2 = _mm256_setr_epi32(3, 3, 3, 7, 3, 3, 3, 7);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Eight colours, each spread over the four lanes of its qword.
    const __m256i c = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i)));
    const __m256i pick[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                             _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    for (int k = 0; k < 4; ++k) {
      const __m256i v = _mm256_permutevar8x32_epi32(c, pick[k]);
      store256(d + 16 * i + 32 * k,
               _mm256_sllv_epi32(_mm256_and_si256(_mm256_srlv_epi32(v, shifts2), masks2), lifts2));
    }
  }
  for (; i < n; ++i) {
    const __m128i c = _mm_set1_epi32(load16(s + 2 * i));
    store128(d + 16 * i, _mm_sllv_epi32(_mm_and_si128(_mm_srlv_epi32(c, shifts), masks), lifts));
  }
}

#else  // SSE2 only
// ---------------------------------------------------------------------------
// The same fast loops in SSE2: 128-bit moves, and the widening and the
// colour fields built from unpacks, shifts and 16-bit multiplies.

inline void store128(uint8_t* d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
inline __m128i load128(const uint8_t* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
inline __m128i load64v(const uint8_t* s) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)); }

// Four words, each written to all four components of its own qword.
inline void broadcastFour(uint8_t* d, __m128i w) {
  store128(d, _mm_shuffle_epi32(w, 0x00));
  store128(d + 16, _mm_shuffle_epi32(w, 0x55));
  store128(d + 32, _mm_shuffle_epi32(w, 0xAA));
  store128(d + 48, _mm_shuffle_epi32(w, 0xFF));
}

// The low (Lo) or high (Hi) four halfwords extended to words, and the low
// or high eight bytes extended to halfwords.
template <bool Usn>
inline __m128i widen16Lo(__m128i v) {
  return Usn ? _mm_unpacklo_epi16(v, _mm_setzero_si128()) : _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
template <bool Usn>
inline __m128i widen16Hi(__m128i v) {
  return Usn ? _mm_unpackhi_epi16(v, _mm_setzero_si128()) : _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
}
template <bool Usn>
inline __m128i widen8Lo(__m128i v) {
  return Usn ? _mm_unpacklo_epi8(v, _mm_setzero_si128()) : _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
}
template <bool Usn>
inline __m128i widen8Hi(__m128i v) {
  return Usn ? _mm_unpackhi_epi8(v, _mm_setzero_si128()) : _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
}
// The low four bytes extended to words.
template <bool Usn>
inline __m128i widen8To32(__m128i v) {
  return widen16Lo<Usn>(widen8Lo<Usn>(v));
}

// The (X, Y) pair in the low or high half of `v` over the start of a qword.
inline void storePairLo(uint8_t* d, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v); }
inline void storePairHi(uint8_t* d, __m128i v) {
  _mm_storeh_pd(reinterpret_cast<double*>(d), _mm_castsi128_pd(v));
}
// Two (X, Y) pairs over the start of two qwords.
inline void storeTwoPairs(uint8_t* d, __m128i v) {
  storePairLo(d, v);
  storePairHi(d + 16, v);
}

inline void fastS32(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) broadcastFour(d + 16 * i, load128(s + 4 * i));
  for (; i < n; ++i) store128(d + 16 * i, _mm_set1_epi32(int(load32(s + 4 * i))));
}

template <bool Usn>
inline void fastS16(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = load128(s + 2 * i);
    broadcastFour(d + 16 * i, widen16Lo<Usn>(v));
    broadcastFour(d + 16 * i + 64, widen16Hi<Usn>(v));
  }
  for (; i < n; ++i) store128(d + 16 * i, _mm_set1_epi32(int(extend16(load16(s + 2 * i), Usn))));
}

template <bool Usn>
inline void fastS8(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = widen8Lo<Usn>(load64v(s + i));
    broadcastFour(d + 16 * i, widen16Lo<Usn>(h));
    broadcastFour(d + 16 * i + 64, widen16Hi<Usn>(h));
  }
  for (; i < n; ++i) store128(d + 16 * i, _mm_set1_epi32(int(extend8(s[i], Usn))));
}

inline void fastV2_32(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 2 <= n; i += 2) storeTwoPairs(d + 16 * i, load128(s + 8 * i));
  for (; i < n; ++i) std::memcpy(d + 16 * i, s + 8 * i, 8);
}

template <bool Usn>
inline void fastV2_16(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i v = load128(s + 4 * i);
    storeTwoPairs(d + 16 * i, widen16Lo<Usn>(v));
    storeTwoPairs(d + 16 * i + 32, widen16Hi<Usn>(v));
  }
  for (; i < n; ++i) storePairLo(d + 16 * i, widen16Lo<Usn>(_mm_cvtsi32_si128(int(load32(s + 4 * i)))));
}

template <bool Usn>
inline void fastV2_8(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = load128(s + 2 * i);
    const __m128i lo = widen8Lo<Usn>(v), hi = widen8Hi<Usn>(v);
    storeTwoPairs(d + 16 * i, widen16Lo<Usn>(lo));
    storeTwoPairs(d + 16 * i + 32, widen16Hi<Usn>(lo));
    storeTwoPairs(d + 16 * i + 64, widen16Lo<Usn>(hi));
    storeTwoPairs(d + 16 * i + 96, widen16Hi<Usn>(hi));
  }
  for (; i < n; ++i) storePairLo(d + 16 * i, widen8To32<Usn>(_mm_cvtsi32_si128(load16(s + 2 * i))));
}

template <bool Usn>
inline void fastV4_16(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128i v = load128(s + 8 * i);
    store128(d + 16 * i, widen16Lo<Usn>(v));
    store128(d + 16 * i + 16, widen16Hi<Usn>(v));
  }
  for (; i < n; ++i) store128(d + 16 * i, widen16Lo<Usn>(load64v(s + 8 * i)));
}

template <bool Usn>
inline void fastV4_8(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i v = load128(s + 4 * i);
    const __m128i lo = widen8Lo<Usn>(v), hi = widen8Hi<Usn>(v);
    store128(d + 16 * i, widen16Lo<Usn>(lo));
    store128(d + 16 * i + 16, widen16Hi<Usn>(lo));
    store128(d + 16 * i + 32, widen16Lo<Usn>(hi));
    store128(d + 16 * i + 48, widen16Hi<Usn>(hi));
  }
  for (; i < n; ++i) store128(d + 16 * i, widen8To32<Usn>(_mm_cvtsi32_si128(int(load32(s + 4 * i)))));
}

// Two colours, one in each half of `c` (its four halfwords), as their
// four fields in halfwords: X is c << 3, and Y, Z and W are the high halves
// of c times 2^14, 2^9 and 2^8 (c >> 2, c >> 7, c >> 8), each masked to its
// field.
inline __m128i colourFields(__m128i c) {
  const __m128i low = _mm_setr_epi16(8, 0, 0, 0, 8, 0, 0, 0);
  const __m128i high = _mm_setr_epi16(0, 1 << 14, 1 << 9, 1 << 8, 0, 1 << 14, 1 << 9, 1 << 8);
  const __m128i fields = _mm_setr_epi16(0xF8, 0xF8, 0xF8, 0x80, 0xF8, 0xF8, 0xF8, 0x80);
  return _mm_and_si128(_mm_or_si128(_mm_mullo_epi16(c, low), _mm_mulhi_epu16(c, high)), fields);
}

inline void storeTwoColours(uint8_t* d, __m128i c) {
  const __m128i e = colourFields(c);
  store128(d, _mm_unpacklo_epi16(e, _mm_setzero_si128()));
  store128(d + 16, _mm_unpackhi_epi16(e, _mm_setzero_si128()));
}

inline void fastV45(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = load128(s + 2 * i);
    const __m128i a = _mm_unpacklo_epi16(v, v), b = _mm_unpackhi_epi16(v, v);
    storeTwoColours(d + 16 * i, _mm_unpacklo_epi32(a, a));
    storeTwoColours(d + 16 * i + 32, _mm_unpackhi_epi32(a, a));
    storeTwoColours(d + 16 * i + 64, _mm_unpacklo_epi32(b, b));
    storeTwoColours(d + 16 * i + 96, _mm_unpackhi_epi32(b, b));
  }
  for (; i < n; ++i) {
    const __m128i e = colourFields(_mm_set1_epi16(static_cast<short>(load16(s + 2 * i))));
    store128(d + 16 * i, _mm_unpacklo_epi16(e, _mm_setzero_si128()));
  }
}

#endif  // __AVX2__

// ---------------------------------------------------------------------------
// Loops both builds share: moves of a run-time size too short to gain from
// vectors.

inline void fastV3_32(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, s += 12, d += 16) std::memcpy(d, s, 12);
}

// X, Y and Z each extended on its own, W left as it is: three loads and
// three stores a vector, fewer steps than gathering them into a vector.
template <bool Usn>
inline void fastV3_16(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, s += 6, d += 16)
    for (uint32_t c = 0; c < 3; ++c) zant::bytes::store32(d + 4 * c, extend16(load16(s + 2 * c), Usn));
}

template <bool Usn>
inline void fastV3_8(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, s += 3, d += 16)
    for (uint32_t c = 0; c < 3; ++c) zant::bytes::store32(d + 4 * c, extend8(s[c], Usn));
}

// The raw bytes of an undecoded format over the start of each target.
template <uint32_t Bytes>
inline void fastRaw(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, s += Bytes, d += 16) std::memcpy(d, s, Bytes);
}

// The fast loop of each format, by USN then format: mask clear, CL == WL
// (every cycle a data cycle, targets contiguous), MODE 0 or 3 (nothing
// added). Each writes `n` qwords from `d` on, reading exactly the stream
// bytes of `n` vectors from `s`, and answers true, so that the entry can hand
// over to it with a jump and keep no frame of its own.
using FastLoop = bool (*)(uint8_t* d, const uint8_t* s, uint32_t n);

template <void (*Loop)(uint8_t*, const uint8_t*, uint32_t)>
bool written(uint8_t* d, const uint8_t* s, uint32_t n) {
  Loop(d, s, n);
  return true;
}

template <bool Usn>
constexpr std::array<FastLoop, 16> fastLoops() {
  return {written<fastS32>,        written<fastS16<Usn>>,   written<fastS8<Usn>>,   written<fastRaw<2>>,
          written<fastV2_32>,      written<fastV2_16<Usn>>, written<fastV2_8<Usn>>, written<fastRaw<4>>,
          written<fastV3_32>,      written<fastV3_16<Usn>>, written<fastV3_8<Usn>>, written<fastRaw<6>>,
          written<copyQwords>,     written<fastV4_16<Usn>>, written<fastV4_8<Usn>>, written<fastV45>};
}
constexpr std::array<FastLoop, 16> kFast[2] = {fastLoops<false>(), fastLoops<true>()};

// Everything the two paths share: the block's extent and start address.
struct Block {
  uint32_t num;
  Cycle cycle;
  uint32_t bytes;
  uint32_t start;
  uint32_t mask;
};

[[gnu::always_inline]] inline bool prepare(const VifRegisters& regs, uint32_t memorySize, uint32_t addressMask,
                                           bool honourFlg, uint8_t cmd, uint16_t imm, uint8_t num, uint32_t& position,
                                           uint32_t bufferSize, Block& b) {
  b.num = num ? num : 256;
  b.cycle = cycleOf(regs);
  b.bytes = (dataVectors(b.cycle, b.num) * kVectorBytes[cmd & 0xF] + 3) & ~3u;
  // Every target stays inside the memory, whatever mask the caller gives.
  const uint32_t qwords = memorySize / 16;
  if (uint64_t(position) + b.bytes > bufferSize || qwords == 0) {
    position += b.bytes;
    return false;
  }
  // Data memories hold a power of two of qwords; the mask never reaches
  // past them.
  b.mask = addressMask & (qwords - 1);
  const uint32_t addr = imm & 0x3FF;
  b.start = (honourFlg && (imm & 0x8000)) ? (addr + (regs.tops & b.mask)) & b.mask : addr & b.mask;
  return true;
}

#if defined(__AVX2__)
// One decoded vector: the components the format supplies, the others from
// `current` (the target's).
template <uint32_t Format, bool Usn>
[[gnu::always_inline]] inline __m128i decodeAs(const uint8_t* s, __m128i current) {
  if constexpr (Format == 0x0) return _mm_set1_epi32(int(load32(s)));
  if constexpr (Format == 0x1) return _mm_set1_epi32(int(extend16(load16(s), Usn)));
  if constexpr (Format == 0x2) return _mm_set1_epi32(int(extend8(s[0], Usn)));
  if constexpr (Format == 0x4)
    return _mm_blend_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), current, 0xC);
  if constexpr (Format == 0x5) return _mm_blend_epi32(widen16<Usn>(_mm_cvtsi32_si128(int(load32(s)))), current, 0xC);
  if constexpr (Format == 0x6) return _mm_blend_epi32(widen8<Usn>(_mm_cvtsi32_si128(load16(s))), current, 0xC);
  if constexpr (Format == 0x8) {
    const __m128i xy = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    return _mm_blend_epi32(_mm_insert_epi32(xy, int(load32(s + 8)), 2), current, 0x8);
  }
  if constexpr (Format == 0x9) {
    const uint64_t w = uint64_t(load32(s)) | (uint64_t(load16(s + 4)) << 32);
    return _mm_blend_epi32(widen16<Usn>(_mm_cvtsi64_si128(static_cast<long long>(w))), current, 0x8);
  }
  if constexpr (Format == 0xA) {
    const uint32_t w = uint32_t(load16(s)) | (uint32_t(s[2]) << 16);
    return _mm_blend_epi32(widen8<Usn>(_mm_cvtsi32_si128(int(w))), current, 0x8);
  }
  if constexpr (Format == 0xC) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  if constexpr (Format == 0xD) return widen16<Usn>(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
  if constexpr (Format == 0xE) return widen8<Usn>(_mm_cvtsi32_si128(int(load32(s))));
  if constexpr (Format == kV45) {
    const __m128i c = _mm_set1_epi32(load16(s));
    return _mm_sllv_epi32(
        _mm_and_si128(_mm_srlv_epi32(c, _mm_setr_epi32(0, 5, 10, 15)), _mm_setr_epi32(0x1F, 0x1F, 0x1F, 1)),
        _mm_setr_epi32(3, 3, 3, 7));
  }
  return current;  // no format: nothing decoded
}

inline __m128i select(__m128i lanes, __m128i a) { return _mm_and_si128(lanes, a); }

// The general steps for one format, a vector at a time: each component is
// picked from the decoded value, ROW, COL or the target by its mask field.
template <uint32_t Format, bool Usn>
void runGeneralAs(VifRegisters& regs, uint8_t* mem, const Block& b, bool masked, const uint8_t* src) {
  constexpr uint32_t vb = kVectorBytes[Format];
  constexpr bool notDecoded = undecoded(Format);
  const uint32_t mode = regs.mode & 3;
  const uint32_t cl = b.cycle.cl, wl = b.cycle.wl;
  const bool skipping = cl >= wl;
  const bool rawCopy = notDecoded && !masked && (mode == 0 || mode == 3);
  const bool addRow = Format != kV45 && (mode == 1 || mode == 2);
  const bool difference = mode == 2;

  // Per mask row: the lanes of each field (all field 0 without m), and COL.
  __m128i field[4][4], col[4];
  for (uint32_t r = 0; r < 4; ++r) {
    int32_t lanes[4][4] = {};
    for (uint32_t c = 0; c < 4; ++c) lanes[masked ? (regs.mask >> (r * 8 + c * 2)) & 3 : 0][c] = -1;
    for (uint32_t f = 0; f < 4; ++f) field[r][f] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[f]));
    col[r] = _mm_set1_epi32(int(regs.col[r]));
  }
  __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(regs.row));

  // i mod WL and the start of the current run of WL cycles, kept as we go.
  uint32_t inRun = 0, runStart = b.start;
  for (uint32_t i = 0; i < b.num; ++i) {
    const uint32_t target = (skipping ? runStart + inRun : b.start + i) & b.mask;
    uint8_t* t = mem + 16 * size_t(target);
    const bool dataCycle = skipping || inRun < cl;
    const uint32_t r = inRun < 3 ? inRun : 3;
    if (++inRun == wl) {
      inRun = 0;
      runStart += cl;
    }

    const __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    // Field 1 is ROW, field 2 COL, field 3 the target.
    const __m128i fixed = _mm_or_si128(_mm_or_si128(select(field[r][1], row), select(field[r][2], col[r])),
                                       select(field[r][3], current));
    __m128i zero;  // what field 0 gives
    if (!dataCycle) {
      zero = row;
    } else {
      const uint8_t* s = src;
      src += vb;
      if (rawCopy) {
        std::memcpy(t, s, vb);
        continue;
      }
      if constexpr (notDecoded) {
        zero = current;
      } else {
        zero = decodeAs<Format, Usn>(s, current);
        if (addRow) {
          zero = _mm_add_epi32(zero, row);
          if (difference) row = _mm_blendv_epi8(row, zero, field[r][0]);
        }
      }
    }
    store128(t, _mm_or_si128(fixed, select(field[r][0], zero)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(regs.row), row);
}

using GeneralRun = void (*)(VifRegisters&, uint8_t*, const Block&, bool, const uint8_t*);

template <bool Usn, uint32_t... Formats>
constexpr std::array<GeneralRun, 16> generalTable(std::integer_sequence<uint32_t, Formats...>) {
  return {runGeneralAs<Formats, Usn>...};
}
// By USN, then format.
constexpr std::array<GeneralRun, 16> kGeneral[2] = {generalTable<false>(std::make_integer_sequence<uint32_t, 16>{}),
                                                    generalTable<true>(std::make_integer_sequence<uint32_t, 16>{})};

void runGeneral(VifRegisters& regs, uint8_t* mem, const Block& b, uint8_t cmd, uint16_t imm, const uint8_t* src) {
  kGeneral[(imm & 0x4000) ? 1 : 0][cmd & 0xF](regs, mem, b, (cmd & 0x10) != 0, src);
}

#else
// Without AVX2: the same steps written out one component at a time.
void runGeneral(VifRegisters& regs, uint8_t* mem, const Block& b, uint8_t cmd, uint16_t imm, const uint8_t* src) {
  const uint32_t format = cmd & 0xF, vn = format >> 2, vl = format & 3, vb = kVectorBytes[format];
  const bool masked = cmd & 0x10, usn = imm & 0x4000, notDecoded = undecoded(format);
  const uint32_t cl = b.cycle.cl, wl = b.cycle.wl, mode = regs.mode & 3;
  auto element = [&](const uint8_t* p, uint32_t c) -> uint32_t {
    if (vl == 0) return load32(p + 4 * c);
    if (vl == 1) return extend16(load16(p + 2 * c), usn);
    return extend8(p[c], usn);
  };
  for (uint32_t i = 0; i < b.num; ++i) {
    const uint32_t target = (cl >= wl ? b.start + (i / wl) * cl + i % wl : b.start + i) & b.mask;
    uint8_t* t = mem + 16 * size_t(target);
    const bool data = cl >= wl || i % wl < cl;
    uint32_t cur[4], dec[4];
    std::memcpy(cur, t, 16);
    std::memcpy(dec, t, 16);
    bool decoded = false;
    if (data) {
      const uint8_t* v = src;
      src += vb;
      if (notDecoded) {
        if (!masked && (mode == 0 || mode == 3)) {
          std::memcpy(t, v, vb);
          continue;
        }
      } else if (format == kV45) {
        const uint16_t c = load16(v);
        dec[0] = (c & 0x1F) << 3;
        dec[1] = ((c >> 5) & 0x1F) << 3;
        dec[2] = ((c >> 10) & 0x1F) << 3;
        dec[3] = c & 0x8000 ? 0x80 : 0;
        decoded = true;
      } else if (vn == 0) {
        dec[0] = dec[1] = dec[2] = dec[3] = element(v, 0);
        decoded = true;
      } else {
        for (uint32_t c = 0; c <= vn; ++c) dec[c] = element(v, c);
        decoded = true;
      }
    }
    const uint32_t row = std::min(i % wl, 3u);
    uint32_t out[4];
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t field = masked ? (regs.mask >> (row * 8 + c * 2)) & 3 : 0;
      if (field == 1)
        out[c] = regs.row[c];
      else if (field == 2)
        out[c] = regs.col[row];
      else if (field == 3)
        out[c] = cur[c];
      else if (!data)
        out[c] = regs.row[c];
      else if (!decoded)
        out[c] = cur[c];
      else {
        out[c] = dec[c];
        if (format != kV45 && (mode == 1 || mode == 2)) {
          out[c] += regs.row[c];
          if (mode == 2) regs.row[c] = out[c];
        }
      }
    }
    std::memcpy(t, out, 16);
  }
}
#endif  // __AVX2__

}  // namespace

uint32_t vifUnpackVectorBytes(uint8_t cmd) { return kVectorBytes[cmd & 0xF]; }

uint32_t vifUnpackBlockBytes(const VifRegisters& regs, uint8_t cmd, uint8_t num) {
  return (dataVectors(cycleOf(regs), num ? num : 256) * kVectorBytes[cmd & 0xF] + 3) & ~3u;
}

bool vifUnpackGeneral(VifRegisters& regs, uint8_t* dataMemory, uint32_t memorySize, uint32_t addressMask,
                      bool honourFlg, uint8_t cmd, uint16_t imm, uint8_t num, const uint8_t* buffer,
                      uint32_t& position, uint32_t bufferSize) {
  Block b;
  if (!prepare(regs, memorySize, addressMask, honourFlg, cmd, imm, num, position, bufferSize, b)) return false;
  runGeneral(regs, dataMemory, b, cmd, imm, buffer + position);
  position += b.bytes;
  return true;
}

namespace {

// A block that runs past the end of data memory: up to the end, then on
// from qword 0.
[[gnu::noinline]] bool runWrapping(FastLoop loop, uint32_t vectorBytes, uint8_t* dataMemory, uint32_t at,
                                   uint32_t qwords, const uint8_t* src, uint32_t n) {
  for (uint32_t done = 0; done < n; at = 0) {
    const uint32_t piece = std::min(n - done, qwords - at);
    loop(dataMemory + 16 * size_t(at), src + size_t(done) * vectorBytes, piece);
    done += piece;
  }
  return true;
}

}  // namespace

bool vifUnpack(VifRegisters& regs, uint8_t* dataMemory, uint32_t memorySize, uint32_t addressMask, bool honourFlg,
               uint8_t cmd, uint16_t imm, uint8_t num, const uint8_t* buffer, uint32_t& position,
               uint32_t bufferSize) {
  // Blocks without mask, skipping or addition (most of them) go straight to
  // their format's loop with no more set-up than their extent and start;
  // everything else takes the general steps.
  const uint32_t cl = regs.cycle & 0xFF, wl = (regs.cycle >> 8) & 0xFF, mode = regs.mode & 3;
  const bool sameCycle = cl == wl || (cl | wl) == 1;  // CL and WL read 0 as 1
  if ((cmd & 0x10) || !sameCycle || mode == 1 || mode == 2 || memorySize < 16) [[unlikely]]
    return vifUnpackGeneral(regs, dataMemory, memorySize, addressMask, honourFlg, cmd, imm, num, buffer, position,
                            bufferSize);

  const uint32_t format = cmd & 0xF;
  const uint32_t n = num ? num : 256;
  const uint32_t bytes = (n * kVectorBytes[format] + 3) & ~3u;
  if (uint64_t(position) + bytes > bufferSize) {
    position += bytes;
    return false;
  }
  const uint32_t mask = addressMask & (memorySize / 16 - 1);
  const uint32_t addr = imm & 0x3FF;
  const uint32_t start = (honourFlg && (imm & 0x8000)) ? (addr + (regs.tops & mask)) & mask : addr & mask;
  const uint8_t* src = buffer + position;
  position += bytes;
  const FastLoop loop = kFast[(imm >> 14) & 1][format];
  if (n > mask + 1 - start) [[unlikely]]
    return runWrapping(loop, kVectorBytes[format], dataMemory, start, mask + 1, src, n);
  return loop(dataMemory + 16 * size_t(start), src, n);
}
