#pragma once

// The map routine's microprogram written from its steps with the encoders
// of the vector units' tests, one instruction a pair, so that the VU0
// interpreter's own interlocks order it: the program the host form is
// compared with. Set-up, then the loop over vi1 vertices, then the end.

#include <cstdint>
#include <vector>

#include "tests/vu/vu_encode.h"

namespace zant::test {

inline std::vector<uint64_t> skinMapProgram() {
  using namespace vuenc;
  std::vector<uint64_t> pairs;
  auto L = [&](uint32_t lowerWord) { pairs.push_back(lowerWord | uint64_t{kUpperNop} << 32); };
  auto U = [&](uint32_t upperWord) { pairs.push_back(kLowerNop | uint64_t{upperWord} << 32); };
  // A branch to a pair index patched once known; its delay slot a NOP.
  struct Fix {
    size_t at;
    uint32_t opcode, it, is;
  };
  std::vector<Fix> fixes;
  auto B = [&](uint32_t opcode, uint32_t it, uint32_t is) {
    fixes.push_back({pairs.size(), opcode, it, is});
    L(kLowerNop);
    L(kLowerNop);
    return fixes.size() - 1;
  };
  auto land = [&](size_t fix) {
    const Fix& f = fixes[fix];
    const int32_t offset = static_cast<int32_t>(pairs.size()) - static_cast<int32_t>(f.at) - 1;
    pairs[f.at] = branch(f.opcode, f.it, f.is, offset) | uint64_t{kUpperNop} << 32;
  };
  auto lq = [&](uint32_t dest, uint32_t vf, uint32_t q) { L(lower(lo::LQ, dest, vf, 0, q)); };

  L(lower(lo::IADDIU, 0, 2, 0, 14));
  L(lower(lo::IADDIU, 0, 3, 0, 54));
  L(lower(lo::IADDIU, 0, 4, 0, 94));
  L(lower(lo::IADDIU, 0, 6, 0, 134));
  L(lower(lo::ISUBIU, 0x2000 >> 11, 7, 0, 0));
  const size_t loop = pairs.size();
  L(lowerExt(lx::MOVE, XYZW, 9, 0));
  L(lowerExt(lx::LQI, XYZW, 30, 2));
  L(lowerExt(lx::LQI, XYZW, 10, 4));
  L(lowerExt(lx::LQI, XYZW, 31, 3));
  L(lower(lo::ISUBIU, 0, 1, 1, 1));
  U(upperExt(ux::ITOF0, XYZ, 30, 30));
  U(upperExt(ux::ITOF0, XYZ, 31, 31));
  U(upperExt(ux::ITOF0, XYZW, 10, 29));
  for (uint32_t k = 0; k < 4; ++k) L(lowerExtLanes(lx::MTIR, 10, k, 12 + k, 0));
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t m = 13 + 4 * k;
    U(upperExt(ux::MULAbc + 0, XYZW, m, 30));
    if (k == 0) lq(X | Y, 7, 255);
    U(upperExt(ux::MADDAbc + 1, XYZW, m + 1, 30));
    const size_t skip = B(lo::IBLEZ, 0, 12 + k);
    U(upperExt(ux::MADDAbc + 2, XYZW, m + 2, 30));
    U(upper(up::MADDbc + 3, XYZW, 9 + k, m + 3, 30));
    U(upperExt(ux::MULAbc + 0, XYZW, m, 31));
    U(upperExt(ux::MADDAbc + 1, XYZW, m + 1, 31));
    U(upper(up::MADDbc + 2, XYZW, 1 + k, m + 2, 31));
    land(skip);
  }
  U(upper(up::MUL, XYZ, 8, 31, 31));
  // Blended normal.
  U(upperExt(ux::MULAbc + 0, XYZ, 1, 29));
  U(upperExt(ux::MADDAbc + 1, XYZ, 2, 29));
  U(upperExt(ux::MADDAbc + 2, XYZ, 3, 29));
  U(upper(up::MADDbc + 3, XYZ, 31, 4, 29));
  lq(XYZW, 5, 4);
  lq(XYZW, 6, 5);
  // Squared length.
  U(upperExt(ux::ADDAbc + 2, X, 8, 8));
  U(upper(up::MADDbc + 1, X, 8, 7, 8));
  // Blended position.
  U(upperExt(ux::MULAbc + 0, XYZ, 9, 29));
  U(upperExt(ux::MADDAbc + 1, XYZ, 10, 29));
  U(upperExt(ux::MADDAbc + 2, XYZ, 11, 29));
  U(upper(up::MADDbc + 3, XYZ, 9, 12, 29));
  lq(XYZW, 1, 0);
  lq(XYZW, 2, 1);
  // The map's reciprocal root, used once the light has the blended normal
  // (the later divide replaces Q).
  L(lowerExtLanes(lx::RSQRT, 7, 1, 8, 0));
  L(lowerExt(lx::WAITQ, 0, 0, 0));
  lq(XYZW, 7, 6);
  lq(XYZW, 3, 2);
  // Light.
  U(upperExt(ux::MULAbc + 0, XYZW, 5, 31));
  U(upperExt(ux::MADDAbc + 1, XYZW, 6, 31));
  U(upper(up::MADDbc + 2, XYZW, 30, 7, 31));
  U(upper(up::MULq, X | Y, 31, 31, 0));
  lq(XYZW, 4, 3);
  lq(XYZW, 5, 8);
  lq(XYZW, 6, 9);
  // Projection.
  U(upperExt(ux::MULAbc + 0, XYZW, 1, 9));
  U(upperExt(ux::MADDAbc + 1, XYZW, 2, 9));
  U(upperExt(ux::MADDAbc + 2, XYZW, 3, 9));
  U(upper(up::MADDbc + 3, XYZW, 9, 4, 9));
  lq(XYZW, 7, 10);
  lq(XYZW, 8, 11);
  lq(XYZW, 1, 13);
  U(upper(up::MAXbc + 0, XYZW, 30, 30, 0));
  lq(XYZW, 29, 12);
  const size_t plain = B(lo::IBEQ, 8, 0);
  U(upper(up::MUL, XYZ, 30, 30, 30));
  land(plain);
  // Fog and the divide.
  U(upperExt(ux::ADDAbc + 1, X, 0, 1));
  U(upper(up::MADDbc + 3, X, 1, 1, 9));
  L(lowerExtLanes(lx::DIV, 0, 3, 9, 3));
  L(lowerExt(lx::WAITQ, 0, 0, 0));
  // Colour.
  U(upperExt(ux::MULAbc + 0, XYZW, 5, 30));
  U(upperExt(ux::MADDAbc + 1, XYZW, 6, 30));
  U(upperExt(ux::MADDAbc + 2, XYZW, 7, 30));
  U(upper(up::MADDbc + 3, XYZW, 30, 8, 0));
  lq(Z, 10, 255);
  U(upper(up::SUB, XYZW, 11, 0, 0));
  U(upper(up::MINIbc + 3, X, 1, 1, 29));
  U(upper(up::MULq, XYZ, 9, 9, 0));
  L(lower(lo::IADDIU, 0, 14, 0, 0));
  U(upper(up::MINIbc + 3, XYZW, 30, 30, 29));
  U(upper(up::MAXbc + 0, X, 1, 1, 0));
  U(upper(up::ADDbc + 2, X | Y, 31, 31, 10));
  // Window test: the flags alone, read once settled.
  L(lower(lo::IADDIU, 0, 15, 0, 0xE0));
  U(upper(up::SUB, XYZ, 0, 11, 9));
  for (int i = 0; i < 4; ++i) L(kLowerNop);
  L(lower(lo::FMAND, 0, 12, 15, 0));
  U(upper(up::SUB, XYZ, 0, 9, 29));
  for (int i = 0; i < 4; ++i) L(kLowerNop);
  L(lower(lo::FMAND, 0, 12, 12, 0));
  U(upperExt(ux::FTOI0 + 1, X, 1, 1));
  U(upperExt(ux::FTOI0, XYZW, 30, 30));
  U(upperExt(ux::FTOI0 + 1, XYZW, 9, 9));
  U(upper(up::ADDbc + 3, Z, 31, 0, 0));
  L(lowerExtLanes(lx::MTIR, 1, 0, 14, 0));
  L(lowerExt(lx::MFIR, W, 30, 5));
  const size_t inside = B(lo::IBEQ, 12, 15);
  L(lowerFn(lf::IADD, 14, 14, 7));
  land(inside);
  L(lowerExt(lx::MFIR, W, 9, 14));
  L(lowerExt(lx::SQI, XYZW, 6, 31));
  L(lowerExt(lx::SQI, XYZW, 6, 30));
  L(lowerExt(lx::SQI, XYZW, 6, 9));
  {
    fixes.push_back({pairs.size(), lo::IBNE, 1, 0});
    L(kLowerNop);
    L(kLowerNop);
    const Fix& f = fixes.back();
    pairs[f.at] = branch(f.opcode, f.it, f.is, static_cast<int32_t>(loop) - static_cast<int32_t>(f.at) - 1) |
                  uint64_t{kUpperNop} << 32;
  }
  U(kUpperNop | kEBit);
  U(kUpperNop);
  return pairs;
}

}  // namespace zant::test
