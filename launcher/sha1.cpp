/*
 * Computes SHA-1 digests of data fed in pieces or of a whole file. A Sha1 object keeps the five
 * state words, the byte total and a partly filled block, and hands them with compressBlocks to
 * shared block-feeding helpers. compressBlocks picks the processor's SHA instructions where they
 * exist and the portable rounds elsewhere; both take whole 64-byte blocks and update the same five
 * words, so they can be swapped between calls. Feed all data with update, then call hex once.
 */
#include "launcher/sha1.h"

#include <cstdio>
#include <vector>

#include "launcher/block_digest.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zant::launcher {
namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the rounds use 1, 5 and 30.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t loadBe(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The 80 rounds with the message schedule kept in a 16-word ring, written out
// so that the compiler keeps the five working words in registers.
void compressPortable(uint32_t h[5], const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = loadBe(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
// Word i is made from words i-3, i-8, i-14 and i-16, which in a ring of 16 are i+13, i+8, i+2 and
// i. Word 16 reads w[13], w[8], w[2] and w[0], then overwrites w[0], which no later round needs.
// The macro therefore has to run exactly once per round and in order.
#define ZANT_SHA1_W(i) \
  (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Only e and b change. The usual shifting of all five variables is done by the caller, which
// passes the names moved round by one each time.
#define ZANT_SHA1_STEP(a, b, c, d, e, f, k, x) \
  do {                                           \
    e += rol(a, 5) + (f) + (k) + (x);            \
    b = rol(b, 30);                              \
  } while (0)
// Picks c where b has a 1 bit and d where it has a 0, the same as (b & c) | (~b & d) with one
// operation less.
#define ZANT_SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define ZANT_SHA1_F2(b, c, d) (b ^ c ^ d)
#define ZANT_SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))
// After five steps each name is back in its own place, so groups of five can follow one another
// without moving values.
#define ZANT_SHA1_FIVE(i, F, k, X)                      \
  ZANT_SHA1_STEP(a, b, c, d, e, F(b, c, d), k, X(i));     \
  ZANT_SHA1_STEP(e, a, b, c, d, F(a, b, c), k, X(i + 1)); \
  ZANT_SHA1_STEP(d, e, a, b, c, F(e, a, b), k, X(i + 2)); \
  ZANT_SHA1_STEP(c, d, e, a, b, F(d, e, a), k, X(i + 3)); \
  ZANT_SHA1_STEP(b, c, d, e, a, F(c, d, e), k, X(i + 4))
#define ZANT_SHA1_R(i) w[i]
    ZANT_SHA1_FIVE(0, ZANT_SHA1_F1, 0x5A827999u, ZANT_SHA1_R);
    ZANT_SHA1_FIVE(5, ZANT_SHA1_F1, 0x5A827999u, ZANT_SHA1_R);
    ZANT_SHA1_FIVE(10, ZANT_SHA1_F1, 0x5A827999u, ZANT_SHA1_R);
    // Rounds 15 to 19 are written out because the message source changes inside this group: word
    // 15 comes straight from the block, and from 16 on each word is computed.
    ZANT_SHA1_STEP(a, b, c, d, e, ZANT_SHA1_F1(b, c, d), 0x5A827999u, w[15]);
    ZANT_SHA1_STEP(e, a, b, c, d, ZANT_SHA1_F1(a, b, c), 0x5A827999u, ZANT_SHA1_W(16));
    ZANT_SHA1_STEP(d, e, a, b, c, ZANT_SHA1_F1(e, a, b), 0x5A827999u, ZANT_SHA1_W(17));
    ZANT_SHA1_STEP(c, d, e, a, b, ZANT_SHA1_F1(d, e, a), 0x5A827999u, ZANT_SHA1_W(18));
    ZANT_SHA1_STEP(b, c, d, e, a, ZANT_SHA1_F1(c, d, e), 0x5A827999u, ZANT_SHA1_W(19));
    ZANT_SHA1_FIVE(20, ZANT_SHA1_F2, 0x6ED9EBA1u, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(25, ZANT_SHA1_F2, 0x6ED9EBA1u, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(30, ZANT_SHA1_F2, 0x6ED9EBA1u, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(35, ZANT_SHA1_F2, 0x6ED9EBA1u, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(40, ZANT_SHA1_F3, 0x8F1BBCDCu, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(45, ZANT_SHA1_F3, 0x8F1BBCDCu, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(50, ZANT_SHA1_F3, 0x8F1BBCDCu, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(55, ZANT_SHA1_F3, 0x8F1BBCDCu, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(60, ZANT_SHA1_F2, 0xCA62C1D6u, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(65, ZANT_SHA1_F2, 0xCA62C1D6u, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(70, ZANT_SHA1_F2, 0xCA62C1D6u, ZANT_SHA1_W);
    ZANT_SHA1_FIVE(75, ZANT_SHA1_F2, 0xCA62C1D6u, ZANT_SHA1_W);
#undef ZANT_SHA1_R
#undef ZANT_SHA1_FIVE
#undef ZANT_SHA1_F3
#undef ZANT_SHA1_F2
#undef ZANT_SHA1_F1
#undef ZANT_SHA1_STEP
#undef ZANT_SHA1_W
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The processor's SHA instructions (four rounds per instruction). Only called
// after the processor said it has them.
__attribute__((target("sha,sse4.1"))) void compressShaExtensions(uint32_t h[5], const uint8_t* p, size_t blocks) {
  // Reverses all 16 bytes, which turns big-endian words into native ones and puts the first word
  // in the highest lane, where the SHA instructions expect it.
  const __m128i order = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
  // 0x1B reverses the four lanes so that a sits in the highest; the same shuffle restores the
  // order before the store at the end.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  // E travels in the highest lane too, and is read back from lane 3 below.
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcdSaved = abcd, eSaved = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), order);
    // Group k (rounds 4k..4k+3) adds its message words to the E that the
    // rounds of group k-1 left behind.
    __m128i e = _mm_add_epi32(e0, m[0]);
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
// From group 4 on, the four vectors in m act as a ring and the oldest is replaced by the next four
// message words. sha1nexte derives E from the state before the previous group, so prev must be
// read before it is overwritten with the current state.
#define ZANT_SHA1_GROUP(k, f)                                                                           \
  do {                                                                                                  \
    if ((k) >= 4)                                                                                       \
      m[(k) & 3] = _mm_sha1msg2_epu32(                                                                  \
          _mm_xor_si128(_mm_sha1msg1_epu32(m[(k) & 3], m[((k) + 1) & 3]), m[((k) + 2) & 3]), m[((k) + 3) & 3]); \
    e = _mm_sha1nexte_epu32(prev, m[(k) & 3]);                                                          \
    prev = abcd;                                                                                        \
    abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                             \
  } while (0)
    ZANT_SHA1_GROUP(1, 0);
    ZANT_SHA1_GROUP(2, 0);
    ZANT_SHA1_GROUP(3, 0);
    ZANT_SHA1_GROUP(4, 0);
    // f selects the round function and constant. Groups 5 to 9 are rounds 20 to 39, so it changes
    // here and again at groups 10 and 15, which start rounds 40 and 60.
    ZANT_SHA1_GROUP(5, 1);
    ZANT_SHA1_GROUP(6, 1);
    ZANT_SHA1_GROUP(7, 1);
    ZANT_SHA1_GROUP(8, 1);
    ZANT_SHA1_GROUP(9, 1);
    ZANT_SHA1_GROUP(10, 2);
    ZANT_SHA1_GROUP(11, 2);
    ZANT_SHA1_GROUP(12, 2);
    ZANT_SHA1_GROUP(13, 2);
    ZANT_SHA1_GROUP(14, 2);
    ZANT_SHA1_GROUP(15, 3);
    ZANT_SHA1_GROUP(16, 3);
    ZANT_SHA1_GROUP(17, 3);
    ZANT_SHA1_GROUP(18, 3);
    ZANT_SHA1_GROUP(19, 3);
#undef ZANT_SHA1_GROUP
    // One instruction rotates the last E into place and adds the block's starting E, the
    // counterpart of the portable h[4] += e.
    e0 = _mm_sha1nexte_epu32(prev, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}
#endif

bool portableOnly = false;

void compressBlocks(uint32_t h[5], const uint8_t* p, size_t blocks) {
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
void usePortableSha1(bool portable) { portableOnly = portable; }
}  // namespace testing

Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::update(const void* data, uint64_t length) {
  detail::feedBlocks({h_, total_, buffer_, buffered_, &compressBlocks}, data, length);
}

// 5 is the number of state words; at 8 digits each they give the 40-digit text.
std::string Sha1::hex() { return detail::finishBlocks({h_, total_, buffer_, buffered_, &compressBlocks}, 5); }

std::string sha1OfFile(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  Sha1 digest;
  std::vector<uint8_t> piece(0x100000);
  for (;;) {
    size_t n = std::fread(piece.data(), 1, piece.size(), f);
    digest.update(piece.data(), n);
    // A short read ends the loop. A file of exactly 1 MiB needs a second read, which returns 0
    // bytes and adds nothing. An empty file still gives a full 40-digit digest, unlike one that
    // cannot be opened.
    if (n < piece.size()) break;
  }
  std::fclose(f);
  return digest.hex();
}

}  // namespace zant::launcher
