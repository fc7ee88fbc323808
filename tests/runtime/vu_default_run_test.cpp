// Without anything bound in their place, VCALLMS on VU0 and VIF1's MSCAL on
// VU1 run the vector units' own interpreter.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/ps2_runtime.h"
#include "tests/vu/vu_encode.h"

namespace {

// ADD.xyzw vf3, vf1, vf2 with the E bit, then the pair in its delay slot.
void writeAddProgram(uint8_t* micro) {
  const uint32_t words[4] = {vuenc::kLowerNop, vuenc::upper(vuenc::up::ADD, vuenc::XYZW, 3, 1, 2) | vuenc::kEBit,
                             vuenc::kLowerNop, vuenc::kUpperNop};
  std::memcpy(micro, words, sizeof words);
}

}  // namespace

TEST(VectorUnitDefaultRun, Vcallms0RunsTheInterpreter) {
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  writeAddProgram(runtime.memory.vu0Code);
  R5900Context& ctx = runtime.mainContext;
  const float a[4] = {1, 2, 3, 4}, b[4] = {10, 20, 30, 40};
  std::memcpy(ctx.vf[1].f, a, sizeof a);
  std::memcpy(ctx.vf[2].f, b, sizeof b);
  PS2Runtime::vu0CallMicroProgram(&runtime, runtime.memory.rdram, &ctx, 0);
  EXPECT_EQ(ctx.vf[3].f[0], 11.0f);
  EXPECT_EQ(ctx.vf[3].f[1], 22.0f);
  EXPECT_EQ(ctx.vf[3].f[2], 33.0f);
  EXPECT_EQ(ctx.vf[3].f[3], 44.0f);
}

TEST(VectorUnitDefaultRun, Vif1MscalRunsTheInterpreterOnVu1) {
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  ASSERT_TRUE(runtime.syncCoreSubsystems());
  writeAddProgram(runtime.memory.vu1Code);
  const float a[4] = {1, 2, 3, 4}, b[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  std::memcpy(runtime.vu1.vf[1], a, sizeof a);
  std::memcpy(runtime.vu1.vf[2], b, sizeof b);
  ASSERT_TRUE(static_cast<bool>(runtime.memory.vu1StartCallback));
  runtime.memory.vu1StartCallback(0, 0, 0);
  float sum[4];
  std::memcpy(sum, runtime.vu1.vf[3], sizeof sum);
  EXPECT_EQ(sum[0], 1.5f);
  EXPECT_EQ(sum[3], 4.5f);
}
