#include "vu/vif_unpack.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "vu/vif_services.h"

namespace {

// Stream bytes of one vector per format (CMD & 0xF).
constexpr uint8_t kVectorBytes[16] = {4, 2, 1, 2, 8, 4, 2, 4, 12, 6, 3, 6, 16, 8, 4, 2};

constexpr bool undecoded(uint32_t format) { return format == 0x3 || format == 0x7 || format == 0xB; }
constexpr uint32_t kV45 = 0xF;

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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

// Decodes one vector over `out`, which holds the target's current
// components (those a format does not supply stay as they are).
inline void decodeVector(uint32_t format, const uint8_t* s, bool usn, uint32_t out[4]) {
  const uint32_t vn = format >> 2, vl = format & 3;
  if (format == kV45) {
    const uint32_t c = load16(s);
    out[0] = (c & 0x1F) << 3;
    out[1] = ((c >> 5) & 0x1F) << 3;
    out[2] = ((c >> 10) & 0x1F) << 3;
    out[3] = (c & 0x8000) ? 0x80 : 0;
    return;
  }
  if (vn == 0) {
    const uint32_t v = vl == 0 ? load32(s) : vl == 1 ? extend16(load16(s), usn) : extend8(s[0], usn);
    out[0] = out[1] = out[2] = out[3] = v;
    return;
  }
  for (uint32_t c = 0; c <= vn; ++c) {
    out[c] = vl == 0 ? load32(s + 4 * c) : vl == 1 ? extend16(load16(s + 2 * c), usn) : extend8(s[c], usn);
  }
}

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

inline void fastV3_32(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) std::memcpy(d + 16 * i, s + 12 * i, 12);
}

// X, Y, Z from `v`, W kept from the target.
inline void storeXyz(uint8_t* d, __m128i v) {
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
  store128(d, _mm_blend_epi32(v, old, 0x8));
}

template <bool Usn>
inline void fastV3_16(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = s + 6 * i;
    const uint64_t w = uint64_t(load32(p)) | (uint64_t(load16(p + 4)) << 32);
    storeXyz(d + 16 * i, widen16<Usn>(_mm_cvtsi64_si128(static_cast<long long>(w))));
  }
}

template <bool Usn>
inline void fastV3_8(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = s + 3 * i;
    const uint32_t w = uint32_t(load16(p)) | (uint32_t(p[2]) << 16);
    storeXyz(d + 16 * i, widen8<Usn>(_mm_cvtsi32_si128(int(w))));
  }
}

inline void fastV4_32(uint8_t* d, const uint8_t* s, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16 * i + 32));
    store256(d + 16 * i, a);
    store256(d + 16 * i + 32, b);
  }
  for (; i < n; ++i) store128(d + 16 * i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i)));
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

// The raw bytes of an undecoded format over the start of each target.
template <uint32_t Bytes>
inline void fastRaw(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) std::memcpy(d + 16 * i, s + Bytes * i, Bytes);
}

// The fast loop of a format.
template <bool Usn>
[[gnu::always_inline]] inline void fastLoop(uint32_t format, uint8_t* d, const uint8_t* s, uint32_t n) {
  switch (format) {
    case 0x0: fastS32(d, s, n); break;
    case 0x1: fastS16<Usn>(d, s, n); break;
    case 0x2: fastS8<Usn>(d, s, n); break;
    case 0x3: fastRaw<2>(d, s, n); break;
    case 0x4: fastV2_32(d, s, n); break;
    case 0x5: fastV2_16<Usn>(d, s, n); break;
    case 0x6: fastV2_8<Usn>(d, s, n); break;
    case 0x7: fastRaw<4>(d, s, n); break;
    case 0x8: fastV3_32(d, s, n); break;
    case 0x9: fastV3_16<Usn>(d, s, n); break;
    case 0xA: fastV3_8<Usn>(d, s, n); break;
    case 0xB: fastRaw<6>(d, s, n); break;
    case 0xC: fastV4_32(d, s, n); break;
    case 0xD: fastV4_16<Usn>(d, s, n); break;
    case 0xE: fastV4_8<Usn>(d, s, n); break;
    default: fastV45(d, s, n); break;
  }
}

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

[[gnu::noinline]] void runGeneral(VifRegisters& regs, uint8_t* mem, const Block& b, uint8_t cmd, uint16_t imm, const uint8_t* src) {
  const uint32_t format = cmd & 0xF;
  const uint32_t vb = kVectorBytes[format];
  const bool masked = cmd & 0x10;
  const bool usn = imm & 0x4000;
  const uint32_t mode = regs.mode & 3;
  const uint32_t cl = b.cycle.cl, wl = b.cycle.wl;
  const bool skipping = cl >= wl;
  const bool rawCopy = undecoded(format) && !masked && (mode == 0 || mode == 3);
  const bool addRow = format != kV45 && (mode == 1 || mode == 2);

  for (uint32_t i = 0; i < b.num; ++i) {
    const uint32_t inRun = i % wl;
    const uint32_t target = ((skipping ? b.start + (i / wl) * cl + inRun : b.start + i) & b.mask);
    uint8_t* t = mem + 16 * size_t(target);
    const bool dataCycle = skipping || inRun < cl;

    uint32_t current[4];
    std::memcpy(current, t, 16);
    uint32_t decoded[4] = {current[0], current[1], current[2], current[3]};
    bool isDecoded = false;
    if (dataCycle) {
      const uint8_t* s = src;
      src += vb;
      if (rawCopy) {
        std::memcpy(t, s, vb);
        continue;
      }
      if (!undecoded(format)) {
        decodeVector(format, s, usn, decoded);
        isDecoded = true;
      }
    }

    const uint32_t row = std::min(inRun, 3u);
    uint32_t out[4];
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t field = masked ? (regs.mask >> (row * 8 + c * 2)) & 3 : 0;
      switch (field) {
        case 1: out[c] = regs.row[c]; break;
        case 2: out[c] = regs.col[row]; break;
        case 3: out[c] = current[c]; break;
        default:
          if (!dataCycle) {
            out[c] = regs.row[c];
          } else if (!isDecoded) {
            out[c] = current[c];
          } else {
            uint32_t v = decoded[c];
            if (addRow) {
              v += regs.row[c];
              if (mode == 2) regs.row[c] = v;
            }
            out[c] = v;
          }
          break;
      }
    }
    std::memcpy(t, out, 16);
  }
}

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

bool vifUnpack(VifRegisters& regs, uint8_t* dataMemory, uint32_t memorySize, uint32_t addressMask, bool honourFlg,
               uint8_t cmd, uint16_t imm, uint8_t num, const uint8_t* buffer, uint32_t& position,
               uint32_t bufferSize) {
  Block b;
  if (!prepare(regs, memorySize, addressMask, honourFlg, cmd, imm, num, position, bufferSize, b)) return false;
  const uint8_t* src = buffer + position;
  const uint32_t mode = regs.mode & 3;
  if (!(cmd & 0x10) && b.cycle.cl == b.cycle.wl && (mode == 0 || mode == 3)) {
    const uint32_t format = cmd & 0xF;
    const bool usn = imm & 0x4000;
    const uint32_t qwords = b.mask + 1;
    // Up to the end of data memory, then on from qword 0.
    uint32_t at = b.start, done = 0;
    while (done < b.num) {
      const uint32_t piece = std::min(b.num - done, qwords - at);
      uint8_t* d = dataMemory + 16 * size_t(at);
      const uint8_t* from = src + size_t(done) * kVectorBytes[format];
      if (usn)
        fastLoop<true>(format, d, from, piece);
      else
        fastLoop<false>(format, d, from, piece);
      done += piece;
      at = 0;
    }
  } else {
    runGeneral(regs, dataMemory, b, cmd, imm, src);
  }
  position += b.bytes;
  return true;
}
