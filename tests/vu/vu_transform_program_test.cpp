// The vertex transform loop as a whole precompiled program, against the
// interpreter on the same microcode and data: the state the harness compares,
// the packet kicked, and the hand-back at the loop head when a call's budget
// runs out inside the loop.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/vu/vu_rig.h"
#include "tests/vu/vu_state_diff.h"
#include "tests/vu/vu_transform_program.h"
#include "vu/vu_seams.h"

namespace {

struct Outcome {
  std::vector<std::string> differences;
  uint64_t programPairs = 0, programFallback = 0, interpreterPairs = 0;
  std::vector<std::vector<uint8_t>> programPackets, interpreterPackets;
  bool programRunOpen = false;
};

// Both units run the transform over `vertices` with the same budget.
// `matrix` (four columns), when given, replaces the tests' matrix.
Outcome transformBothWays(const std::vector<vuprog::Vertex>& vertices, uint32_t budget,
                          const std::vector<float>& matrix = {}) {
  vutest::ProgramAndInterpreter both;
  const vuprog::TransformRecord record;
  const VuProgramRecord records[] = {record.record(), {kVuProgramTerminator, 0, nullptr, nullptr, nullptr}};
  both.program->programTable = VuProgramTableView{records, 1};
  for (auto* m : {both.memProgram.get(), both.memInterp.get()}) {
    m->loadMicrocode(1, 0, vuprog::vertexTransform());
    vuprog::putTransformData(m->vu1Data, vertices);
    if (!matrix.empty()) std::memcpy(m->vu1Data + vuprog::kMatrixQword * 16, matrix.data(), 64);
  }
  both.startBoth(static_cast<uint32_t>(vertices.size()), budget);
  Outcome out;
  out.differences = vudiff::differences(*both.program, *both.interp, vudiff::Allow::Programs);
  if (std::memcmp(both.memProgram->vu1Data, both.memInterp->vu1Data, 16384) != 0) {
    out.differences.push_back("data memory");
  }
  out.programPairs = both.program->nativePairs;
  out.programFallback = both.program->fallbackPairs;
  out.interpreterPairs = both.interp->fallbackPairs;
  out.programRunOpen = both.program->runOpen;
  EXPECT_TRUE(both.host.log.empty());
  both.splitPackets(out.programPackets, out.interpreterPackets);
  return out;
}

// Vertices whose transforms are exact, repeated to `n`.
std::vector<vuprog::Vertex> exactVertices(size_t n) {
  const std::vector<vuprog::Vertex> base = vuprog::transformVertices();
  std::vector<vuprog::Vertex> out;
  for (size_t k = 0; k < n; ++k) out.push_back(base[k % base.size()]);
  return out;
}

TEST(VuTransformProgram, LeavesTheStateAndPacketTheInterpreterLeaves) {
  for (const size_t n : {size_t{1}, size_t{2}, size_t{6}, size_t{200}}) {
    SCOPED_TRACE(std::to_string(n) + " vertices");
    const Outcome out = transformBothWays(exactVertices(n), 65536);
    EXPECT_EQ(out.differences, std::vector<std::string>{});
    EXPECT_EQ(out.programPairs, 9 + 12 * n + 3);
    EXPECT_EQ(out.programFallback, 0u);
    EXPECT_EQ(out.interpreterPairs, out.programPairs);
    ASSERT_EQ(out.interpreterPackets.size(), 1u);
    EXPECT_EQ(out.programPackets, out.interpreterPackets);
    std::vector<std::array<int32_t, 4>> expected;
    const auto worked = vuprog::transformedVertices();
    for (size_t k = 0; k < n; ++k) expected.push_back(worked[k % worked.size()]);
    EXPECT_EQ(out.programPackets[0], vuprog::transformPacket(expected, static_cast<uint32_t>(n)));
  }
}

TEST(VuTransformProgram, ValuesOfEveryRangeGiveTheInterpretersResultsAndFlags) {
  // Inexact products, large and tiny magnitudes, zero and negative w: the
  // rounding, the flags and the quotient's special cases as the unit has them.
  std::vector<vuprog::Vertex> v;
  for (int k = 0; k < 60; ++k) {
    const float s = static_cast<float>(k) * 0.37f - 11.0f;
    v.push_back({s * 1e10f, -s / 3.0f, s * 1e-30f, k % 7 == 0 ? 0.0f : (k % 5 == 0 ? -s : 1.0f / (s + 0.5f))});
  }
  const Outcome out = transformBothWays(v, 65536);
  EXPECT_EQ(out.differences, std::vector<std::string>{});
  EXPECT_EQ(out.programPackets, out.interpreterPackets);

  // Products that underflow under results that do not: only the product
  // flags of the multiply-adds reach the sticky status bits.
  const std::vector<float> dense = {1, 1, 1, 1, 1e-30f, 1e-30f, 1e-30f, 1e-30f, 1, 1, 1, 1, 1, 1, 1, 1};
  const Outcome tiny = transformBothWays({{1, 1e-20f, 1, 1}, {2, 3e-20f, 1, 1}}, 65536, dense);
  EXPECT_EQ(tiny.differences, std::vector<std::string>{});
  EXPECT_EQ(tiny.programPackets, tiny.interpreterPackets);
}

TEST(VuTransformProgram, HandsBackAtTheLoopHeadWhenTheBudgetRunsOut) {
  // 200 vertices take about 6,000 cycles: a 5,000-cycle call ends inside the
  // loop, the program handing the rest to the interpreter.
  const Outcome out = transformBothWays(exactVertices(200), 5000);
  EXPECT_EQ(out.differences, std::vector<std::string>{});
  EXPECT_TRUE(out.programRunOpen);
  EXPECT_GT(out.programPairs, 9u);
  EXPECT_GT(out.programFallback, 0u);
  EXPECT_TRUE(out.interpreterPackets.empty());
}

}  // namespace
