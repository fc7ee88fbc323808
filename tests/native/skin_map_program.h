#pragma once

// The map routine's microprogram written from its steps with the encoders
// of the vector units' tests: 97 instruction pairs, as many as the upload
// packet carries, so that a run stops at 0x308 as the routine's own does.
// Both halves of a pair read the registers as the pair finds them, so a
// lower and an upper instruction share a pair only where neither needs the
// other's result; the VU0 interpreter's interlocks order the rest. Between
// a window subtraction and the FMAND that reads its MAC stand only
// instructions that set no flags. Set-up, then the loop over vi1 vertices,
// then the end.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/vu/vu_encode.h"

namespace zant::test {

inline constexpr uint32_t kSkinMapProgramPairs = 97;

inline std::vector<uint64_t> skinMapProgram() {
  using namespace vuenc;
  std::vector<uint64_t> pairs;
  auto P = [&](uint32_t lowerWord, uint32_t upperWord) { pairs.push_back(lowerWord | uint64_t{upperWord} << 32); };
  auto L = [&](uint32_t lowerWord) { P(lowerWord, kUpperNop); };
  auto U = [&](uint32_t upperWord) { P(kLowerNop, upperWord); };
  // A branch pair whose target is patched once known (its upper half runs
  // whether or not the branch is taken, as does the delay-slot pair after it).
  struct Fix {
    size_t at;
    uint32_t opcode, it, is, upperWord;
  };
  std::vector<Fix> fixes;
  auto B = [&](uint32_t opcode, uint32_t it, uint32_t is, uint32_t upperWord) {
    fixes.push_back({pairs.size(), opcode, it, is, upperWord});
    P(kLowerNop, upperWord);
    return fixes.size() - 1;
  };
  auto patch = [&](const Fix& f, size_t target) {
    const int32_t offset = static_cast<int32_t>(target) - static_cast<int32_t>(f.at) - 1;
    pairs[f.at] = branch(f.opcode, f.it, f.is, offset) | uint64_t{f.upperWord} << 32;
  };
  auto land = [&](size_t fix) { patch(fixes[fix], pairs.size()); };
  auto lq = [&](uint32_t dest, uint32_t vf, uint32_t q) { return lower(lo::LQ, dest, vf, 0, q); };

  L(lower(lo::IADDIU, 0, 2, 0, 14));
  L(lower(lo::IADDIU, 0, 3, 0, 54));
  L(lower(lo::IADDIU, 0, 4, 0, 94));
  L(lower(lo::IADDIU, 0, 6, 0, 134));
  const size_t loop = pairs.size();
  L(lowerExt(lx::MOVE, XYZW, 9, 0));
  L(lowerExt(lx::LQI, XYZW, 30, 2));
  L(lowerExt(lx::LQI, XYZW, 10, 4));
  P(lowerExt(lx::LQI, XYZW, 31, 3), upperExt(ux::ITOF0, XYZ, 30, 30));
  P(lowerExtLanes(lx::MTIR, 10, 0, 12, 0), upperExt(ux::ITOF0, XYZ, 31, 31));
  P(lower(lo::ISUBIU, 0, 1, 1, 1), upperExt(ux::ITOF0, XYZW, 10, 29));
  // The bones: the first two steps of each in any case (in the branch pair
  // and the one before it), the rest only for a positive weight. The free
  // lower halves take the later bones' weights, the map's factors and vi7.
  const uint32_t before[4] = {lowerExtLanes(lx::MTIR, 10, 1, 13, 0), lowerExtLanes(lx::MTIR, 10, 3, 15, 0),
                              lower(lo::ISUBIU, 0x2000 >> 11, 7, 0, 0), kLowerNop};
  const uint32_t slotLower[4] = {lowerExtLanes(lx::MTIR, 10, 2, 14, 0), lq(X | Y, 7, 255), kLowerNop, kLowerNop};
  const uint32_t slotUpper[4] = {kUpperNop, kUpperNop, kUpperNop, upper(up::MUL, XYZ, 8, 31, 31)};
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t m = 13 + 4 * k;
    P(before[k], upperExt(ux::MULAbc + 0, XYZW, m, 30));
    const size_t skip = B(lo::IBLEZ, 0, 12 + k, upperExt(ux::MADDAbc + 1, XYZW, m + 1, 30));
    P(slotLower[k], slotUpper[k]);
    U(upperExt(ux::MADDAbc + 2, XYZW, m + 2, 30));
    U(upper(up::MADDbc + 3, XYZW, 9 + k, m + 3, 30));
    U(upperExt(ux::MULAbc + 0, XYZW, m, 31));
    U(upperExt(ux::MADDAbc + 1, XYZW, m + 1, 31));
    U(upper(up::MADDbc + 2, XYZW, 1 + k, m + 2, 31));
    land(skip);
  }
  // Blended normal, with the light matrix's first two columns loaded.
  P(lq(XYZW, 5, 4), upperExt(ux::MULAbc + 0, XYZ, 1, 29));
  P(lq(XYZW, 6, 5), upperExt(ux::MADDAbc + 1, XYZ, 2, 29));
  U(upperExt(ux::MADDAbc + 2, XYZ, 3, 29));
  U(upper(up::MADDbc + 3, XYZ, 31, 4, 29));
  // Squared length of the unblended normal.
  U(upperExt(ux::ADDAbc + 2, X, 8, 8));
  U(upper(up::MADDbc + 1, X, 8, 7, 8));
  // Blended position; meanwhile the projection's first columns and the
  // map's reciprocal root.
  P(lq(XYZW, 1, 0), upperExt(ux::MULAbc + 0, XYZ, 9, 29));
  P(lq(XYZW, 2, 1), upperExt(ux::MADDAbc + 1, XYZ, 10, 29));
  P(lowerExtLanes(lx::RSQRT, 7, 1, 8, 0), upperExt(ux::MADDAbc + 2, XYZ, 11, 29));
  P(lq(XYZW, 7, 6), upper(up::MADDbc + 3, XYZ, 9, 12, 29));
  // Light; the map scaled by the root once it is there.
  P(lq(XYZW, 3, 2), upperExt(ux::MULAbc + 0, XYZW, 5, 31));
  P(lq(XYZW, 4, 3), upperExt(ux::MADDAbc + 1, XYZW, 6, 31));
  P(lowerExt(lx::WAITQ, 0, 0, 0), upper(up::MADDbc + 2, XYZW, 30, 7, 31));
  P(lq(XYZW, 5, 8), upper(up::MULq, X | Y, 31, 31, 0));
  // Projection, with the colour matrix and the constants loaded.
  P(lq(XYZW, 6, 9), upperExt(ux::MULAbc + 0, XYZW, 1, 9));
  P(lq(XYZW, 8, 11), upperExt(ux::MADDAbc + 1, XYZW, 2, 9));
  P(lq(XYZW, 7, 10), upperExt(ux::MADDAbc + 2, XYZW, 3, 9));
  P(lq(XYZW, 29, 12), upper(up::MADDbc + 3, XYZW, 9, 4, 9));
  P(lq(XYZW, 1, 13), upper(up::MAXbc + 0, XYZW, 30, 30, 0));
  // Fog and the divide go in the pairs every vertex runs; the squared light
  // only when vi8 is not 0.
  const size_t plain = B(lo::IBEQ, 8, 0, upperExt(ux::ADDAbc + 1, X, 0, 1));
  P(lowerExtLanes(lx::DIV, 0, 3, 9, 3), upper(up::MADDbc + 3, X, 1, 1, 9));
  U(upper(up::MUL, XYZ, 30, 30, 30));
  land(plain);
  // Colour.
  P(lowerExt(lx::WAITQ, 0, 0, 0), upperExt(ux::MULAbc + 0, XYZW, 5, 30));
  P(lq(Z, 10, 255), upperExt(ux::MADDAbc + 1, XYZW, 6, 30));
  P(lower(lo::IADDIU, 0, 14, 0, 0), upperExt(ux::MADDAbc + 2, XYZW, 7, 30));
  P(lower(lo::IADDIU, 0, 15, 0, 0xE0), upper(up::MADDbc + 3, XYZW, 30, 8, 0));
  U(upper(up::SUB, XYZW, 11, 0, 0));
  U(upper(up::MINIbc + 3, X, 1, 1, 29));
  U(upper(up::MULq, XYZ, 9, 9, 0));
  U(upper(up::MINIbc + 3, XYZW, 30, 30, 29));
  U(upper(up::MAXbc + 0, X, 1, 1, 0));
  U(upper(up::ADDbc + 2, X | Y, 31, 31, 10));
  // Window test: the flags alone, each read once settled.
  U(upper(up::SUB, XYZ, 0, 11, 9));
  U(upperExt(ux::FTOI0 + 1, X, 1, 1));
  U(upperExt(ux::FTOI0, XYZW, 30, 30));
  L(kLowerNop);
  L(kLowerNop);
  P(lower(lo::FMAND, 0, 12, 15, 0), upper(up::SUB, XYZ, 0, 9, 29));
  P(lowerExtLanes(lx::MTIR, 1, 0, 14, 0), upperExt(ux::FTOI0 + 1, XYZW, 9, 9));
  L(lowerExt(lx::MFIR, W, 30, 5));
  L(kLowerNop);
  L(kLowerNop);
  P(lower(lo::FMAND, 0, 12, 12, 0), upper(up::ADDbc + 3, Z, 31, 0, 0));
  L(kLowerNop);
  const size_t inside = B(lo::IBEQ, 12, 15, kUpperNop);
  L(kLowerNop);
  L(lowerFn(lf::IADD, 14, 14, 7));
  land(inside);
  L(lowerExt(lx::MFIR, W, 9, 14));
  L(lowerExt(lx::SQI, XYZW, 6, 31));
  L(lowerExt(lx::SQI, XYZW, 6, 30));
  L(lowerExt(lx::SQI, XYZW, 6, 9));
  const size_t back = pairs.size();
  pairs.push_back(0);
  patch(Fix{back, lo::IBNE, 1, 0, kUpperNop}, loop);
  L(kLowerNop);
  U(kUpperNop | kEBit);
  U(kUpperNop);
  return pairs;
}

// The routine's upload packet around our own map microprogram: a CNT tag
// of 49 quadwords with NOP and MPG (97 pairs at 0), the code, two NOPs, and
// an END tag with two NOPs at byte 800.
inline std::vector<uint8_t> skinMapPacket() {
  const std::vector<uint64_t> program = skinMapProgram();
  std::vector<uint8_t> packet(816, 0);
  const uint32_t cnt[4] = {0x10000031u, 0, 0, 0x4A000000u | kSkinMapProgramPairs << 16};
  std::memcpy(packet.data(), cnt, 16);
  std::memcpy(packet.data() + 16, program.data(), 8 * program.size());
  const uint32_t end = 0x70000000u;
  std::memcpy(packet.data() + 800, &end, 4);
  return packet;
}

}  // namespace zant::test
