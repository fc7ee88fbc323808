#pragma once

// Whole 256-byte blocks of local memory against rows of packed transfer
// pixels, one codec per way a format's pixel sits in its unit. Image
// transfers (gs_transfer.cpp) move every block that lies wholly inside a
// rectangle through these; the pixels around them go through the swizzle
// table one by one. Stateless: every function works on the buffers it is
// given.
//
// The shuffles follow the column tables of gs_layout_tables.h. A block is
// four columns of 64 bytes; a column is 16 words in the 32-bit column
// arrangement, two rows of 8 words: row r's words 2p and 2p + 1 are the
// 8-byte unit 2p + r of the column. The smaller pixels fill those words:
// - 16 bits: word x of a row holds pixels x and x + 8 of a 16-pixel row;
// - 8 bits: word x of column row r holds byte pixels x and x + 8 of block rows
//   r and r + 2 (bytes 0, 2 and 1, 3);
// - 4 bits: word x holds pixels x, x + 8, x + 16, x + 24 of block row r in the
//   low nibbles of its bytes and those of row r + 2 in the high nibbles.
// In the 8- and 4-bit columns the rows of one pair (r + 2 in even columns, r
// in odd ones) are turned by half a word row: their pixel x sits where pixel
// x + 4 (mod 8) of the other row does. The 4-bit pixels that sit in the top
// byte of 32-bit words (T4HL, T4HH) are written a whole block at once
// (encodeHighNibbles): a block's 32 bytes of pixels make 64 words. The tests
// hold every codec against the table-driven pixel writers and readers, in the
// build with AVX2 (whole word rows of the 32-bit formats at 256 bits) and in
// the one without.

#include <emmintrin.h>
#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace gs_transfer_blocks {

// How a format's transfer pixel lands in its storage unit.
enum class Store { Word, Word24, Half, Byte, HighByte, Nibble, HighLow, HighHigh };

// Bits a transfer pixel of the kind takes in the packed host bytes.
constexpr std::uint32_t packedBits(Store s) {
  switch (s) {
    case Store::Word: return 32;
    case Store::Word24: return 24;
    case Store::Half: return 16;
    case Store::Byte:
    case Store::HighByte: return 8;
    default: return 4;
  }
}

// Block size in pixels, as log2.
constexpr std::uint32_t blockWidthLog2(Store s) {
  return s == Store::Half || s == Store::Byte ? 4 : s == Store::Nibble ? 5 : 3;
}
constexpr std::uint32_t blockHeightLog2(Store s) { return s == Store::Byte || s == Store::Nibble ? 4 : 3; }

namespace detail {

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The bits of a memory word that a pixel of the kind leaves alone.
template <Store S>
constexpr std::uint32_t keptBits() {
  if constexpr (S == Store::Word24) return 0xFF000000u;
  else if constexpr (S == Store::HighByte) return 0x00FFFFFFu;
  else if constexpr (S == Store::HighLow) return 0xF0FFFFFFu;
  else if constexpr (S == Store::HighHigh) return 0x0FFFFFFFu;
  else return 0;
}

// v holds zeros in the kept bits.
template <Store S>
inline void storeUnits(std::uint8_t* p, __m128i v) {
  constexpr std::uint32_t kept = keptBits<S>();
  if constexpr (kept != 0) v = _mm_or_si128(_mm_and_si128(load(p), _mm_set1_epi32(static_cast<int>(kept))), v);
  store(p, v);
}

// 16-bit halves 0 and 1 of every word of a, then of b.
inline __m128i lowHalves(__m128i a, __m128i b) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
inline __m128i highHalves(__m128i a, __m128i b) { return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)); }

// Pixel x of a turned row sits where pixel x + 4 (mod 8) of the other does.
inline __m128i turn(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)); }

// The turned row of a column's pair of 4-bit rows, both its halves: the
// second (row r + 2) in even columns, the first in odd ones.
inline void turnPair(std::uint32_t column, __m128i& first0, __m128i& first1, __m128i& second0, __m128i& second1) {
  if (column & 1) {
    first0 = turn(first0);
    first1 = turn(first1);
  } else {
    second0 = turn(second0);
    second1 = turn(second1);
  }
}

// One column from its two word rows (8 words each, low and high four).
template <Store S>
inline void storeColumn(std::uint8_t* column, __m128i a0, __m128i a1, __m128i b0, __m128i b1) {
  storeUnits<S>(column, _mm_unpacklo_epi64(a0, b0));
  storeUnits<S>(column + 16, _mm_unpackhi_epi64(a0, b0));
  storeUnits<S>(column + 32, _mm_unpacklo_epi64(a1, b1));
  storeUnits<S>(column + 48, _mm_unpackhi_epi64(a1, b1));
}

inline void loadColumn(const std::uint8_t* column, __m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1) {
  const __m128i m0 = load(column), m1 = load(column + 16), m2 = load(column + 32), m3 = load(column + 48);
  a0 = _mm_unpacklo_epi64(m0, m1);
  b0 = _mm_unpackhi_epi64(m0, m1);
  a1 = _mm_unpacklo_epi64(m2, m3);
  b1 = _mm_unpackhi_epi64(m2, m3);
}

// The 32 bits of `bytes` from nibble n on.
inline std::uint32_t bitsFromNibble(const std::uint8_t* bytes, std::uint64_t n) {
  const std::uint8_t* p = bytes + (n >> 1);
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if (n & 1) v = v >> 4 | std::uint32_t{p[4]} << 28;
  return v;
}

// 32 4-bit pixels from nibble n of `bytes`, packed as they are.
inline __m128i nibbleRow(const std::uint8_t* bytes, std::uint64_t n) {
  const std::uint8_t* p = bytes + (n >> 1);
  if ((n & 1) == 0) return load(p);
  const __m128i low = _mm_set1_epi8(0x0F);
  return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(load(p), 4), low),
                      _mm_andnot_si128(low, _mm_slli_epi16(load(p + 1), 4)));
}

// Eight pixels of a 32-bit-word format from pixel i of `bytes` and eight from
// pixel j, as two rows of words (the kept bits 0).
template <Store S>
inline void wordRowsOf(const std::uint8_t* bytes, std::uint64_t i, std::uint64_t j, __m128i& a0, __m128i& a1,
                       __m128i& b0, __m128i& b1) {
  if constexpr (S == Store::Word) {
    a0 = load(bytes + i * 4);
    a1 = load(bytes + i * 4 + 16);
    b0 = load(bytes + j * 4);
    b1 = load(bytes + j * 4 + 16);
  } else if constexpr (S == Store::Word24) {
    auto words = [&](std::uint64_t n, __m128i& w0, __m128i& w1) {
      const std::uint8_t* p = bytes + n * 3;
#if defined(__SSSE3__)
      const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      const __m128i x = load(p);
      const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
      w0 = _mm_shuffle_epi8(x, spread);
      w1 = _mm_shuffle_epi8(_mm_alignr_epi8(y, x, 12), spread);
#else
      alignas(16) std::uint32_t w[8];
      for (std::uint32_t k = 0; k < 8; ++k)
        w[k] = std::uint32_t{p[3 * k]} | std::uint32_t{p[3 * k + 1]} << 8 | std::uint32_t{p[3 * k + 2]} << 16;
      w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(w));
      w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(w + 4));
#endif
    };
    words(i, a0, a1);
    words(j, b0, b1);
  } else {
    // One pixel a byte, the first row's eight then the second's, moved to the
    // top byte of their words.
    const __m128i pixels = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + j)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_unpacklo_epi8(zero, pixels), second = _mm_unpackhi_epi8(zero, pixels);
    a0 = _mm_unpacklo_epi16(zero, first);
    a1 = _mm_unpackhi_epi16(zero, first);
    b0 = _mm_unpacklo_epi16(zero, second);
    b1 = _mm_unpackhi_epi16(zero, second);
  }
}

// The inverse: eight words to the packed bytes of pixel i (i even for 4 bits).
template <Store S>
inline void packWords(std::uint8_t* out, std::uint64_t i, __m128i w0, __m128i w1) {
  if constexpr (S == Store::Word) {
    store(out + i * 4, w0);
    store(out + i * 4 + 16, w1);
  } else if constexpr (S == Store::Word24) {
    std::uint8_t* p = out + i * 3;
#if defined(__SSSE3__)
    const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i x = _mm_shuffle_epi8(w0, gather), y = _mm_shuffle_epi8(w1, gather);
    store(p, _mm_or_si128(x, _mm_slli_si128(y, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_srli_si128(y, 4));
#else
    alignas(16) std::uint32_t w[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), w0);
    _mm_store_si128(reinterpret_cast<__m128i*>(w + 4), w1);
    for (std::uint32_t k = 0; k < 8; ++k) std::memcpy(p + 3 * k, &w[k], 3);
#endif
  } else if constexpr (S == Store::HighByte) {
    const __m128i halves = _mm_packs_epi32(_mm_srli_epi32(w0, 24), _mm_srli_epi32(w1, 24));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(halves, halves));
  } else {
    constexpr int shift = S == Store::HighHigh ? 28 : 24;
    const __m128i low = _mm_set1_epi32(0xF);
    const __m128i halves = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(w0, shift), low),
                                           _mm_and_si128(_mm_srli_epi32(w1, shift), low));
    // Word k holds pixels 2k and 2k + 1 in its halves: one byte of them.
    const __m128i pairs = _mm_and_si128(_mm_or_si128(halves, _mm_srli_epi32(halves, 12)), _mm_set1_epi32(0xFF));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(pairs, pairs), _mm_setzero_si128());
    const std::uint32_t v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(out + (i >> 1), &v, 4);
  }
}

#if defined(__AVX2__)
// The same a whole word row at a time: the two 8-byte units of a column row
// pair lie in the two halves of a 256-bit register after one unpack.
template <Store S>
inline void storeColumn256(std::uint8_t* column, __m256i a, __m256i b) {
  const __m256i low = _mm256_unpacklo_epi64(a, b), high = _mm256_unpackhi_epi64(a, b);
  __m256i m0 = _mm256_permute2x128_si256(low, high, 0x20), m1 = _mm256_permute2x128_si256(low, high, 0x31);
  constexpr std::uint32_t kept = keptBits<S>();
  if constexpr (kept != 0) {
    const __m256i keep = _mm256_set1_epi32(static_cast<int>(kept));
    m0 = _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column)), keep), m0);
    m1 = _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + 32)), keep),
                         m1);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(column), m0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(column + 32), m1);
}

inline void loadColumn256(const std::uint8_t* column, __m256i& a, __m256i& b) {
  const __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column));
  const __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + 32));
  const __m256i low = _mm256_permute2x128_si256(m0, m1, 0x20), high = _mm256_permute2x128_si256(m0, m1, 0x31);
  a = _mm256_unpacklo_epi64(low, high);
  b = _mm256_unpackhi_epi64(low, high);
}

template <Store S>
inline void wordRowsOf256(const std::uint8_t* bytes, std::uint64_t i, std::uint64_t j, __m256i& a, __m256i& b) {
  if constexpr (S == Store::Word) {
    a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i * 4));
    b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + j * 4));
  } else {
    a = _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i))), 24);
    b = _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + j))), 24);
  }
}
#endif

// 4-bit pixels in the top byte of words arranged as the 32-bit ones (T4HL in
// bits 24-27, T4HH in bits 28-31), a whole block at once; row(r) gives the 32
// bits of block row r, pixel 2k in the low nibble of byte k. A column (rows
// 2c and 2c + 1, bytes A0-A3 and B0-B3) holds the word pairs of A0 B0 A1 B1 A2
// B2 A3 B3, the first word of a pair taking its byte's low nibble, the second
// its high one. The bytes are sorted and their nibbles moved into place
// before they are spread to words.
template <Store S, typename Row>
inline void encodeHighNibbles(std::uint8_t* block, Row&& row) {
  constexpr bool high = S == Store::HighHigh;
  auto word = [&](std::uint32_t r) { return static_cast<int>(row(r)); };
#if defined(__AVX2__)
  // Half h of the block (rows 4h to 4h + 3, columns 2h and 2h + 1) in one
  // register. `sort` puts bytes 0 and 2 of its four rows in the low 128-bit
  // lane and bytes 1 and 3 in the high one, each lane as row 0's and row 1's
  // byte k, then their byte k + 2, then the same of rows 2 and 3, twice over;
  // `shift` and `mask` leave the low nibbles in the first copy and the high
  // ones in the second, at the bits of the top byte the format owns. A lane
  // then holds all that the same lane of the half's four 32-byte stores
  // needs.
  const __m256i sort = _mm256_setr_epi8(0, 4, 2, 6, 8, 12, 10, 14, 0, 4, 2, 6, 8, 12, 10, 14,  //
                                        1, 5, 3, 7, 9, 13, 11, 15, 1, 5, 3, 7, 9, 13, 11, 15);
  const __m256i shift = high ? _mm256_setr_epi64x(4, 0, 4, 0) : _mm256_setr_epi64x(0, 4, 0, 4);
  const __m256i mask = _mm256_set1_epi8(high ? static_cast<char>(0xF0) : 0x0F);
  const __m256i keep = _mm256_set1_epi32(static_cast<int>(keptBits<S>()));
  // Store m of the half (its bytes 32m to 32m + 31) takes, in each lane,
  // sorted bytes n = 2m and n + 1, first the low nibble then the high one of
  // each, into the top bytes of its four words; the rest 0.
  auto top = [](int n) { return static_cast<int>(static_cast<std::uint32_t>(n) << 24 | 0x808080u); };
  auto place = [&](int n) {
    return _mm256_setr_epi32(top(n), top(n + 8), top(n + 1), top(n + 9), top(n), top(n + 8), top(n + 1), top(n + 9));
  };
  auto half = [&](std::uint8_t* columns, __m128i rows) {
    const __m256i sorted = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(rows), sort);
    const __m256i nibbles =
        _mm256_and_si256(high ? _mm256_sllv_epi64(sorted, shift) : _mm256_srlv_epi64(sorted, shift), mask);
    auto put = [&](std::uint8_t* p, int n) {
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                          _mm256_or_si256(_mm256_and_si256(m, keep), _mm256_shuffle_epi8(nibbles, place(n))));
    };
    put(columns, 0);
    put(columns + 32, 2);
    put(columns + 64, 4);
    put(columns + 96, 6);
  };
  half(block, _mm_setr_epi32(word(0), word(1), word(2), word(3)));
  half(block + 128, _mm_setr_epi32(word(4), word(5), word(6), word(7)));
#else
  // Without a byte shuffle: store i of a column (its bytes 16i to 16i + 15)
  // holds, in word order, the low and the high nibble of byte i of row 2c,
  // then the same of row 2c + 1. With the column as four words (row 2c with
  // each byte's low nibble at the bits the top byte takes it in, row 2c with
  // its high nibbles there, then row 2c + 1 the same), store i is byte i of
  // every word shifted up to the top byte; the bits the format does not own
  // are cleared at the store.
  const __m128i keep = _mm_set1_epi32(static_cast<int>(keptBits<S>()));
  const __m128i owned = _mm_set1_epi32(static_cast<int>(~keptBits<S>()));
  auto put = [&](std::uint8_t* p, __m128i v) {
    store(p, _mm_or_si128(_mm_and_si128(load(p), keep), _mm_and_si128(v, owned)));
  };
  auto column = [&](std::uint8_t* p, __m128i nibbles) {
    put(p, _mm_slli_epi32(nibbles, 24));
    put(p + 16, _mm_slli_epi32(nibbles, 16));
    put(p + 32, _mm_slli_epi32(nibbles, 8));
    put(p + 48, nibbles);
  };
  // Rows r to r + 3: columns r / 2 and r / 2 + 1.
  auto half = [&](std::uint8_t* columns, std::uint32_t r) {
    const __m128i rows = _mm_setr_epi32(word(r), word(r + 1), word(r + 2), word(r + 3));
    const __m128i low = high ? _mm_slli_epi16(rows, 4) : rows;
    const __m128i upper = high ? rows : _mm_srli_epi16(rows, 4);
    column(columns, _mm_unpacklo_epi32(low, upper));
    column(columns + 64, _mm_unpackhi_epi32(low, upper));
  };
  half(block, 0);
  half(block + 128, 4);
#endif
}

}  // namespace detail

// Writes column c (0-3) of the block at `block` from the transfer pixels of
// its rows: the block's top-left pixel is pixel `pixel` of `bytes`, each row
// `rowPixels` further on. Bits of memory words the format does not own are
// kept.
template <Store S, std::uint32_t c>
inline void encodeColumn(std::uint8_t* block, const std::uint8_t* bytes, std::uint64_t pixel, std::uint64_t rowPixels) {
  static_assert(S != Store::HighLow && S != Store::HighHigh, "written a whole block at once (encodeBlock)");
  using namespace detail;
  auto row = [&](std::uint32_t r) { return pixel + r * rowPixels; };
  if constexpr (S == Store::Half) {
    const std::uint8_t* p = bytes + row(2 * c) * 2;
    const std::uint8_t* q = bytes + row(2 * c + 1) * 2;
    const __m128i p0 = load(p), p1 = load(p + 16), q0 = load(q), q1 = load(q + 16);
    storeColumn<S>(block + 64 * c, _mm_unpacklo_epi16(p0, p1), _mm_unpackhi_epi16(p0, p1),
                   _mm_unpacklo_epi16(q0, q1), _mm_unpackhi_epi16(q0, q1));
  } else if constexpr (S == Store::Byte || S == Store::Nibble) {
    const __m128i low = _mm_set1_epi8(0x0F);
    __m128i r[4];
    for (std::uint32_t k = 0; k < 4; ++k)
      r[k] = S == Store::Byte ? load(bytes + row(4 * c + k)) : nibbleRow(bytes, row(4 * c + k));
    __m128i a[2], b[2];
    for (std::uint32_t k = 0; k < 2; ++k) {
      // Rows k and k + 2 of the column make word row k.
      if constexpr (S == Store::Byte) {
        __m128i top = r[k], bottom = r[k + 2];
        if constexpr (c & 1) top = turn(top);
        else bottom = turn(bottom);
        const __m128i left = _mm_unpacklo_epi8(top, bottom), right = _mm_unpackhi_epi8(top, bottom);
        a[k] = _mm_unpacklo_epi16(left, right);
        b[k] = _mm_unpackhi_epi16(left, right);
      } else {
        // Pixels 0-15 and 16-31 of each row, one a byte.
        auto spread = [&](__m128i v, __m128i& first, __m128i& second) {
          const __m128i even = _mm_and_si128(v, low), odd = _mm_and_si128(_mm_srli_epi16(v, 4), low);
          first = _mm_unpacklo_epi8(even, odd);
          second = _mm_unpackhi_epi8(even, odd);
        };
        __m128i t0, t1, u0, u1;
        spread(r[k], t0, t1);
        spread(r[k + 2], u0, u1);
        turnPair(c, t0, t1, u0, u1);
        const __m128i c0 = _mm_or_si128(t0, _mm_slli_epi16(u0, 4)), c1 = _mm_or_si128(t1, _mm_slli_epi16(u1, 4));
        const __m128i d0 = _mm_unpacklo_epi8(c0, _mm_srli_si128(c0, 8));
        const __m128i d1 = _mm_unpacklo_epi8(c1, _mm_srli_si128(c1, 8));
        a[k] = _mm_unpacklo_epi16(d0, d1);
        b[k] = _mm_unpackhi_epi16(d0, d1);
      }
    }
    storeColumn<S>(block + 64 * c, a[0], b[0], a[1], b[1]);
  } else {
#if defined(__AVX2__)
    if constexpr (S != Store::Word24) {
      __m256i a, b;
      wordRowsOf256<S>(bytes, row(2 * c), row(2 * c + 1), a, b);
      storeColumn256<S>(block + 64 * c, a, b);
      return;
    }
#endif
    __m128i a0, a1, b0, b1;
    wordRowsOf<S>(bytes, row(2 * c), row(2 * c + 1), a0, a1, b0, b1);
    storeColumn<S>(block + 64 * c, a0, a1, b0, b1);
  }
}

// Packs column c (0-3) of the block at `block` into the transfer pixels of
// its rows: the block's top-left pixel becomes pixel `pixel` of `out` (even
// for 4 bits, as is `rowPixels`), each row `rowPixels` further on.
template <Store S, std::uint32_t c>
inline void decodeColumn(const std::uint8_t* block, std::uint8_t* out, std::uint64_t pixel, std::uint64_t rowPixels) {
  using namespace detail;
  auto row = [&](std::uint32_t r) { return pixel + r * rowPixels; };
  if constexpr (S == Store::Half) {
    __m128i a0, a1, b0, b1;
    loadColumn(block + 64 * c, a0, a1, b0, b1);
    std::uint8_t* p = out + row(2 * c) * 2;
    std::uint8_t* q = out + row(2 * c + 1) * 2;
    store(p, lowHalves(a0, a1));
    store(p + 16, highHalves(a0, a1));
    store(q, lowHalves(b0, b1));
    store(q + 16, highHalves(b0, b1));
  } else if constexpr (S == Store::Byte || S == Store::Nibble) {
    const __m128i lowByte = _mm_set1_epi16(0xFF);
    const __m128i low = _mm_set1_epi8(0x0F);
    __m128i w[2][2];  // [word row][low, high four words]
    loadColumn(block + 64 * c, w[0][0], w[0][1], w[1][0], w[1][1]);
    __m128i r[4];
    for (std::uint32_t k = 0; k < 2; ++k) {
      const __m128i left = lowHalves(w[k][0], w[k][1]), right = highHalves(w[k][0], w[k][1]);
      if constexpr (S == Store::Byte) {
        __m128i top = _mm_packus_epi16(_mm_and_si128(left, lowByte), _mm_and_si128(right, lowByte));
        __m128i bottom = _mm_packus_epi16(_mm_srli_epi16(left, 8), _mm_srli_epi16(right, 8));
        if constexpr (c & 1) top = turn(top);
        else bottom = turn(bottom);
        r[k] = top;
        r[k + 2] = bottom;
      } else {
        // left: bytes of pixels x and x + 8; right: x + 16 and x + 24.
        const __m128i c0 = _mm_packus_epi16(_mm_and_si128(left, lowByte), _mm_srli_epi16(left, 8));
        const __m128i c1 = _mm_packus_epi16(_mm_and_si128(right, lowByte), _mm_srli_epi16(right, 8));
        __m128i t0 = _mm_and_si128(c0, low), t1 = _mm_and_si128(c1, low);
        __m128i u0 = _mm_and_si128(_mm_srli_epi16(c0, 4), low), u1 = _mm_and_si128(_mm_srli_epi16(c1, 4), low);
        turnPair(c, t0, t1, u0, u1);
        // Two pixels a byte, the even one low.
        auto pack = [&](__m128i first, __m128i second) {
          auto pairs = [&](__m128i v) { return _mm_and_si128(_mm_or_si128(v, _mm_srli_epi16(v, 4)), lowByte); };
          return _mm_packus_epi16(pairs(first), pairs(second));
        };
        r[k] = pack(t0, t1);
        r[k + 2] = pack(u0, u1);
      }
    }
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint64_t n = row(4 * c + k);
      store(out + (S == Store::Byte ? n : n >> 1), r[k]);
    }
  } else {
#if defined(__AVX2__)
    if constexpr (S == Store::Word) {
      __m256i a, b;
      loadColumn256(block + 64 * c, a, b);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + row(2 * c) * 4), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + row(2 * c + 1) * 4), b);
      return;
    }
#endif
    __m128i a0, a1, b0, b1;
    loadColumn(block + 64 * c, a0, a1, b0, b1);
    packWords<S>(out, row(2 * c), a0, a1);
    packWords<S>(out, row(2 * c + 1), b0, b1);
  }
}

// The whole block at `block`, column by column (see encodeColumn).
template <Store S>
inline void encodeBlock(std::uint8_t* block, const std::uint8_t* bytes, std::uint64_t pixel, std::uint64_t rowPixels) {
  encodeColumn<S, 0>(block, bytes, pixel, rowPixels);
  encodeColumn<S, 1>(block, bytes, pixel, rowPixels);
  encodeColumn<S, 2>(block, bytes, pixel, rowPixels);
  encodeColumn<S, 3>(block, bytes, pixel, rowPixels);
}

// The blocks of one block row from column `left` up to `right` (block-aligned,
// right excluded): the block of column x at blockAt(x), its top-left pixel
// pixel + (x - left) of `bytes` (see encodeColumn). The 4-bit pixels in top
// bytes go a whole block at once.
template <Store S, typename BlockAt>
inline void encodeBlockRow(BlockAt&& blockAt, std::uint32_t left, std::uint32_t right, const std::uint8_t* bytes,
                           std::uint64_t pixel, std::uint64_t rowPixels) {
  constexpr std::uint32_t width = 1u << blockWidthLog2(S);
  if constexpr (S == Store::HighLow || S == Store::HighHigh) {
    if (((pixel | rowPixels) & 1) == 0) {
      // Every row of every block starts a byte.
      const std::uint8_t* first = bytes + (pixel >> 1);
      const std::uint64_t stride = rowPixels >> 1;
      for (std::uint32_t x = left; x < right; x += width, first += width / 2) {
        detail::encodeHighNibbles<S>(blockAt(x), [&](std::uint32_t r) {
          std::uint32_t v;
          std::memcpy(&v, first + r * stride, 4);
          return v;
        });
      }
    } else {
      for (std::uint32_t x = left; x < right; x += width) {
        const std::uint64_t n = pixel + (x - left);
        detail::encodeHighNibbles<S>(blockAt(x),
                                     [&](std::uint32_t r) { return detail::bitsFromNibble(bytes, n + r * rowPixels); });
      }
    }
  } else {
    for (std::uint32_t x = left; x < right; x += width) encodeBlock<S>(blockAt(x), bytes, pixel + (x - left), rowPixels);
  }
}

// The whole block at `block`, column by column (see decodeColumn).
template <Store S>
inline void decodeBlock(const std::uint8_t* block, std::uint8_t* out, std::uint64_t pixel, std::uint64_t rowPixels) {
  decodeColumn<S, 0>(block, out, pixel, rowPixels);
  decodeColumn<S, 1>(block, out, pixel, rowPixels);
  decodeColumn<S, 2>(block, out, pixel, rowPixels);
  decodeColumn<S, 3>(block, out, pixel, rowPixels);
}

}  // namespace gs_transfer_blocks
