/*
 * Computes SHA-256 digests piece by piece. A Sha256 object owns the eight state words, the byte
 * total and a buffer for a block not yet full; update and hexDigest hand these to the shared
 * feedBlocks and finishBlocks helpers together with compressBlocks, the routine for whole 64-byte
 * blocks. On each call compressBlocks takes either the processor's SHA instructions or the
 * portable rounds. Both must turn the same input into the same state words, because one digest may
 * pass through either. hexDigest comes last, once all the data has been fed.
 */
#include "launcher/update/sha256.h"


#include "launcher/block_digest.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zant::launcher {
namespace {

// The alignment is required: compressShaExtensions loads four constants at once with
// _mm_load_si128, which faults on an address that is not a multiple of 16.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// n must lie in 1..31, since a shift by 32 is undefined; the callers use 2 to 25.
inline uint32_t ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// SHA-256 takes its words big-endian, so bytes 01 02 03 04 give 0x01020304 on any host. The casts
// keep a high first byte from being shifted into the sign of an int.
inline uint32_t loadBe(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The 64 rounds with the message schedule kept in a 16-word ring; the eight
// working words rotate through the macro's arguments instead of being copied.
void compressPortable(uint32_t h[8], const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = loadBe(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#define ZANT_SHA256_S0(x) (ror(x, 2) ^ ror(x, 13) ^ ror(x, 22))
#define ZANT_SHA256_S1(x) (ror(x, 6) ^ ror(x, 11) ^ ror(x, 25))
#define ZANT_SHA256_s0(x) (ror(x, 7) ^ ror(x, 18) ^ ((x) >> 3))
#define ZANT_SHA256_s1(x) (ror(x, 17) ^ ror(x, 19) ^ ((x) >> 10))
// Only d and h are written; the next step's shifted arguments then read them as e and a. x must be
// expanded exactly once, because ZANT_SHA256_W changes the ring as it is evaluated.
#define ZANT_SHA256_STEP(a, b, c, d, e, f, g, h, k, x)                    \
  do {                                                                    \
    const uint32_t t1 = h + ZANT_SHA256_S1(e) + (g ^ (e & (f ^ g))) + (k) + (x); \
    const uint32_t t2 = ZANT_SHA256_S0(a) + ((a & b) | (c & (a | b)));    \
    d += t1;                                                              \
    h = t1 + t2;                                                          \
  } while (0)
// After eight steps the names are back where they began, so every group can start again with a.
#define ZANT_SHA256_EIGHT(i, X)                                         \
  ZANT_SHA256_STEP(a, b, c, d, e, f, g, hh, kRound[i], X(i));           \
  ZANT_SHA256_STEP(hh, a, b, c, d, e, f, g, kRound[i + 1], X(i + 1));   \
  ZANT_SHA256_STEP(g, hh, a, b, c, d, e, f, kRound[i + 2], X(i + 2));   \
  ZANT_SHA256_STEP(f, g, hh, a, b, c, d, e, kRound[i + 3], X(i + 3));   \
  ZANT_SHA256_STEP(e, f, g, hh, a, b, c, d, kRound[i + 4], X(i + 4));   \
  ZANT_SHA256_STEP(d, e, f, g, hh, a, b, c, kRound[i + 5], X(i + 5));   \
  ZANT_SHA256_STEP(c, d, e, f, g, hh, a, b, kRound[i + 6], X(i + 6));   \
  ZANT_SHA256_STEP(b, c, d, e, f, g, hh, a, kRound[i + 7], X(i + 7))
#define ZANT_SHA256_R(i) w[i]
// Slot i & 15 still holds word i - 16, so adding in place yields word i. For i = 16: w[0] +=
// s1(w[14]) + w[9] + s0(w[1]).
#define ZANT_SHA256_W(i)                                                                        \
  (w[(i) & 15] += ZANT_SHA256_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + ZANT_SHA256_s0(w[((i) + 1) & 15]))
    ZANT_SHA256_EIGHT(0, ZANT_SHA256_R);
    ZANT_SHA256_EIGHT(8, ZANT_SHA256_R);
    ZANT_SHA256_EIGHT(16, ZANT_SHA256_W);
    ZANT_SHA256_EIGHT(24, ZANT_SHA256_W);
    ZANT_SHA256_EIGHT(32, ZANT_SHA256_W);
    ZANT_SHA256_EIGHT(40, ZANT_SHA256_W);
    ZANT_SHA256_EIGHT(48, ZANT_SHA256_W);
    ZANT_SHA256_EIGHT(56, ZANT_SHA256_W);
#undef ZANT_SHA256_W
#undef ZANT_SHA256_R
#undef ZANT_SHA256_EIGHT
#undef ZANT_SHA256_STEP
#undef ZANT_SHA256_s1
#undef ZANT_SHA256_s0
#undef ZANT_SHA256_S1
#undef ZANT_SHA256_S0
    // The block's result is added to the state it started from, which chains the blocks together.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The processor's SHA instructions (two rounds per instruction), over the
// state split as ABEF and CDGH. Only called after the processor said it has them.
__attribute__((target("sha,sse4.1"))) void compressShaExtensions(uint32_t h[8], const uint8_t* p, size_t blocks) {
  // Reverses the bytes within each 32-bit lane, the vector form of loadBe.
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  // From the lowest lane up, the shuffles above give b a d c and h g f e. This takes f e b a and
  // the blend h g d c, the lane order the round instruction expects.
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abefSaved = abef, cdghSaved = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), order);
    // Group k holds rounds 4k..4k+3; from group 4 on its message words come
    // from the four groups before it.
    for (int k = 0; k < 16; ++k) {
      // The slot still holds group k - 4. For k = 4, m[0] turns from words 0..3 into 16..19.
      __m128i& mk = m[k & 3];
      if (k >= 4) {
        const __m128i before = m[(k + 3) & 3];
        mk = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(mk, m[(k + 1) & 3]), _mm_alignr_epi8(before, m[(k + 2) & 3], 4)),
            before);
      }
      __m128i words = _mm_add_epi32(mk, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * k)));
      // Two rounds make the old ABEF the new CDGH, so the variables trade roles here and the
      // second call trades them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      // The round instruction reads only the two low lanes, so the upper two words move down for
      // rounds three and four.
      words = _mm_shuffle_epi32(words, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }
  // Undoes the packing, so that h holds a..h in order again for the next call or the other
  // routine.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

bool portableOnly = false;

void compressBlocks(uint32_t h[8], const uint8_t* p, size_t blocks) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!portableOnly && detail::processorHasSha()) {
    compressShaExtensions(h, p, blocks);
    return;
  }
#endif
  compressPortable(h, p, blocks);
}

}  // namespace

namespace testing {
void usePortableSha256(bool portable) { portableOnly = portable; }
}  // namespace testing

// buffer_ needs no initial value, because buffered_ = 0 marks none of its bytes as used.
Sha256::Sha256()
    : h_{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u} {}

void Sha256::update(const void* data, uint64_t length) {
  detail::feedBlocks({h_, total_, buffer_, buffered_, &compressBlocks}, data, length);
}

std::string Sha256::hexDigest() { return detail::finishBlocks({h_, total_, buffer_, buffered_, &compressBlocks}, 8); }

}  // namespace zant::launcher
