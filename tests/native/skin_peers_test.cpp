// The skinning routines' shared machinery against the real peers: the batch
// unpack against what VIF0 makes of the chain the routines build, and the
// state a run leaves against a run on the VU0 interpreter.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "native/skin_machinery.h"
#include <memory>

#include "native/native_slot.h"
#include "runtime/ps2_runtime.h"
#include "tests/vu/vu_encode.h"
#include "vu/vif_services.h"

namespace zant::test {
namespace {

using namespace native;

constexpr uint32_t kChain = 0x615580;

// A runtime with its memory and a call on it (the real VIF0 is linked).
class SkinUnpackTest : public ::testing::Test {
 public:
  void SetUp() override {
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory.initialize());
    rdram = runtime->memory.rdram;
    context = NativeCallContext{runtime.get(), &slot, &runtime->mainContext, nullptr, 0, 0};
    prepareCall(call, context);
  }

  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
  NativeSlot slot{};
  NativeCallContext context;
  NativeCall call{};
};

TEST_F(SkinUnpackTest, BatchUnpackIsWhatVif0MakesOfTheChain) {
  // The 8 extra entries of a short batch come from the bytes that follow;
  // bases near the top show the wrap at 256 quadwords.
  struct Case {
    uint32_t m;
    SkinBases bases;
  };
  const Case cases[] = {{8, {14, 54, 94, 134}}, {48, {14, 62, 110, 158}}, {16, {250, 60, 244, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    const uint32_t g = 0x200010, h = 0x200200, d = 0x200400;
    for (uint32_t i = 0; i < 0x600; ++i) rdram[g + i] = static_cast<uint8_t>(i * 13 + 0x80);
    const uint32_t r3 = std::bit_cast<uint32_t>(-2.5f);
    writeSkinBatchChain(rdram, kChain, c.bases, c.m, g, h, d);

    VifRegisters& vif = runtime->memory.vif0Regs;
    vif = VifRegisters{};
    vif.cycle = 0x0101;
    vif.mask = 0x40;
    vif.row[3] = r3;
    std::vector<uint8_t> stream;
    auto tag = [&](uint32_t at) {
      uint64_t t;
      std::memcpy(&t, rdram + kChain + at, 8);
      stream.insert(stream.end(), rdram + kChain + at + 8, rdram + kChain + at + 16);
      const uint32_t from = static_cast<uint32_t>(t >> 32), qwc = static_cast<uint32_t>(t & 0xFFFF);
      stream.insert(stream.end(), rdram + from, rdram + from + 16 * qwc);
    };
    tag(0);
    tag(16);
    tag(32);
    std::memset(call.vu0Data, 0xEE, 4096);
    Vif0::process(runtime->memory, stream.data(), static_cast<uint32_t>(stream.size()));
    const std::vector<uint8_t> byVif(call.vu0Data, call.vu0Data + 4096);
    const uint32_t code = vif.code, num = vif.num;

    std::memset(call.vu0Data, 0xEE, 4096);
    vif.code = vif.num = 0;
    unpackSkinBatch(&call, c.bases, c.m, g, h, d, r3);
    EXPECT_EQ(std::memcmp(byVif.data(), call.vu0Data, 4096), 0);
    EXPECT_EQ(vif.code, code);
    EXPECT_EQ(vif.num, num);
  }
}

TEST_F(SkinUnpackTest, RunStateIsWhatTheInterpreterLeavesAtAnEBit) {
  // A program of our own that only ends: its pair with the E bit and the
  // delay-slot pair, placed so that the run stops at 0x308.
  const uint32_t stopPc = 0x308;
  for (uint32_t at = 0; at < stopPc; at += 8) {
    const uint32_t upper = vuenc::kUpperNop | (at == stopPc - 16 ? vuenc::kEBit : 0);
    std::memcpy(runtime->memory.vu0Code + at, &vuenc::kLowerNop, 4);
    std::memcpy(runtime->memory.vu0Code + at + 4, &upper, 4);
  }
  R5900Context& ctx = runtime->mainContext;
  for (uint32_t i = 0; i < 32; ++i)
    for (uint32_t l = 0; l < 4; ++l) ctx.vf[i].u32[l] = 0x3f000000u + 97 * i + l;
  for (uint32_t i = 0; i < 16; ++i) ctx.vi[i] = static_cast<uint16_t>(0x8001 + 3 * i);
  ctx.vu0_r.u32[0] = 0x4B123456;
  ctx.vu0_r.u32[1] = 0x12345678;
  ctx.vu0_clip_flags = 0xABCDEF;
  ctx.vu0_clip_flags2 = 0x13;
  ctx.vu0_vpu_stat = 0xFFFF5A03;
  ctx.vu0_status = 0x0FC5;
  ctx.vu0_mac_flags = 0x1234;
  ctx.vu0_tpc = 0x40;
  ctx.vu0_pc = 0x80;
  ctx.vu0_q = 3.0f;
  ctx.vu0_p = 5.0f;
  ctx.vu0_i = 7.0f;
  R5900Context mine = ctx;

  PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, &ctx, 0);
  leaveVu0AfterRun(&mine, stopPc);
  EXPECT_EQ(std::memcmp(&mine, &ctx, sizeof ctx), 0);
  EXPECT_EQ(ctx.vu0_pc, stopPc);
  EXPECT_EQ(ctx.vu0_r.u32[3], 0x3F923456u);
}

}  // namespace
}  // namespace zant::test
