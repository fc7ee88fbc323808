/*
 * Turns literal and copy tokens into a bit stream with an adaptive arithmetic coder, and expands
 * the same tokens into plain bytes. Raw data first goes through a greedy search over a 4096-byte
 * ring, which yields the tokens. Each token narrows an interval, settle() emits the bits that are
 * fixed by then, and the symbol model changes only after a symbol is coded. finish() comes last
 * and once, since it writes the closing bits.
 */
#include "tests/launcher/lzari_encoder.h"

#include <array>
#include <cstddef>

namespace zant::test {
namespace {

constexpr int N = 4096, F = 60, THRESHOLD = 2;
constexpr int N_CHAR = 256 - THRESHOLD + F;
constexpr uint32_t Q1 = 1u << 15, Q2 = 2 * Q1, Q3 = 3 * Q1, Q4 = 4 * Q1;
// settle() leaves a width above Q1, so with totals capped at 32767 a symbol of frequency 1 still
// gets a non-empty interval.
constexpr uint32_t MAX_CUM = Q1 - 1;

class Encoder {
 public:
  Encoder() {
    for (int i = 0; i < N_CHAR; ++i) {
      charToSym_[i] = i + 1;
      symToChar_[i + 1] = i;
    }
    for (int i = N_CHAR; i >= 1; --i) {
      symFreq_[i] = 1;
      symCum_[i - 1] = symCum_[i] + symFreq_[i];
    }
    symFreq_[0] = 0;
    positionCum_[N] = 0;
    // The weights fall from 49 at i = 1 to 2 at i = 4096, so near positions cost fewer bits.
    for (int i = N; i >= 1; --i) positionCum_[i - 1] = positionCum_[i] + 10000 / (i + 200);
  }

  void encodeChar(int ch) {
    const int sym = charToSym_[ch];
    const uint64_t range = high_ - low_;
    // high_ has to be set first: both formulas need the old low_.
    high_ = uint32_t(low_ + range * symCum_[sym - 1] / symCum_[0]);
    low_ = uint32_t(low_ + range * symCum_[sym] / symCum_[0]);
    settle();
    updateModel(sym);
  }

  void encodePosition(int position) {
    const uint64_t range = high_ - low_;
    high_ = uint32_t(low_ + range * positionCum_[position] / positionCum_[0]);
    low_ = uint32_t(low_ + range * positionCum_[position + 1] / positionCum_[0]);
    settle();
  }

  // The extra shift makes the closing bits start 01 or 10, which picks a quarter lying wholly
  // inside the interval. With no tokens the result is the single byte 0x40.
  std::vector<uint8_t> finish() {
    ++shifts_;
    output(low_ < Q1 ? 0 : 1);
    if (bitMask_ != 0x80) bytes_.push_back(bitBuffer_);
    return bytes_;
  }

 private:
  void putBit(int bit) {
    if (bit) bitBuffer_ |= bitMask_;
    bitMask_ >>= 1;
    if (bitMask_ == 0) {
      bytes_.push_back(bitBuffer_);
      bitBuffer_ = 0;
      bitMask_ = 0x80;
    }
  }
  void output(int bit) {
    putBit(bit);
    for (; shifts_ > 0; --shifts_) putBit(!bit);
  }
  void settle() {
    for (;;) {
      if (high_ <= Q2) {
        output(0);
      } else if (low_ >= Q2) {
        output(1);
        low_ -= Q2;
        high_ -= Q2;
      } else if (low_ >= Q1 && high_ <= Q3) {
        // The interval straddles the midpoint, so its next bit is still open. output() later adds
        // one opposite bit per shift: two shifts and then a 0 give 011.
        ++shifts_;
        low_ -= Q1;
        high_ -= Q1;
      } else {
        break;
      }
      low_ += low_;
      high_ += high_;
    }
  }
  void updateModel(int sym) {
    if (symCum_[0] >= MAX_CUM) {
      uint32_t c = 0;
      // Rounding up keeps each frequency at 1 or more, so no symbol becomes uncodable.
      for (int i = N_CHAR; i > 0; --i) {
        symCum_[i] = c;
        c += (symFreq_[i] = (symFreq_[i] + 1) >> 1);
      }
      symCum_[0] = c;
    }
    int i;
    // Swapping with the first symbol of equal frequency keeps the table in descending order after
    // the increment; symFreq_[0] is 0 and stops the walk. In a fresh model byte 97 moves from
    // symbol 98 to 1, and byte 0 takes 98.
    for (i = sym; symFreq_[i] == symFreq_[i - 1]; --i) {
    }
    if (i < sym) {
      const int chI = symToChar_[i], chSym = symToChar_[sym];
      symToChar_[i] = chSym;
      symToChar_[sym] = chI;
      charToSym_[chI] = sym;
      charToSym_[chSym] = i;
    }
    ++symFreq_[i];
    while (--i >= 0) ++symCum_[i];
  }

  uint32_t low_ = 0, high_ = Q4;
  int shifts_ = 0;
  std::array<int, N_CHAR + 1> charToSym_{}, symToChar_{};
  std::array<uint32_t, N_CHAR + 1> symFreq_{}, symCum_{};
  std::array<uint32_t, N + 1> positionCum_{};
  std::vector<uint8_t> bytes_;
  uint8_t bitBuffer_ = 0, bitMask_ = 0x80;
};

struct Ring {
  std::array<uint8_t, N> bytes{};
  int r = N - F;
  Ring() {
    for (int i = 0; i < N - F; ++i) bytes[i] = ' ';
  }
  void put(uint8_t b, std::vector<uint8_t>& out) {
    out.push_back(b);
    bytes[r] = b;
    r = (r + 1) & (N - 1);
  }
};

}  // namespace

std::vector<uint8_t> lzariEncodeTokens(const std::vector<LzariToken>& tokens) {
  Encoder e;
  for (const LzariToken& t : tokens) {
    if (t.match) {
      // Lengths 3 to 60 become codes 256 to 313, just above the literals.
      e.encodeChar(int(255 - THRESHOLD + t.length));
      e.encodePosition(int(t.position));
    } else {
      e.encodeChar(t.literal);
    }
  }
  return e.finish();
}

std::vector<uint8_t> lzariExpand(const std::vector<LzariToken>& tokens) {
  Ring ring;
  std::vector<uint8_t> out;
  for (const LzariToken& t : tokens) {
    if (!t.match) {
      ring.put(t.literal, out);
      continue;
    }
    const int start = (ring.r - int(t.position) - 1) & (N - 1);
    for (uint32_t k = 0; k < t.length; ++k) ring.put(ring.bytes[(start + int(k)) & (N - 1)], out);
  }
  return out;
}

std::vector<uint8_t> lzariEncode(const std::vector<uint8_t>& data) {
  Ring ring;
  std::vector<LzariToken> tokens;
  std::vector<uint8_t> sink;
  size_t i = 0;
  while (i < data.size()) {
    int bestLength = 0, bestPosition = 0;
    for (int p = 0; p < N; ++p) {
      const int start = (ring.r - p - 1) & (N - 1);
      int length = 0;
      while (length < F && i + size_t(length) < data.size()) {
        // Bytes past p + 1 are ones this copy has just written.
        const uint8_t b = length < p + 1 ? ring.bytes[(start + length) & (N - 1)] : data[i + size_t(length - p - 1)];
        if (b != data[i + size_t(length)]) break;
        ++length;
      }
      // Strictly greater, so a tie keeps the nearest copy.
      if (length > bestLength) {
        bestLength = length;
        bestPosition = p;
        if (length == F) break;
      }
    }
    if (bestLength > THRESHOLD) {
      tokens.push_back(LzariToken::copy(uint32_t(bestPosition), uint32_t(bestLength)));
      const int start = (ring.r - bestPosition - 1) & (N - 1);
      for (int k = 0; k < bestLength; ++k) ring.put(ring.bytes[(start + k) & (N - 1)], sink);
      i += size_t(bestLength);
    } else {
      tokens.push_back(LzariToken::lit(data[i]));
      ring.put(data[i], sink);
      ++i;
    }
  }
  return lzariEncodeTokens(tokens);
}

}  // namespace zant::test
