/*
 * Turns arithmetic-coded bits back into bytes with the help of a ring of recent output.
 * lzariDecode asks decodeChar for a literal or a match length, and for a match asks decodePosition
 * how far back it starts. Both narrow the interval from low to high and let renormalise draw more
 * bits. The character model adapts after each symbol, so one call too many or too few puts the
 * rest of the stream out of step.
 */
#include "launcher/lzari.h"

#include <algorithm>
#include <array>

namespace zant::launcher {
namespace {

constexpr uint32_t kRingSize = 4096;
constexpr uint32_t kMaxMatch = 60;
constexpr uint32_t kThreshold = 2;
// 256 literals plus 58 match lengths, 3 to 60.
constexpr uint32_t kSymbols = 256 - kThreshold + kMaxMatch;  // 314
constexpr uint64_t kQ1 = 0x8000, kQ2 = 0x10000, kQ3 = 0x18000, kQ4 = 0x20000;
// After renormalise the interval is wider than kQ1. Keeping the frequency total below kQ1
// therefore leaves every symbol a share that is not empty.
constexpr uint32_t kMaxCum = uint32_t(kQ1 - 1);

struct BitReader {
  const uint8_t* data;
  uint64_t size;
  uint64_t consumed = 0;
  uint32_t current = 0;
  uint32_t mask = 0;

  // Bits come highest first. Past the end they are zeros while `consumed` keeps counting, which is
  // how lzariDecode notices a stream that is too short.
  uint32_t next() {
    if (mask == 0) {
      current = consumed < size ? data[consumed] : 0;
      ++consumed;
      mask = 0x80;
    }
    const uint32_t bit = (current & mask) ? 1 : 0;
    mask >>= 1;
    return bit;
  }
};

// The fixed position weights, the same for every stream.
struct PositionTable {
  std::array<uint32_t, kRingSize + 1> cum{};
  constexpr PositionTable() {
    cum[kRingSize] = 0;
    // The sums fall from the total at index 0 to zero at the end. Near positions weigh more: the
    // first gets 10000 / 201 = 49, the last 10000 / 4296 = 2.
    for (uint32_t i = kRingSize; i >= 1; --i) cum[i - 1] = cum[i] + 10000 / (i + 200);
  }
};
constexpr PositionTable kPositions{};

struct Decoder {
  BitReader bits;
  uint64_t low = 0, high = kQ4, value = 0;
  // Symbols are held by rank from 1, most frequent first; symCum[s] is the sum of the frequencies
  // ranked after s. Rank 0 has frequency 0 and stops the search in updateModel.
  std::array<uint32_t, kSymbols + 1> symToChar{};
  std::array<uint32_t, kSymbols + 1> symFreq{};
  std::array<uint32_t, kSymbols + 1> symCum{};

  void start() {
    for (uint32_t s = 1; s <= kSymbols; ++s) {
      symToChar[s] = s - 1;
      symFreq[s] = 1;
    }
    symFreq[0] = 0;
    symCum[kSymbols] = 0;
    for (uint32_t s = kSymbols; s >= 1; --s) symCum[s - 1] = symCum[s] + symFreq[s];
    // 17 bits fill the range below kQ4, which is 2^17.
    for (int i = 0; i < 17; ++i) value = 2 * value + bits.next();
  }

  void renormalise() {
    for (;;) {
      if (low >= kQ2) {
        value -= kQ2;
        low -= kQ2;
        high -= kQ2;
      } else if (low >= kQ1 && high <= kQ3) {
        value -= kQ1;
        low -= kQ1;
        high -= kQ1;
      } else if (high > kQ2) {
        break;
      }
      // An interval within one half, or within the middle half, is shifted down and doubled. From
      // 0x10000..0x14000 it becomes 0..0x8000, then 0..0x10000, then 0..0x20000, taking three
      // bits.
      low += low;
      high += high;
      value = 2 * value + bits.next();
    }
  }

  void updateModel(uint32_t sym) {
    if (symCum[0] >= kMaxCum) {
      uint32_t c = 0;
      // Halving rounds up, so no frequency drops to 0 and the ranks stay in order.
      for (uint32_t i = kSymbols; i > 0; --i) {
        symCum[i] = c;
        symFreq[i] = (symFreq[i] + 1) >> 1;
        c += symFreq[i];
      }
      symCum[0] = c;
    }
    // The symbol first moves to the front of its equals, so that adding one keeps the ranks
    // sorted. At the start all frequencies are 1, so rank 65 swaps with rank 1.
    uint32_t i = sym;
    while (symFreq[i] == symFreq[i - 1]) --i;
    if (i < sym) std::swap(symToChar[i], symToChar[sym]);
    ++symFreq[i];
    while (i > 0) ++symCum[--i];
  }

  uint32_t decodeChar() {
    const uint64_t range = high - low;
    const uint64_t x = ((value - low + 1) * symCum[0] - 1) / range;
    uint32_t i = 1, j = kSymbols;
    while (i < j) {
      const uint32_t k = (i + j) / 2;
      if (symCum[k] > x) i = k + 1;
      else j = k;
    }
    const uint32_t sym = i;
    const uint64_t oldLow = low;
    high = oldLow + range * symCum[sym - 1] / symCum[0];
    low = oldLow + range * symCum[sym] / symCum[0];
    renormalise();
    // Read before updateModel, which may move the symbol to another rank.
    const uint32_t ch = symToChar[sym];
    updateModel(sym);
    return ch;
  }

  uint32_t decodePosition() {
    const auto& cum = kPositions.cum;
    const uint64_t range = high - low;
    const uint64_t x = ((value - low + 1) * cum[0] - 1) / range;
    uint32_t i = 1, j = kRingSize;
    while (i < j) {
      const uint32_t k = (i + j) / 2;
      if (cum[k] > x) i = k + 1;
      else j = k;
    }
    const uint32_t position = i - 1;
    const uint64_t oldLow = low;
    high = oldLow + range * cum[position] / cum[0];
    low = oldLow + range * cum[position + 1] / cum[0];
    renormalise();
    return position;
  }
};

}  // namespace

bool lzariDecode(const uint8_t* input, uint64_t inputLength, uint64_t outputLength, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(size_t(outputLength));
  if (outputLength == 0) return true;

  Decoder d{BitReader{input, inputLength}};
  d.start();
  std::array<uint8_t, kRingSize> ring;
  // Matches may reach back before the first output byte, so the starting contents are part of the
  // format.
  std::fill(ring.begin(), ring.begin() + (kRingSize - kMaxMatch), uint8_t(' '));
  std::fill(ring.begin() + (kRingSize - kMaxMatch), ring.end(), uint8_t(0));
  uint32_t r = kRingSize - kMaxMatch;

  while (out.size() < outputLength) {
    const uint32_t c = d.decodeChar();
    if (c < 256) {
      out.push_back(uint8_t(c));
      ring[r] = uint8_t(c);
      r = (r + 1) % kRingSize;
    } else {
      // Position 0 is the byte written last: with r = 10, position 3 starts at 6. Symbol 256 means
      // length 3 and symbol 313 length 60.
      const uint32_t start = (r + kRingSize - d.decodePosition() - 1) % kRingSize;
      const uint32_t length = c - 255 + kThreshold;
      for (uint32_t k = 0; k < length && out.size() < outputLength; ++k) {
        // Reading and writing alternate, so a match may overlap its own output: position 0 with
        // length 5 repeats the last byte five times.
        const uint8_t b = ring[(start + k) % kRingSize];
        out.push_back(b);
        ring[r] = b;
        r = (r + 1) % kRingSize;
      }
    }
    if (d.bits.consumed > inputLength + 8) return false;
  }
  return true;
}

}  // namespace zant::launcher
