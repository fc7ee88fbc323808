#pragma once

// Hand-encoded microprograms shared by the tests and the benchmarks, with the
// data-memory layouts they expect.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_test_host.h"

namespace vuprog {

using namespace vuenc;
using vutest::pairOf;

constexpr uint64_t nop(uint32_t upperBits = 0) { return pairOf(kLowerNop, kUpperNop | upperBits); }

// Vertex transform. Data memory (qwords): 0-3 the matrix columns, 4 the GIF
// tag, 5 on the input vertices; the packet is built at 0x100 (tag, then one
// FTOI4 vertex per input) and kicked on GIF path 1. The vertex count is ITOP.
//   out = FTOI4((M * v) * (1 / (M * v).w))
inline constexpr uint32_t kMatrixQword = 0;
inline constexpr uint32_t kTagQword = 4;
inline constexpr uint32_t kInputQword = 5;
inline constexpr uint32_t kOutputQword = 0x100;
inline constexpr uint32_t kTransformLoop = 0x48;

inline std::vector<uint64_t> vertexTransform() {
  const uint32_t loopOffset = static_cast<uint32_t>(-11);  // from 0x98 back to 0x48
  return {
      pairOf(lower(lo::LQ, XYZW, 10, 0, kMatrixQword + 0), kUpperNop),             // 0x00
      pairOf(lower(lo::LQ, XYZW, 11, 0, kMatrixQword + 1), kUpperNop),             // 0x08
      pairOf(lower(lo::LQ, XYZW, 12, 0, kMatrixQword + 2), kUpperNop),             // 0x10
      pairOf(lower(lo::LQ, XYZW, 13, 0, kMatrixQword + 3), kUpperNop),             // 0x18
      pairOf(lower(lo::IADDIU, 0, 1, 0, kInputQword), kUpperNop),                  // 0x20 VI1 = input
      pairOf(lower(lo::IADDIU, 0, 2, 0, kOutputQword + 1), kUpperNop),             // 0x28 VI2 = output
      pairOf(lowerExt(lx::XITOP, 0, 3, 0), kUpperNop),                             // 0x30 VI3 = count
      pairOf(lower(lo::LQ, XYZW, 5, 0, kTagQword), kUpperNop),                     // 0x38
      pairOf(lower(lo::SQ, XYZW, 0, 5, kOutputQword), kUpperNop),                  // 0x40
      pairOf(lowerExt(lx::LQI, XYZW, 1, 1), kUpperNop),                            // 0x48 loop: VF1 = [VI1++]
      pairOf(kLowerNop, upperExt(ux::MULAbc + 0, XYZW, 10, 1)),                    // 0x50 ACC = VF10 * VF1.x
      pairOf(kLowerNop, upperExt(ux::MADDAbc + 1, XYZW, 11, 1)),                   // 0x58 ACC += VF11 * VF1.y
      pairOf(kLowerNop, upperExt(ux::MADDAbc + 2, XYZW, 12, 1)),                   // 0x60 ACC += VF12 * VF1.z
      pairOf(kLowerNop, upper(up::MADDbc + 3, XYZW, 2, 13, 1)),                    // 0x68 VF2 = ACC + VF13 * VF1.w
      pairOf(lowerExtLanes(lx::DIV, 0, 3, 2, 3), kUpperNop),                       // 0x70 Q = VF0.w / VF2.w
      pairOf(lowerExt(lx::WAITQ, 0, 0, 0), kUpperNop),                             // 0x78
      pairOf(lower(lo::ISUBIU, 0, 3, 3, 1), upper(up::MULq, XYZW, 3, 2, 0)),       // 0x80 VI3--, VF3 = VF2 * Q
      pairOf(kLowerNop, upperExt(ux::FTOI0 + 1, XYZW, 3, 4)),                      // 0x88 VF4 = FTOI4(VF3)
      pairOf(lowerExt(lx::SQI, XYZW, 2, 4), kUpperNop),                            // 0x90 [VI2++] = VF4
      pairOf(branch(lo::IBNE, 0, 3, static_cast<int32_t>(loopOffset)), kUpperNop),  // 0x98 loop while VI3
      nop(),                                                                       // 0xA0 delay slot
      pairOf(lower(lo::IADDIU, 0, 4, 0, kOutputQword), kUpperNop),                 // 0xA8
      pairOf(lowerExt(lx::XGKICK, 0, 0, 4), kUpperNop | kEBit),                    // 0xB0
      nop(),                                                                       // 0xB8
  };
}

struct Vertex {
  float x, y, z, w;
};

// The matrix of the tests: (2x + 8w, 2y + 8w, z, 2w), so that every step is
// exact for small binary fractions and the expected bytes can be worked out
// by hand.
inline void putTransformData(uint8_t* data, const std::vector<Vertex>& vertices) {
  const float matrix[4][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {8, 8, 0, 2}};
  std::memcpy(data + kMatrixQword * 16, matrix, sizeof matrix);
  const uint64_t tag[2] = {static_cast<uint64_t>(vertices.size()) | 1ull << 15 | 1ull << 60, 0x5};  // PACKED XYZ2
  std::memcpy(data + kTagQword * 16, tag, 16);
  std::memcpy(data + kInputQword * 16, vertices.data(), vertices.size() * 16);
}

// Input vertices whose transform by the matrix above is exact, and the
// qwords FTOI4 makes of them (x, y, z, w; fixed point with 4 fraction bits).
inline std::vector<Vertex> transformVertices() {
  return {{1, 2, 3, 1}, {-3, 0.5f, -5, 0.5f}, {10, -20, 7, 2}, {0.25f, 0.75f, -1, 0.25f}, {0, 0, -0.046875f, 1},
          {0, 0, 0.046875f, 1}};
}
inline std::vector<std::array<int32_t, 4>> transformedVertices() {
  return {{80, 96, 24, 16}, {-32, 80, -80, 16}, {144, -96, 28, 16}, {80, 112, -32, 16}, {64, 64, 0, 16},
          {64, 64, 0, 16}};
}

// The packet the transform kicks: the tag of the data (NLOOP `count`, EOP,
// PACKED XYZ2) and one qword per transformed vertex.
inline std::vector<uint8_t> transformPacket(const std::vector<std::array<int32_t, 4>>& vertices, uint32_t count) {
  std::vector<uint8_t> packet(16 + vertices.size() * 16);
  const uint64_t tag[2] = {count | 1ull << 15 | 1ull << 60, 0x5};
  std::memcpy(packet.data(), tag, 16);
  std::memcpy(packet.data() + 16, vertices.data(), vertices.size() * 16);
  return packet;
}

// A loop of `count` iterations of four pairs (VI1 counts down to 0), then a
// one-qword packet of its own (data qword `tagQword`) kicked with the E bit.
inline std::vector<uint64_t> countdownKick(uint32_t count, uint32_t tagQword) {
  return {
      pairOf(lower(lo::IADDIU, (count >> 11) & 0xF, 1, 0, count & 0x7FF), kUpperNop),  // VI1 = count
      pairOf(lower(lo::ISUBIU, 0, 1, 1, 1), kUpperNop),                                // loop: VI1--
      nop(),
      pairOf(branch(lo::IBNE, 0, 1, -3), kUpperNop),  // back to the ISUBIU
      nop(),                                          // delay slot
      pairOf(lower(lo::IADDIU, 0, 2, 0, tagQword), kUpperNop),
      pairOf(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop | kEBit),
      nop(),
  };
}

// CLIP loop: each vertex is judged against +-w, the clip flag is tested with
// FCAND and FCOR, and the verdicts are summed into VI5 and VI6, with a few
// FMAC operations between. Data: vertices from qword 0; the count in ITOP.
inline std::vector<uint64_t> clipLoop() {
  const uint32_t back = static_cast<uint32_t>(-9);  // from 0x50 back to 0x10
  return {
      pairOf(lower(lo::IADDIU, 0, 2, 0, 0), kUpperNop),                       // 0x00 VI2 = input
      pairOf(lowerExt(lx::XITOP, 0, 3, 0), kUpperNop),                        // 0x08 VI3 = count
      pairOf(lowerExt(lx::LQI, XYZW, 1, 2), kUpperNop),                       // 0x10 loop: VF1 = [VI2++]
      pairOf(kLowerNop, upperExt(ux::CLIP, XYZW, 1, 1)),                      // 0x18 CLIP VF1.xyz against VF1.w
      pairOf(lower(lo::ISUBIU, 0, 3, 3, 1), upper(up::MUL, XYZW, 2, 1, 1)),   // 0x20
      pairOf(kLowerNop, upper(up::ADD, XYZW, 3, 2, 1)),                       // 0x28 waits for the MUL
      pairOf(flag24(lo::FCAND, 0x00003F), upper(up::SUB, XYZW, 4, 3, 2)),     // 0x30 VI1 = outside on a side
      pairOf(lowerFn(lf::IADD, 5, 5, 1), kUpperNop),                          // 0x38 VI5 += VI1
      pairOf(flag24(lo::FCOR, 0xFFFFC0), kUpperNop),                          // 0x40 VI1 = every side bit set
      pairOf(lowerFn(lf::IADD, 6, 6, 1), kUpperNop),                          // 0x48 VI6 += VI1
      pairOf(branch(lo::IBNE, 0, 3, static_cast<int32_t>(back)), kUpperNop),  // 0x50
      nop(),                                                                  // 0x58 delay slot
      nop(kEBit),                                                             // 0x60
      nop(),                                                                  // 0x68
  };
}

// An integer mark: VI[it] = imm, so a test can see which pairs ran.
constexpr uint32_t mark(uint32_t it, uint32_t imm) { return lower(lo::IADDIU, 0, it, 0, imm); }

// Marks 1-5 on five pairs; a D bit on the second, a T bit on the fourth, the
// E bit on the fifth.
inline std::vector<uint64_t> stopProgram() {
  return {pairOf(mark(1, 1), kUpperNop), pairOf(mark(2, 2), kUpperNop | kDBit), pairOf(mark(3, 3), kUpperNop),
          pairOf(mark(4, 4), kUpperNop | kTBit), pairOf(mark(5, 5), kUpperNop | kEBit), nop()};
}

// A loop past one call's budget, then a D bit, then the end.
inline std::vector<uint64_t> overBudgetStop() {
  std::vector<uint64_t> program = countdownKick(30000, 0x10);
  program.resize(5);  // the loop and its delay slot
  program.push_back(pairOf(mark(5, 5), kUpperNop | kDBit));
  program.push_back(nop(kEBit));
  program.push_back(nop());
  return program;
}

}  // namespace vuprog
