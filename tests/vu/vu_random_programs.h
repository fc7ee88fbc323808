/*
 * Draws test input for VU units from one seeded random stream and packs the outcome of a run into
 * a byte string by which two runs can be compared. A caller seeds a generator, takes a list of
 * pairs from it and lets it fill a unit's registers and data memory. All draws advance the same
 * stream, so a seed repeats its input only when the calls come in the same order. After the run
 * the digest reads the unit, its memory and the recorder without changing them.
 */
#pragma once

// Random microprograms for differential runs of the interpreter: pairs drawn
// from every instruction family (stall-heavy dependencies through a few
// registers, flags, Q/P, branches, loads and stores, the I, E, D and T bits),
// random register contents biased to edge values, and a digest of everything
// a run leaves behind.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_core.h"

namespace vurandom {

using namespace vuenc;

// Operand draws sit inside argument lists, as in upper(op, mask(), reg(), reg(), reg()), and C++
// leaves their order of evaluation open. A seed is therefore repeatable within one build but may
// give another program under another compiler.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // n must not be 0. The result lies in 0 to n - 1, so chance(0) is never true and chance(100) is
  // always true.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  // Registers 0-7 mostly, so that pairs depend on each other.
  uint32_t reg() { return chance(85) ? below(8) : below(32); }
  uint32_t vireg() { return chance(80) ? below(6) : below(16); }
  uint32_t mask() { return chance(50) ? XYZW : below(16); }

  uint32_t floatBits() {
    static constexpr uint32_t kEdges[] = {0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x7F7FFFFFu,
                                          0xFF7FFFFFu, 0x7F800000u, 0x7FC00000u, 0x00800000u, 0x00000001u,
                                          0x80400000u, 0x40000000u, 0x3F000000u, 0x00FFFFFFu, 0x7F000000u};
    if (chance(30)) return kEdges[below(sizeof kEdges / sizeof kEdges[0])];
    if (chance(50)) {
      // Gives multiples of 1/64 from -31.25 to 31.25: a draw of 2096 becomes 96 / 64 = 1.5. The
      // cast to signed comes before the subtraction, as an unsigned draw below 2000 would wrap.
      const float v = static_cast<float>(static_cast<int32_t>(below(4001)) - 2000) / 64.0f;
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return bits;
    }
    return static_cast<uint32_t>(rng_());
  }

  uint32_t upperWord() {
    if (chance(25)) return kUpperNop;
    if (chance(75)) {
      static constexpr uint32_t kOps[] = {up::ADDbc, up::SUBbc, up::MADDbc, up::MSUBbc, up::MAXbc, up::MINIbc,
                                          up::MULbc, up::MULq,  up::MAXi,   up::MULi,   up::MINIi, up::ADDq,
                                          up::MADDq, up::ADDi,  up::MADDi,  up::SUBq,   up::MSUBq, up::SUBi,
                                          up::MSUBi, up::ADD,   up::MADD,   up::MUL,    up::MAX,   up::SUB,
                                          up::MSUB,  up::OPMSUB, up::MINI};
      uint32_t op = kOps[below(sizeof kOps / sizeof kOps[0])];
      // A bc entry is the first of four consecutive opcodes, one per broadcast lane, and adding 0
      // to 3 picks x, y, z or w. The other entries are complete opcodes, and adding to them would
      // select a different instruction.
      if (op < 0x1C && op != up::MAXi && op != up::MULi && op != up::MINIi) op += below(4);
      return upper(op, mask(), reg(), reg(), reg());
    }
    static constexpr uint32_t kExt[] = {ux::ADDAbc, ux::SUBAbc, ux::MADDAbc, ux::MSUBAbc, ux::ITOF0, ux::FTOI0,
                                        ux::MULAbc, ux::MULAq,  ux::ABS,     ux::MULAi,   ux::CLIP,  ux::ADDAq,
                                        ux::MADDAq, ux::ADDAi,  ux::MADDAi,  ux::SUBAq,   ux::MSUBAq, ux::SUBAi,
                                        ux::MSUBAi, ux::ADDA,   ux::MADDA,   ux::MULA,    ux::SUBA,  ux::MSUBA,
                                        ux::OPMULA, ux::NOP};
    uint32_t index = kExt[below(sizeof kExt / sizeof kExt[0])];
    // The same step picks the lane here, and for ITOF0 and FTOI0 one of their four fixed-point
    // forms.
    if (index < 0x1C && index != ux::ABS) index += below(4);
    return upperExt(index, mask(), reg(), reg());
  }

  // `at` and `count` keep branch targets inside the program.
  uint32_t lowerWord(uint32_t at, uint32_t count) {
    if (chance(30)) return kLowerNop;
    // Offsets count in pairs from the delay slot, so the target is at + 1 + offset. With at = 5
    // and count = 20, back is -6 to -1 and reaches pairs 0 to 5, while ahead is -1 to 13 and
    // reaches pairs 5 to 19. at must be below count, or the second draw would be below(0). A
    // branch may target itself, so a run needs a cycle budget to be sure to end.
    const int32_t back = -static_cast<int32_t>(below(at + 1)) - 1;
    const int32_t ahead = static_cast<int32_t>(below(count - at)) - 1;
    const int32_t offset = chance(50) ? back : ahead;
    switch (below(24)) {
      case 0: return lower(lo::LQ, mask(), reg(), vireg(), below(64));
      case 1: return lower(lo::SQ, mask(), vireg(), reg(), below(64));
      case 2: return lowerExt(lx::LQI + 2 * below(2), mask(), reg(), vireg());   // LQI, LQD
      case 3: return lowerExt(lx::SQI + 2 * below(2), mask(), vireg(), reg());   // SQI, SQD
      case 4: return lower(below(2) ? lo::ILW : lo::ISW, mask(), vireg(), vireg(), below(64));
      case 5: return lower(below(2) ? lo::IADDIU : lo::ISUBIU, 0, vireg(), vireg(), below(8));
      case 6: {
        static constexpr uint32_t kFns[] = {lf::IADD, lf::ISUB, lf::IADDI, lf::IAND, lf::IOR};
        return lowerFn(kFns[below(5)], vireg(), vireg(), vireg());
      }
      case 7: {
        static constexpr uint32_t kClip[] = {lo::FCEQ, lo::FCSET, lo::FCAND, lo::FCOR};
        return flag24(kClip[below(4)], static_cast<uint32_t>(rng_()));
      }
      case 8: {
        static constexpr uint32_t kStatus[] = {lo::FSEQ, lo::FSSET, lo::FSAND, lo::FSOR};
        return flag12(kStatus[below(4)], vireg(), below(4096));
      }
      case 9: {
        static constexpr uint32_t kMac[] = {lo::FMEQ, lo::FMAND, lo::FMOR, lo::FCGET};
        return lower(kMac[below(4)], 0, vireg(), vireg());
      }
      case 10:
      case 11: {
        static constexpr uint32_t kBranches[] = {lo::B,     lo::BAL,   lo::IBEQ,  lo::IBNE,
                                                 lo::IBLTZ, lo::IBGTZ, lo::IBLEZ, lo::IBGEZ};
        return branch(kBranches[below(8)], vireg(), vireg(), offset);
      }
      case 12: return lowerExtLanes(lx::DIV + below(3), reg(), below(4), reg(), below(4));  // DIV, SQRT, RSQRT
      case 13: return lowerExt(lx::WAITQ, 0, 0, 0);
      case 14: return lowerExt(lx::MOVE + below(2), mask(), reg(), reg());                 // MOVE, MR32
      case 15: return lowerExtLanes(lx::MTIR, reg(), below(4), vireg(), 0);
      case 16: return lowerExt(lx::MFIR, mask(), reg(), vireg());
      case 17: return lowerExt(lx::ILWR + below(2), mask(), vireg(), vireg());             // ILWR, ISWR
      case 18: return lowerExtLanes(lx::RNEXT + below(4), reg(), below(4), reg(), 0);     // RNEXT .. RXOR
      case 19: return lowerExt(lx::MFP, mask(), reg(), 0);
      case 20: return lowerExt(lx::XTOP + below(2), 0, vireg(), 0);
      case 21: {
        static constexpr uint32_t kEfu[] = {lx::ESADD, lx::ERSADD, lx::ELENG, lx::ERLENG, lx::EATANxy,
                                            lx::EATANxz, lx::ESUM, lx::ESQRT, lx::ERSQRT, lx::ERCPR,
                                            lx::ESIN, lx::EATAN, lx::EEXP};
        return lowerExtLanes(kEfu[below(13)], reg(), below(4), 0, 0);
      }
      case 22: return lowerExt(lx::WAITP, 0, 0, 0);
      default: return chance(5) ? lowerExt(lx::XGKICK, 0, 0, vireg()) : kLowerNop;
    }
  }

  // A program of `count` pairs and the two closing pairs (E bit, then its
  // delay slot).
  std::vector<uint64_t> program(uint32_t count) {
    std::vector<uint64_t> pairs;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t up = upperWord();
      uint32_t low;
      if (chance(5)) {
        up |= kIBit;
        low = floatBits();
      } else {
        low = lowerWord(k, count);
      }
      if (chance(1)) up |= kEBit;
      if (chance(1)) up |= chance(50) ? kDBit : kTBit;
      pairs.push_back(vutest::pairOf(low, up));
    }
    // The result has count + 2 pairs. A branch in the last random pair has the first of these two
    // as its delay slot.
    pairs.push_back(vutest::pairOf(kLowerNop, kUpperNop | kEBit));
    pairs.push_back(vutest::pairOf(kLowerNop, kUpperNop));
    return pairs;
  }

  void fillRegisters(VuCore& u) {
    for (unsigned r = 1; r < 32; ++r) {
      for (unsigned f = 0; f < 4; ++f) u.vf[r][f] = floatBits();
    }
    for (unsigned r = 1; r < 16; ++r) u.vi[r] = chance(80) ? below(16) : (static_cast<uint32_t>(rng_()) & 0xFFFF);
    for (unsigned f = 0; f < 4; ++f) u.acc[f] = floatBits();
    u.i = floatBits();
    // The mask clears the sign and the lowest exponent bit, so Q starts non-negative and is never
    // infinity or NaN: 0xBF800000 (-1.0) becomes 0x3F000000 (0.5).
    u.q = floatBits() & 0x7F7FFFFFu;
    u.dBitEnabled = chance(25);
    u.tBitEnabled = chance(25);
  }

  void fillData(uint8_t* data, uint32_t size) {
    // size must be a multiple of 4, since each step writes a whole word.
    for (uint32_t k = 0; k < size; k += 4) {
      const uint32_t v = chance(50) ? floatBits() : below(64);
      std::memcpy(data + k, &v, 4);
    }
  }

 private:
  std::mt19937 rng_;
};

// Everything a run leaves behind, as bytes: the register block, the cycle,
// the pair count, the stop and open state, the data memory, the GIF packets
// and the log lines.
inline std::string digest(const VuCore& u, const uint8_t* data, uint32_t dataSize, const vutest::Recorder& host) {
  std::string out;
  auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  put(&u.registerBlock(), sizeof(VuRegisterBlock));
  put(&u.cycle, sizeof u.cycle);
  // Only the sum goes in, so a run through compiled regions and an interpreted one can give the
  // same digest.
  const uint64_t pairs = u.fallbackPairs + u.nativePairs;
  put(&pairs, sizeof pairs);
  const bool states[3] = {u.stopRequested, u.runOpen, u.xgkickRunning};
  put(states, sizeof states);
  put(data, dataSize);
  for (const vutest::Packet& p : host.packets) {
    put(p.bytes.data(), p.bytes.size());
    put(&p.cycle, sizeof p.cycle);
  }
  // The line count and the terminating zero copied with each line keep the lines apart: "ab", "c"
  // differs from "a", "bc".
  const size_t lines = host.log.size();
  put(&lines, sizeof lines);
  for (const std::string& line : host.log) put(line.data(), line.size() + 1);
  return out;
}

}  // namespace vurandom
