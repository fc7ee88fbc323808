// The eight-lane pixel stage of the software rasteriser: the per-pixel steps
// of the one-pixel stage for up to eight consecutive pixels of a row, with
// per-lane frame and depth write masks. Every destination and depth read
// comes before any write; the writes go lane by lane in increasing x. With
// AVX2 the arithmetic runs in 256-bit vectors; without it each lane takes the
// one-pixel arithmetic.

#include <cstdint>
#include <cstring>

#include "gs/gs_pixel_lane.h"
#include "gs/gs_pixel_line.h"
#include "gs/gs_raster_job.h"

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace {

// Byte addresses of pixels x..x+7 of a row; one page row lookup when the
// eight lie in one page.
inline void rowAddresses8(const GsSwizzle& s, const GsRowAddress& row, std::int32_t x, bool sixteen,
                          std::uint32_t mask, std::uint32_t* out) {
  const std::uint32_t ux = static_cast<std::uint32_t>(x);
  const std::uint32_t pageMask = (1u << s.pageWidthLog2) - 1;
  // A group that runs past the page's last column takes the slow way, because the run of table
  // entries below belongs to a single page. Were a page 64 pixels wide, column 56 would still fit
  // (56 + 7 = 63), while column 57 would reach 64 and each pixel would look up its own page.
  if ((ux & pageMask) + 7 > pageMask) {
    for (int i = 0; i < 8; ++i) out[i] = row.byteAddress(s, x + i, sixteen, mask);
    return;
  }
  // The page number along the row plus the row's base, scaled to storage units; the table then
  // adds each column's place inside that page.
  const std::uint32_t pageUnit = ((ux >> s.pageWidthLog2) + row.rowBase) << s.unitsPerPageLog2;
  const std::uint16_t* t = row.slice + (ux & pageMask);
  // A unit is one pixel's storage, 2 bytes or 4, so unit 5 lies at byte 10 or byte 20. The mask
  // wraps the address into the memory, and clearing its low bits keeps the wrapped address on a
  // whole pixel.
  const std::uint32_t shift = sixteen ? 1 : 2, m = sixteen ? (mask & ~1u) : (mask & ~3u);
  for (int i = 0; i < 8; ++i) out[i] = ((pageUnit + t[i]) << shift) & m;
}

#ifdef __AVX2__

inline __m256i all() { return _mm256_set1_epi32(-1); }
// AVX2 has no plain NOT, so the lanes are flipped by an XOR with all ones.
inline __m256i notOf(__m256i v) { return _mm256_xor_si256(v, all()); }

// ATST of alpha against AREF, per lane.
inline __m256i alphaPasses(std::uint8_t atst, __m256i a, __m256i aref) {
  // AVX2 compares integers for equality and signed greater-than, so the other relations come from
  // swapping the operands or inverting the result: a <= AREF is computed as not (a > AREF). Signed
  // compares give the right answer here because alpha and AREF are small non-negative numbers.
  switch (atst & 7) {
    case 0: return _mm256_setzero_si256();
    case 1: return all();
    case 2: return _mm256_cmpgt_epi32(aref, a);
    case 3: return notOf(_mm256_cmpgt_epi32(a, aref));
    case 4: return _mm256_cmpeq_epi32(a, aref);
    case 5: return notOf(_mm256_cmpgt_epi32(aref, a));
    case 6: return _mm256_cmpgt_epi32(a, aref);
    default: return notOf(_mm256_cmpeq_epi32(a, aref));
  }
}

// The arithmetic of eight lanes: the values to store and the lanes that
// write the frame and the depth buffer (bit i for lane i).
void shadeLanes8(const RasterJob& job, const GsSpan8& group, std::int32_t count, const std::uint32_t* destIn,
                 const std::uint32_t* storedIn, std::uint32_t* valueOut, unsigned& frameBits, unsigned& depthBits) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // All ones in lanes 0 to count - 1: a count of 3 makes lanes 0, 1 and 2 live. The other lanes go
  // through the same arithmetic, but both write masks start from this one, so their results are
  // never stored.
  const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane);
  // These are aligned loads, so the group's arrays and both input arrays must sit on 32-byte
  // boundaries.
  __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(group.r));
  __m256i g = _mm256_load_si256(reinterpret_cast<const __m256i*>(group.g));
  __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(group.b));
  const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(group.a));
  const __m256i dest = _mm256_load_si256(reinterpret_cast<const __m256i*>(destIn));
  // 1. Fog: two products of values below 256, each exact in 16 bits.
  if (job.fge) {
    const __m256i f = _mm256_load_si256(reinterpret_cast<const __m256i*>(group.fog));
    const __m256i inverse = _mm256_sub_epi32(_mm256_set1_epi32(255), f);
    auto fog = [&](__m256i channel, std::uint8_t colour) {
      // The largest product, 255 * 255 = 65025, still fits 16 bits, so the low half of the 16-bit
      // multiply is the whole product and the upper half of each lane stays 0. Each product is
      // shifted before the sum, as in gsFogChannel: a channel of 200 at fog 255 gives 51000 >> 8 =
      // 199, not 200.
      return _mm256_add_epi32(_mm256_srli_epi32(_mm256_mullo_epi16(_mm256_set1_epi32(colour), inverse), 8),
                              _mm256_srli_epi32(_mm256_mullo_epi16(channel, f), 8));
    };
    r = fog(r, job.fogR);
    g = fog(g, job.fogG);
    b = fog(b, job.fogB);
  }
  // 2. Alpha test.
  __m256i frameMask = live, depthMask = live, keepMask = _mm256_setzero_si256();
  if (job.ate) {
    // A failing lane isn't dropped from the arithmetic. AFAIL only decides which of its write
    // masks are cleared, so later steps need no branch per lane.
    const __m256i pass = alphaPasses(job.atst, a, _mm256_set1_epi32(job.aref));
    switch (job.afail) {
      case 0:
        frameMask = _mm256_and_si256(frameMask, pass);
        depthMask = _mm256_and_si256(depthMask, pass);
        break;
      case 1: depthMask = _mm256_and_si256(depthMask, pass); break;
      case 2: frameMask = _mm256_and_si256(frameMask, pass); break;
      default:
        depthMask = _mm256_and_si256(depthMask, pass);
        // Failing lanes still write their colour in a CT32 frame, but are marked so that step 9
        // gives them back the destination alpha. In other formats the mask stays 0 and the whole
        // word is written.
        if (job.framePsm == GsPsm::CT32) keepMask = _mm256_andnot_si256(pass, live);
        break;
    }
  }
  // 4. Destination alpha test.
  if (job.date) {
    // Bit 31 of the expanded destination is the tested bit. A 24-bit frame reads as alpha 0x80, so
    // its bit is 1 and its lanes pass only when DATM is 1.
    const __m256i pass = _mm256_cmpeq_epi32(_mm256_srli_epi32(dest, 31), _mm256_set1_epi32(job.datm));
    frameMask = _mm256_and_si256(frameMask, pass);
    depthMask = _mm256_and_si256(depthMask, pass);
  }
  // 5. Depth test, unsigned on 32 bits.
  if (job.ztst >= 2) {
    // The vector compare is signed, so flipping the top bit of both sides turns unsigned order
    // into signed order. For example 0x80000001 and 0x7FFFFFFF become 1 and -1, which keeps the
    // first one larger.
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i z = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(group.z)), bias);
    const __m256i stored = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(storedIn)), bias);
    // ZTST 2 passes on equal depths, hence the inverted compare; the remaining mode needs a
    // strictly greater Z. ZTST 1 skips this block, and ZTST 0 must have been turned away by the
    // caller, since nothing here rejects it.
    const __m256i pass = job.ztst == 2 ? notOf(_mm256_cmpgt_epi32(stored, z)) : _mm256_cmpgt_epi32(z, stored);
    frameMask = _mm256_and_si256(frameMask, pass);
    depthMask = _mm256_and_si256(depthMask, pass);
  }
  // 6. Blending.
  __m256i value = gsColourWords8(r, g, b, a);
  // Blending runs over all lanes, including those that won't write the frame, since their masks
  // discard the result. PABE is settled per lane inside gsBlendWords8, which keeps the source word
  // where alpha is below 128.
  if (job.abe) value = gsBlendWords8(GsBlend8(job), value, dest);
  // 7. FBA.
  if (job.fba && job.frameClass != 1)
    value = _mm256_or_si256(value, _mm256_andnot_si256(keepMask, _mm256_set1_epi32(static_cast<int>(0x80000000u))));
  // 8. Frame mask.
  if (job.fbmsk != 0) {
    // A set FBMSK bit keeps the destination's bit. This has to follow FBA, otherwise FBA could set
    // an alpha bit that the mask protects.
    const __m256i m = _mm256_set1_epi32(static_cast<int>(job.fbmsk));
    value = _mm256_or_si256(_mm256_andnot_si256(m, value), _mm256_and_si256(dest, m));
  }
  // 9. Preserved alpha.
  if (job.ate && job.afail == 3) {
    // Done after the frame mask so that a marked lane ends with the destination's whole alpha
    // byte, whatever blending and the mask left there. Where keepMask is 0 the blend leaves the
    // value as it was.
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i kept = _mm256_or_si256(_mm256_andnot_si256(high, value), _mm256_and_si256(dest, high));
    value = _mm256_blendv_epi8(value, kept, keepMask);
  }
  if (job.zmsk) depthMask = _mm256_setzero_si256();
  _mm256_store_si256(reinterpret_cast<__m256i*>(valueOut), value);
  // The masks are all ones or all zeros per lane, so collecting the lanes' sign bits gives one bit
  // per lane, with lane 0 in bit 0.
  frameBits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(frameMask)));
  depthBits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(depthMask)));
}

// Byte addresses of pixels x..x+7 of a row, as a vector.
inline __m256i addresses8(const GsSwizzle& s, const GsRowAddress& row, std::int32_t x, bool sixteen,
                          std::uint32_t mask) {
  const std::uint32_t ux = static_cast<std::uint32_t>(x);
  const std::uint32_t pageMask = (1u << s.pageWidthLog2) - 1;
  // The same page limit as in rowAddresses8: the eight-entry load further down must not run past
  // the row's entries for this page.
  if ((ux & pageMask) + 7 > pageMask) {
    alignas(32) std::uint32_t at[8];
    for (int i = 0; i < 8; ++i) at[i] = row.byteAddress(s, x + i, sixteen, mask);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
  }
  const std::uint32_t pageUnit = ((ux >> s.pageWidthLog2) + row.rowBase) << s.unitsPerPageLog2;
  // The table holds 16-bit units, so eight of them come in with one unaligned load, are widened to
  // 32 bits and are added to the page's base unit.
  const __m256i units =
      _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(pageUnit)),
                       _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.slice + (ux & pageMask)))));
  if (sixteen) return _mm256_and_si256(_mm256_slli_epi32(units, 1), _mm256_set1_epi32(static_cast<int>(mask & ~1u)));
  return _mm256_and_si256(_mm256_slli_epi32(units, 2), _mm256_set1_epi32(static_cast<int>(mask & ~3u)));
}

// The 32-bit words (or, sixteen, the 16-bit values) at the live lanes'
// addresses; 0 in the others.
inline __m256i gather8(const std::uint8_t* memory, __m256i at, __m256i live, bool sixteen) {
  const int* base = reinterpret_cast<const int*>(memory);
  // Words: eight scalar loads put into the vector take less time here than a
  // hardware gather. Lanes that are not live read lane 0's word (lane 0 is
  // always live) and give 0.
  if (!sixteen) {
    // Permuting with all-zero indices copies lane 0's address into every lane, and the blend then
    // puts the live lanes' own addresses back. Every load therefore goes to an address the group
    // really uses.
    const __m256i from = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(at, _mm256_setzero_si256()), at, live);
    const __m128i lo = _mm256_castsi256_si128(from), hi = _mm256_extracti128_si256(from, 1);
    // Addresses are moved out of the vector two at a time as 64-bit values, the lower lane in the
    // low half; `high` picks which of the two to load from.
    const auto word = [memory](std::uint64_t pair, int high) {
      return static_cast<int>(zant::bytes::load32(memory + static_cast<std::uint32_t>(pair >> (32 * high))));
    };
    const std::uint64_t p0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lo));
    const std::uint64_t p1 = static_cast<std::uint64_t>(_mm_extract_epi64(lo, 1));
    const std::uint64_t p2 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(hi));
    const std::uint64_t p3 = static_cast<std::uint64_t>(_mm_extract_epi64(hi, 1));
    return _mm256_and_si256(_mm256_setr_epi32(word(p0, 0), word(p0, 1), word(p1, 0), word(p1, 1), word(p2, 0),
                                              word(p2, 1), word(p3, 0), word(p3, 1)),
                            live);
  }
  if (!sixteen) return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, at, live, 1);
  // A gather loads 32-bit words, so a 16-bit pixel is fetched through the aligned word that
  // contains it and never reads beyond that word. For a pixel at 0x1006 the word at 0x1004 is
  // loaded.
  const __m256i words = _mm256_mask_i32gather_epi32(
      _mm256_setzero_si256(), base, _mm256_andnot_si256(_mm256_set1_epi32(3), at), live, 1);
  // Address bit 1 tells which half of the word holds the pixel: (2 << 3) = 16 shifts the upper
  // half down, and 0 leaves the lower half in place.
  const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(at, _mm256_set1_epi32(2)), 3);
  return _mm256_and_si256(_mm256_srlv_epi32(words, shift), _mm256_set1_epi32(0xFFFF));
}

// Addresses and every read of the group: the destination (expanded as
// gsReadDestination does) and the stored depth.
void readLanes8(const RasterJob& job, const GsRowAddress& frameRow, const GsRowAddress& depthRow, std::int32_t x,
                std::int32_t count, bool depthUsed, std::uint32_t* frameAt, std::uint32_t* depthAt,
                std::uint32_t* destOut, std::uint32_t* storedOut) {
  const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i frameAddress = addresses8(job.frame, frameRow, x, job.frameClass == 2, job.frameMemoryMask);
  _mm256_store_si256(reinterpret_cast<__m256i*>(frameAt), frameAddress);
  __m256i dest = _mm256_setzero_si256();
  // When no step needs the destination the frame isn't read at all, and the lanes are left at 0.
  if (gsJobReadsDestination(job)) {
    const __m256i raw = gather8(job.frameMemory, frameAddress, live, job.frameClass == 2);
    if (job.frameClass == 0) {
      dest = raw;
    } else if (job.frameClass == 1) {
      // The top byte of a 24-bit frame's word isn't part of the pixel, so it is replaced by alpha
      // 0x80 before any test or blend sees it.
      dest = _mm256_or_si256(_mm256_and_si256(raw, _mm256_set1_epi32(0x00FFFFFF)),
                             _mm256_set1_epi32(static_cast<int>(0x80000000u)));
    } else {
      // Each five-bit channel moves to the top of its byte and bit 15 moves to bit 31. For example
      // 0x7C1F, with full red and blue, becomes 0x00F800F8.
      const __m256i five = _mm256_set1_epi32(0x1F);
      dest = _mm256_or_si256(
          _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(raw, five), 3),
                          _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(raw, 5), five), 11)),
          _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(raw, 10), five), 19),
                          _mm256_slli_epi32(_mm256_and_si256(raw, _mm256_set1_epi32(0x8000)), 16)));
    }
  }
  // The 24-bit case puts alpha into all eight lanes, so the lanes that aren't live are cleared
  // again here.
  dest = _mm256_and_si256(dest, live);
  _mm256_store_si256(reinterpret_cast<__m256i*>(destOut), dest);
  __m256i stored = _mm256_setzero_si256();
  // Without depth use depthAt is left unwritten, so later code must not read it unless a depth bit
  // is set.
  if (depthUsed) {
    const __m256i depthAddress = addresses8(job.depth, depthRow, x, job.depthClass == 2, job.frameMemoryMask);
    _mm256_store_si256(reinterpret_cast<__m256i*>(depthAt), depthAddress);
    // With ZTST 1 the addresses are still needed for the write, but the stored depth has no say
    // and isn't loaded.
    if (job.ztst >= 2) {
      stored = gather8(job.frameMemory, depthAddress, live, job.depthClass == 2);
      if (job.depthClass == 1) stored = _mm256_and_si256(stored, _mm256_set1_epi32(0x00FFFFFF));
    }
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(storedOut), stored);
}

#else

// Reads only the first `count` lanes and relies on the caller having zeroed dest and stored: a
// lane or buffer that isn't read keeps its 0. Addresses are still worked out for all eight pixels.
void readLanes8(const RasterJob& job, const GsRowAddress& frameRow, const GsRowAddress& depthRow, std::int32_t x,
                std::int32_t count, bool depthUsed, std::uint32_t* frameAt, std::uint32_t* depthAt,
                std::uint32_t* dest, std::uint32_t* stored) {
  rowAddresses8(job.frame, frameRow, x, job.frameClass == 2, job.frameMemoryMask, frameAt);
  if (depthUsed) rowAddresses8(job.depth, depthRow, x, job.depthClass == 2, job.frameMemoryMask, depthAt);
  if (gsJobReadsDestination(job))
    for (std::int32_t i = 0; i < count; ++i) dest[i] = gsReadDestination(job, frameAt[i]);
  // A ZTST of 2 or more implies depthUsed, so depthAt has been filled by the time it is used here.
  if (job.ztst >= 2)
    for (std::int32_t i = 0; i < count; ++i) stored[i] = gsReadDepth(job, depthAt[i]);
}

// Gives the same masks and values as the vector version by calling gsShadeLane per lane. A lane
// rejected by a test comes back with both flags clear, and entries of `value` from `count` upwards
// are not set.
void shadeLanes8(const RasterJob& job, const GsSpan8& group, std::int32_t count, const std::uint32_t* dest,
                 const std::uint32_t* stored, std::uint32_t* value, unsigned& frameBits, unsigned& depthBits) {
  frameBits = depthBits = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const GsLaneOutcome out = gsShadeLane(
        job, group.z[i], static_cast<std::uint32_t>(group.r[i]), static_cast<std::uint32_t>(group.g[i]),
        static_cast<std::uint32_t>(group.b[i]), static_cast<std::uint32_t>(group.a[i]),
        static_cast<std::uint32_t>(group.fog[i]), dest[i], stored[i]);
    value[i] = out.value;
    frameBits |= (out.writeFrame ? 1u : 0u) << i;
    depthBits |= (out.writeDepth ? 1u : 0u) << i;
  }
}

#endif

// The writes lane by lane in increasing x, by frame and depth format.
template <int Frame, int Depth>
void writeLanes(const RasterJob& job, const std::uint32_t* frameAt, const std::uint32_t* depthAt,
                const std::uint32_t* value, const std::uint32_t* z, unsigned frameBits, unsigned depthBits,
                std::int32_t count) {
  std::uint8_t* memory = job.frameMemory;
  // Frame and depth lie in the same memory, so the order matters where they overlap: within a lane
  // the depth write comes second and wins, and a later lane overwrites an earlier one. The 24-bit
  // stores also re-read the word's top byte at this moment, and so pick up what earlier lanes
  // wrote.
  for (std::int32_t i = 0; i < count; ++i) {
    if ((frameBits >> i) & 1) gsStoreFrame<Frame>(memory + frameAt[i], value[i]);
    if ((depthBits >> i) & 1) gsStoreDepth<Depth>(memory + depthAt[i], z[i]);
  }
}

// Turns the run-time depth class into a template argument once per group, so that the loop over
// the lanes has no format branches. Any class other than 0 and 1 is stored as 16 bits.
template <int Frame>
void writeLanesFor(int depthClass, const RasterJob& job, const std::uint32_t* frameAt, const std::uint32_t* depthAt,
                   const std::uint32_t* value, const std::uint32_t* z, unsigned frameBits, unsigned depthBits,
                   std::int32_t count) {
  switch (depthClass) {
    case 0: writeLanes<Frame, 0>(job, frameAt, depthAt, value, z, frameBits, depthBits, count); break;
    case 1: writeLanes<Frame, 1>(job, frameAt, depthAt, value, z, frameBits, depthBits, count); break;
    default: writeLanes<Frame, 2>(job, frameAt, depthAt, value, z, frameBits, depthBits, count); break;
  }
}


// Whole groups (eight live lanes) on a 32-bit frame and depth buffer whose
// odd lanes lie right after their even ones (groups from an even column, in
// the PSMCT32 arrangement) write each buffer as four 8-byte stores; a lane
// that does not write stores back the word it holds. The frame's and the
// depth's lanes must share no 256-byte block (the blocks of lanes 0 and 7
// hold all eight), so no two writes meet and the result is what the
// lane-by-lane writes leave.
#ifdef __AVX2__
inline bool oddLanesFollow(__m256i at) {
  // Copies each even lane's address over its odd neighbour, giving lanes 0, 0, 2, 2 in each half;
  // adding 0 and 4 yields the addresses expected if each pair is contiguous. A group from column 1
  // fails, as columns 1 and 2 lie at offsets 4 and 16.
  const __m256i even = _mm256_shuffle_epi32(at, _MM_SHUFFLE(2, 2, 0, 0));
  const __m256i step = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(at, _mm256_add_epi32(even, step))) == -1;
}
// The pairs of lanes (2k, 2k + 1) of v at p0..p3; lanes whose bit is clear
// store back what they hold.
inline void storePairs(std::uint8_t* p0, std::uint8_t* p1, std::uint8_t* p2, std::uint8_t* p3, __m256i v,
                       unsigned bits) {
  // With all eight bits set the old contents aren't needed, so the reads and the blend are
  // skipped.
  if (bits != 0xFF) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    // Spreads the bits into full lane masks: each lane tests its own power of two, so bits 0x05
    // select lanes 0 and 2.
    const __m256i write = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), bit), bit);
    // Collects the current pairs in the order they will be stored, p0 and p1 in the low half, p2
    // and p3 in the high half, so that unselected lanes get their own words back.
    const __m128i oldLo = _mm_castpd_si128(_mm_loadh_pd(
        _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0))), reinterpret_cast<const double*>(p1)));
    const __m128i oldHi = _mm_castpd_si128(_mm_loadh_pd(
        _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2))), reinterpret_cast<const double*>(p3)));
    v = _mm256_blendv_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(oldLo), oldHi, 1), v, write);
  }
  const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p0), lo);
  _mm_storeh_pd(reinterpret_cast<double*>(p1), _mm_castsi128_pd(lo));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p2), hi);
  _mm_storeh_pd(reinterpret_cast<double*>(p3), _mm_castsi128_pd(hi));
}
// The lane number is a template argument because the extract intrinsics need a constant index;
// lanes 4 to 7 come from the upper 128 bits.
template <int I>
inline std::uint32_t lane(__m256i v) {
  if constexpr (I < 4)
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm256_castsi256_si128(v), I));
  else
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm256_extracti128_si256(v, 1), I - 4));
}
// Where the pairs of a buffer go: from an 8-aligned column the pairs lie 16
// bytes apart from lane 0's address (`aligned`), else at lanes 0, 2, 4 and
// 6's; false when the odd lanes do not follow the even ones.
struct PairPlaces {
  std::uint32_t first = 0;
  bool aligned = false;
};
inline bool pairPlaces(__m256i at, PairPlaces& places) {
  // Lane 0's address is recorded even when the function goes on to return false.
  places.first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(at)));
  // These are the offsets of columns 0 to 7 within a 64-byte line, the same as kGsLineOffset. A
  // match means that the other three pairs can be found from `first` without extracting more
  // addresses.
  const __m256i pattern = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(places.first)),
                                           _mm256_setr_epi32(0, 4, 16, 20, 32, 36, 48, 52));
  places.aligned = _mm256_movemask_epi8(_mm256_cmpeq_epi32(at, pattern)) == -1;
  return places.aligned || oddLanesFollow(at);
}
inline void storeAt(std::uint8_t* memory, __m256i at, const PairPlaces& places, __m256i v, unsigned bits) {
  std::uint8_t* p = memory + places.first;
  if (places.aligned)
    storePairs(p, p + 16, p + 32, p + 48, v, bits);
  else
    storePairs(p, memory + lane<2>(at), memory + lane<4>(at), memory + lane<6>(at), v, bits);
}
// Needs eight live lanes. Every check comes before the first store, so a false result means that
// memory is untouched and the caller can still do the lane-by-lane writes. The frame's layout is
// checked even if no lane writes it.
inline bool pairedStores8(std::uint8_t* memory, __m256i frameAt, __m256i depthAt, __m256i value, __m256i z,
                          unsigned frameBits, unsigned depthBits) {
  PairPlaces frame, depth;
  if (!pairPlaces(frameAt, frame)) return false;
  if (depthBits != 0) {
    if (!pairPlaces(depthAt, depth)) return false;
    const std::uint32_t f = frame.first, d = depth.first;
    if (frame.aligned && depth.aligned) {
      // An aligned group covers 56 bytes from its first address, so the two ranges must not meet.
      // With the frame at 0x100 and the depth at 0x140, 0x138 <= 0x140 and the stores go ahead; 8
      // bytes apart they would be refused.
      if (!(f + 56 <= d || d + 56 <= f)) return false;
    } else {
      // A group from another even column can spread over two 256-byte blocks, so both end blocks
      // are compared. Frame blocks 4 and 5 against depth blocks 5 and 6 share block 5 and are
      // refused.
      const std::uint32_t f0 = f >> 8, f7 = lane<7>(frameAt) >> 8, d0 = d >> 8, d7 = lane<7>(depthAt) >> 8;
      if (f0 == d0 || f0 == d7 || f7 == d0 || f7 == d7) return false;
    }
  }
  // With the two buffers known to be apart, writing the whole frame before the depth leaves the
  // same memory as alternating lane by lane.
  if (frameBits != 0) storeAt(memory, frameAt, frame, value, frameBits);
  if (depthBits != 0) storeAt(memory, depthAt, depth, z, depthBits);
  return true;
}
#endif

bool pairedStores(std::uint8_t* memory, const std::uint32_t* frameAt, const std::uint32_t* depthAt,
                  const std::uint32_t* value, const std::uint32_t* z, unsigned frameBits, unsigned depthBits) {
#ifdef __AVX2__
  const auto load = [](const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); };
  // depthAt is loaded only when some lane writes depth, because its array may never have been
  // filled otherwise.
  return pairedStores8(memory, load(frameAt), depthBits != 0 ? load(depthAt) : _mm256_setzero_si256(), load(value),
                       load(z), frameBits, depthBits);
#else
  const auto follow = [](const std::uint32_t* at) {
    for (int i = 0; i < 8; i += 2)
      if (at[i + 1] != at[i] + 4) return false;
    return true;
  };
  if (!follow(frameAt)) return false;
  if (depthBits != 0) {
    if (!follow(depthAt)) return false;
    const std::uint32_t f0 = frameAt[0] >> 8, f7 = frameAt[7] >> 8, d0 = depthAt[0] >> 8, d7 = depthAt[7] >> 8;
    if (f0 == d0 || f0 == d7 || f7 == d0 || f7 == d7) return false;
  }
  const auto store = [&](const std::uint32_t* at, const std::uint32_t* v, unsigned bits) {
    for (int k = 0; k < 8; k += 2) {
      // Both pixels of the pair are read, the selected ones replaced and the eight bytes written
      // back, so a lane that doesn't write keeps its word.
      std::uint32_t pair[2];
      std::memcpy(pair, memory + at[k], 8);
      if ((bits >> k) & 1) pair[0] = v[k];
      if ((bits >> (k + 1)) & 1) pair[1] = v[k + 1];
      std::memcpy(memory + at[k], pair, 8);
    }
  };
  if (frameBits != 0) store(frameAt, value, frameBits);
  if (depthBits != 0) store(depthAt, z, depthBits);
  return true;
#endif
}

}  // namespace

void RasterJob::shadePixels8(const GsSpan8& group, std::int32_t x, std::int32_t count, const GsRowAddress& frameRow,
                             const GsRowAddress& depthRow) const {
  // ZTST 0 passes no pixel, so nothing is read or written. The vector arithmetic depends on this
  // exit, since it has no such test itself.
  if (ztst == 0 || count <= 0) return;
  if (count > 8) count = 8;
  // The alignment serves the aligned vector loads and stores of the helpers. dest and stored start
  // at 0 because the non-AVX2 arithmetic is handed them even when they weren't read.
  alignas(32) std::uint32_t frameAt[8], depthAt[8], dest[8] = {}, stored[8] = {}, value[8];
  // Depth addresses are needed if the test compares against the buffer or if Z is written; ZTST 1
  // with ZMSK set needs neither.
  const bool depthUsed = ztst >= 2 || !zmsk;
  // All reads first.
  readLanes8(*this, frameRow, depthRow, x, count, depthUsed, frameAt, depthAt, dest, stored);
  unsigned frameBits = 0, depthBits = 0;
  shadeLanes8(*this, group, count, dest, stored, value, frameBits, depthBits);
  if (!depthUsed) depthBits = 0;
  // The paired stores handle whole groups of 32-bit words. The depth format matters only if some
  // lane writes depth, so a 16-bit depth buffer that nothing writes doesn't rule them out.
  if (count == 8 && frameClass == 0 && (depthBits == 0 || depthClass == 0) &&
      pairedStores(frameMemory, frameAt, depthAt, value, group.z, frameBits, depthBits))
    return;
  // Then the writes, lane by lane in increasing x.
  switch (frameClass) {
    case 0: writeLanesFor<0>(depthClass, *this, frameAt, depthAt, value, group.z, frameBits, depthBits, count); break;
    case 1: writeLanesFor<1>(depthClass, *this, frameAt, depthAt, value, group.z, frameBits, depthBits, count); break;
    default: writeLanesFor<2>(depthClass, *this, frameAt, depthAt, value, group.z, frameBits, depthBits, count); break;
  }
}

// gsShadePlain8 relies on this having been true for the job and doesn't check again. ZTST 0 must
// be excluded because its AVX2 code would treat it as a test that passes and write the lanes.
// Blending, FBA and ZMSK may have any setting.
bool gsPlainPixelStage(const RasterJob& job) {
  return job.frameClass == 0 && job.depthClass == 0 && job.ztst != 0 && !job.fge && !job.ate && !job.date &&
         job.fbmsk == 0;
}

#ifdef __AVX2__
namespace {

template <bool Blend>
void shadePlain8(const RasterJob& job, const GsSpan8& group, std::int32_t x, std::int32_t count,
                 const GsRowAddress& frameRow, const GsRowAddress& depthRow) {
  if (count <= 0) return;
  if (count > 8) count = 8;
  const auto load = [](const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); };
  const std::int32_t k = x & 7;
  // The line form covers one 8-aligned block of columns. At x = 13, k is 5: three pixels end at
  // column 7 and fit, while a fourth would fall into the next block.
  if (k + count <= 8) {
    // Lane i holds column k + i: line lane l takes lane (order[l] - k) mod 8.
    const __m256i toLine =
        _mm256_and_si256(_mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(kGsLineOrder)),
                                          _mm256_set1_epi32(k)),
                         _mm256_set1_epi32(7));
    // For k = 2 the indices come to 6, 7, 2, 3, 0, 1, 4, 5, so line lane 4, which is column 2,
    // receives group lane 0. Lanes wrapped round to columns 0 and 1 lie outside the group and are
    // masked off.
    const __m256i colour = gsColourWords8(load(group.r), load(group.g), load(group.b), load(group.a));
    // A false return has stored nothing, so the group can simply be done again below by address.
    if (gsShadePlainLine8<Blend>(job, GsBlend8(job), _mm256_permutevar8x32_epi32(colour, toLine),
                                 _mm256_permutevar8x32_epi32(load(group.z), toLine), x - k, k, count, frameRow,
                                 depthRow))
      return;
  }
  const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i frameAddress = addresses8(job.frame, frameRow, x, false, job.frameMemoryMask);
  __m256i mask = live, depthAddress = _mm256_setzero_si256();
  const __m256i z = _mm256_load_si256(reinterpret_cast<const __m256i*>(group.z));
  const bool depthUsed = job.ztst >= 2 || !job.zmsk;
  if (depthUsed) {
    depthAddress = addresses8(job.depth, depthRow, x, false, job.frameMemoryMask);
    if (job.ztst >= 2) {
      const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
      // Both this read and the blend's read of the frame come before any store of the group, so
      // overlapping buffers can't feed new values into the tests or the blend.
      const __m256i stored = _mm256_xor_si256(gather8(job.frameMemory, depthAddress, live, false), bias);
      const __m256i biased = _mm256_xor_si256(z, bias);
      const __m256i pass =
          job.ztst == 2 ? notOf(_mm256_cmpgt_epi32(stored, biased)) : _mm256_cmpgt_epi32(biased, stored);
      mask = _mm256_and_si256(mask, pass);
    }
  }
  const __m256i r = load(group.r), g = load(group.g), b = load(group.b), a = load(group.a);
  __m256i v = gsColourWords8(r, g, b, a);
  // In this class blending is the one step that needs the destination, so an unblended job skips
  // the frame read.
  if constexpr (Blend) v = gsBlendWords8(GsBlend8(job), v, gather8(job.frameMemory, frameAddress, live, false));
  // No exception is needed as in the general stage: the frame is never 24-bit here, and without an
  // alpha test no lane keeps its old alpha.
  if (job.fba) v = _mm256_or_si256(v, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const unsigned frameBits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(mask)));
  // With no alpha test to separate them, frame and depth are written by the same lanes, unless
  // ZMSK stops the depth. If depth isn't used ZMSK is set, so the zero depth addresses are never
  // stored to.
  const unsigned depthBits = job.zmsk ? 0u : frameBits;
  if (count == 8 && pairedStores8(job.frameMemory, frameAddress, depthAddress, v, z, frameBits, depthBits)) return;
  alignas(32) std::uint32_t frameAt[8], depthAt[8], value[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(frameAt), frameAddress);
  _mm256_store_si256(reinterpret_cast<__m256i*>(depthAt), depthAddress);
  _mm256_store_si256(reinterpret_cast<__m256i*>(value), v);
  // Reached by short groups, by groups whose pairs aren't contiguous and by buffers that lie too
  // close; the fixed order settles any overlap.
  writeLanes<0, 0>(job, frameAt, depthAt, value, group.z, frameBits, depthBits, count);
}

}  // namespace
#endif

void gsShadePlain8(const RasterJob& job, const GsSpan8& group, std::int32_t x, std::int32_t count,
                   const GsRowAddress& frameRow, const GsRowAddress& depthRow) {
#ifdef __AVX2__
  // The blend choice becomes a template argument here, so the unblended form carries no blending
  // code.
  if (job.abe)
    shadePlain8<true>(job, group, x, count, frameRow, depthRow);
  else
    shadePlain8<false>(job, group, x, count, frameRow, depthRow);
#else
  // Without AVX2 the general stage does the work; it covers this class as well and gives the same
  // pixels.
  job.shadePixels8(group, x, count, frameRow, depthRow);
#endif
}
