#pragma once

// The position-colour routine's microprogram written from its steps with
// the encoders of the vector units' tests, so that the VU0 interpreter's
// own interlocks order it: the program the host form is compared with.
// Loads and integer steps share pairs with float steps that do not touch
// their registers, so that the program fits the routine's 92 pairs and its
// run stops at 0x2e0. Set-up, then the loop over vi1 vertices, then the end.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/vu/vu_encode.h"

namespace zant::test {

inline std::vector<uint64_t> skinColourProgram() {
  using namespace vuenc;
  std::vector<uint64_t> pairs;
  auto P = [&](uint32_t upperWord, uint32_t lowerWord) { pairs.push_back(lowerWord | uint64_t{upperWord} << 32); };
  auto L = [&](uint32_t lowerWord) { P(kUpperNop, lowerWord); };
  auto U = [&](uint32_t upperWord) { P(upperWord, kLowerNop); };
  // A branch (in the lower slot beside `upperWord`) to a pair index
  // patched once known; its delay slot holds `delayLower`.
  struct Fix {
    size_t at;
    uint32_t opcode, it, is, upperWord;
  };
  std::vector<Fix> fixes;
  auto B = [&](uint32_t upperWord, uint32_t opcode, uint32_t it, uint32_t is, uint32_t delayLower) {
    fixes.push_back({pairs.size(), opcode, it, is, upperWord});
    P(upperWord, kLowerNop);
    L(delayLower);
    return fixes.size() - 1;
  };
  auto patch = [&](size_t fix, size_t target) {
    const Fix& f = fixes[fix];
    const int32_t offset = static_cast<int32_t>(target) - static_cast<int32_t>(f.at) - 1;
    pairs[f.at] = branch(f.opcode, f.it, f.is, offset) | uint64_t{f.upperWord} << 32;
  };
  auto land = [&](size_t fix) { patch(fix, pairs.size()); };
  auto lq = [&](uint32_t vf, uint32_t q) { return lower(lo::LQ, XYZW, vf, 0, q); };

  L(lower(lo::IADDIU, 0, 2, 0, 14));
  L(lower(lo::IADDIU, 0, 3, 0, 62));
  L(lower(lo::IADDIU, 0, 4, 0, 110));
  L(lower(lo::IADDIU, 0, 6, 0, 158));
  L(lower(lo::ISUBIU, 0x2000 >> 11, 7, 0, 0));
  const size_t loop = pairs.size();
  L(lowerExt(lx::MOVE, XYZW, 9, 0));
  L(lowerExt(lx::LQI, XYZW, 30, 2));
  L(lowerExt(lx::LQI, XYZW, 10, 4));
  P(upperExt(ux::ITOF0, XYZ, 30, 30), lowerExt(lx::LQI, XYZW, 31, 3));
  P(upperExt(ux::ITOF0, XYZW, 10, 29), lower(lo::ISUBIU, 0, 1, 1, 1));
  P(upperExt(ux::ITOF0, XYZ, 31, 31), lowerExtLanes(lx::MTIR, 10, 0, 12, 0));
  // The other weights' integers go where a lower slot is free before their
  // bone's test: beside bone 0's first step and in the first two delay
  // slots (a delay slot runs whichever way the branch goes).
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t m = 13 + 4 * k;
    P(upperExt(ux::MULAbc + 0, XYZW, m, 30), k == 0 ? lowerExtLanes(lx::MTIR, 10, 1, 13, 0) : kLowerNop);
    const uint32_t delay = k < 2 ? lowerExtLanes(lx::MTIR, 10, 2 + k, 14 + k, 0) : kLowerNop;
    const size_t skip = B(upperExt(ux::MADDAbc + 1, XYZW, m + 1, 30), lo::IBLEZ, 0, 12 + k, delay);
    U(upperExt(ux::MADDAbc + 2, XYZW, m + 2, 30));
    U(upper(up::MADDbc + 3, XYZW, 9 + k, m + 3, 30));
    U(upperExt(ux::MULAbc + 0, XYZW, m, 31));
    U(upperExt(ux::MADDAbc + 1, XYZW, m + 1, 31));
    U(upper(up::MADDbc + 2, XYZW, 1 + k, m + 2, 31));
    land(skip);
  }
  // Blended normal, then blended position.
  P(upperExt(ux::MULAbc + 0, XYZ, 1, 29), lq(5, 4));
  P(upperExt(ux::MADDAbc + 1, XYZ, 2, 29), lq(6, 5));
  U(upperExt(ux::MADDAbc + 2, XYZ, 3, 29));
  U(upper(up::MADDbc + 3, XYZ, 31, 4, 29));
  P(upperExt(ux::MULAbc + 0, XYZ, 9, 29), lq(1, 0));
  P(upperExt(ux::MADDAbc + 1, XYZ, 10, 29), lq(2, 1));
  P(upperExt(ux::MADDAbc + 2, XYZ, 11, 29), lq(7, 6));
  P(upper(up::MADDbc + 3, XYZ, 9, 12, 29), lq(3, 2));
  // Light, into the normal's register.
  P(upperExt(ux::MULAbc + 0, XYZW, 5, 31), lq(4, 3));
  U(upperExt(ux::MADDAbc + 1, XYZW, 6, 31));
  P(upper(up::MADDbc + 2, XYZW, 31, 7, 31), lq(5, 8));
  // Projection.
  P(upperExt(ux::MULAbc + 0, XYZW, 1, 9), lq(6, 9));
  P(upperExt(ux::MADDAbc + 1, XYZW, 2, 9), lq(7, 10));
  P(upperExt(ux::MADDAbc + 2, XYZW, 3, 9), lq(8, 11));
  P(upper(up::MADDbc + 3, XYZW, 9, 4, 9), lq(1, 13));
  P(upper(up::MAXbc + 0, XYZW, 31, 31, 0), lq(29, 12));
  // The fog's first step beside the test of the squared light.
  const size_t plain = B(upperExt(ux::ADDAbc + 1, X, 0, 1), lo::IBEQ, 8, 0, kLowerNop);
  U(upper(up::MUL, XYZ, 31, 31, 31));
  land(plain);
  P(upper(up::MADDbc + 3, X, 1, 1, 9), lowerExtLanes(lx::DIV, 0, 3, 9, 3));
  // Colour.
  P(upperExt(ux::MULAbc + 0, XYZW, 5, 31), lowerExt(lx::WAITQ, 0, 0, 0));
  U(upperExt(ux::MADDAbc + 1, XYZW, 6, 31));
  U(upperExt(ux::MADDAbc + 2, XYZW, 7, 31));
  U(upper(up::MADDbc + 3, XYZW, 31, 8, 0));
  P(upper(up::SUB, XYZW, 11, 0, 0), lower(lo::IADDIU, 0, 15, 0, 0xE0));
  U(upper(up::MINIbc + 3, X, 1, 1, 29));
  U(upper(up::MULq, XYZ, 9, 9, 0));
  U(upper(up::MINIbc + 3, XYZW, 31, 31, 29));
  U(upper(up::MAXbc + 0, X, 1, 1, 0));
  // Window test: the flags alone, read once settled; the conversions,
  // which set no flags, wait beside them.
  U(upper(up::SUB, XYZ, 0, 11, 9));
  U(upperExt(ux::FTOI0 + 1, X, 1, 1));
  U(upperExt(ux::FTOI0, XYZW, 31, 31));
  L(kLowerNop);
  L(kLowerNop);
  L(lower(lo::FMAND, 0, 12, 15, 0));
  P(upper(up::SUB, XYZ, 0, 9, 29), lowerExtLanes(lx::MTIR, 1, 0, 14, 0));
  P(upperExt(ux::FTOI0 + 1, XYZW, 9, 9), lowerExt(lx::MFIR, W, 31, 5));
  L(kLowerNop);
  L(lowerExt(lx::SQI, XYZW, 6, 31));
  L(kLowerNop);
  L(lower(lo::FMAND, 0, 12, 12, 0));
  const size_t inside = B(kUpperNop, lo::IBEQ, 12, 15, kLowerNop);
  L(lowerFn(lf::IADD, 14, 14, 7));
  land(inside);
  L(lowerExt(lx::MFIR, W, 9, 14));
  const size_t back = B(kUpperNop, lo::IBNE, 1, 0, lowerExt(lx::SQI, XYZW, 6, 9));
  patch(back, loop);
  // The end pair at 0x2d0, so that the run stops at 0x2e0.
  while (pairs.size() < 90) U(kUpperNop);
  U(kUpperNop | kEBit);
  U(kUpperNop);
  return pairs;
}

// The packet the routine uploads it in (768 bytes at guest 0x419400): a
// CNT tag of 46 quadwords with the VIF codes NOP and MPG (92 pairs to
// micro address 0), the program, and an END tag with two VIF NOPs.
inline std::vector<uint8_t> skinColourUploadPacket() {
  const std::vector<uint64_t> program = skinColourProgram();
  std::vector<uint8_t> packet(768, 0);
  const uint32_t cnt[4] = {0x1000002Eu, 0, 0, 0x4A000000u | 92u << 16};
  std::memcpy(packet.data(), cnt, 16);
  std::memcpy(packet.data() + 16, program.data(), 8 * program.size());
  const uint32_t end[4] = {0x70000000u, 0, 0, 0};
  std::memcpy(packet.data() + 752, end, 16);
  return packet;
}

}  // namespace zant::test
