#pragma once

// Decoded form of one vector-unit instruction pair: what each half reads,
// writes and waits for, and how long its results take. The executors read the
// instruction words themselves; this is the timing view of a pair.

#include <cstdint>

// Lane masks follow the destination field: x = 8, y = 4, z = 2, w = 1.
constexpr uint8_t fieldMaskBit(unsigned field) { return static_cast<uint8_t>(1u << (3u - field)); }

enum class VuUnitClass : uint8_t {
  None = 0,
  Fmac = 1,
  LoadStore = 2,
  Fdiv = 3,
  Efu = 4,
  Integer = 5,
  Branch = 6,
  Xgkick = 7,
};

struct VuRegRead {
  uint8_t reg;
  uint8_t mask;
};

// One half of a pair. All zero when the half does nothing.
struct VuOpInfo {
  VuRegRead reads[2];
  uint8_t readCount;
  uint8_t writeReg;   // VF register written; 0 for none (VF0 is never recorded)
  uint8_t writeMask;
  uint16_t viReads;   // bit r: VI r read (bit 0 never set)
  uint16_t viWrites;  // bit r: VI r written (bit 0 never set)
  uint8_t accReads;
  uint8_t accWrites;
  uint8_t latency;
  uint8_t viLatency;  // 0: `latency` applies to the VI result too
  VuUnitClass unitClass;
  bool waitsQ;
  bool waitsP;
  bool integerViWrite;
  bool reserved;

  // A zero mask records nothing; a listed register takes the mask OR-ed in; a
  // third register is not recorded.
  constexpr void addRead(uint8_t reg, uint8_t mask) {
    if (mask == 0) return;
    for (unsigned k = 0; k < readCount; ++k) {
      if (reads[k].reg == reg) {
        reads[k].mask = static_cast<uint8_t>(reads[k].mask | mask);
        return;
      }
    }
    if (readCount < 2) {
      reads[readCount] = VuRegRead{reg, mask};
      ++readCount;
    }
  }
};

// One decode-cache entry.
struct VuDecodedPair {
  uint32_t lowerWord;
  uint32_t upperWord;
  VuOpInfo lower;  // all zero when the I bit is set
  VuOpInfo upper;
  bool iBit;
  bool eBit;
  bool dBit;
  bool tBit;
  // The VF register the upper half writes when the lower half reads or writes
  // it too; else 0.
  uint8_t lowerTouchesUpperDest;
  // The VF register the upper half writes when the lower half writes it too;
  // else 0.
  uint8_t bothWriteSameRegister;
};

// Upper word: `latency` 4 and class FMAC for every instruction, reserved ones
// included.
VuOpInfo decodeUpperInstruction(uint32_t word);

// Lower word for the unit with this index (0: VU0, 1: VU1).
VuOpInfo decodeLowerInstruction(uint32_t word, uint8_t unitIndex);

// Both halves and the pair markers, from the two words.
VuDecodedPair decodeVuPair(uint32_t lowerWord, uint32_t upperWord, uint8_t unitIndex);
