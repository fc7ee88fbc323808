// The skinning routines' shared machinery against the real peers: the batch
// unpack against what VIF0 makes of the chain the routines build, and the
// state a run leaves against a run on the VU0 interpreter.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <cstring>
#include <vector>

#include "native/skin_machinery.h"
#include "native/skin_position_colour_map.h"
#include "native/skin_position_colour.h"
#include "tests/native/skin_colour_program.h"
#include "tests/native/skin_map_program.h"
#include <memory>

#include "native/native_slot.h"
#include "runtime/ps2_runtime.h"
#include "tests/vu/vu_encode.h"
#include "vu/vif_services.h"
#include "vu/vu_calls.h"
#include "vu/vu_float.h"

namespace zant::test {
namespace {

using namespace native;

// Host C++ versions of the skinning steps are held to bit equality with the emulated hardware they
// stand in for. A test builds one starting state, gives the host code its own copy or a refilled
// buffer, lets VIF0 or the VU0 interpreter work from the same start, and compares the results bit
// by bit. Single arithmetic steps come first, then whole programs over random batches, then
// batches shaped for rare branches, and last the state left at the end of a run. New microcode has
// to be in place before the write counter is raised and the run started. Fixed random seeds make a
// failing trial repeatable.
constexpr uint32_t kChain = 0x615580;

// A runtime with its memory and a call on it (the real VIF0 is linked).
class SkinUnpackTest : public ::testing::Test {
 public:
  // Memory is initialized before its pointer is taken, and the context is filled in before
  // prepareCall reads it. GoogleTest builds a new fixture for each test, so no registers or VU
  // memory carry over between tests.
  void SetUp() override {
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory.initialize());
    rdram = runtime->memory.rdram;
    context = NativeCallContext{runtime.get(), &slot, &runtime->mainContext, nullptr, 0, 0};
    prepareCall(call, context);
  }

  std::unique_ptr<PS2Runtime> runtime;
  // Borrowed from the runtime's memory, so it must not be used once the runtime is gone.
  uint8_t* rdram = nullptr;
  NativeSlot slot{};
  // Holds raw pointers to the runtime and to the slot above, so both have to stay in place while a
  // call is made through it.
  NativeCallContext context;
  NativeCall call{};
};

TEST_F(SkinUnpackTest, BatchUnpackIsWhatVif0MakesOfTheChain) {
  // The 8 extra entries of a short batch come from the bytes that follow;
  // bases near the top show the wrap at 256 quadwords.
  struct Case {
    // Entries unpacked from each of the three input arrays, one quadword of VU0 memory per entry.
    uint32_t m;
    SkinBases bases;
  };
  // In the third case 16 entries from base 250 land on quadwords 250 to 255 and then 0 to 9, while
  // the array at 244 covers 244 to 255 and 0 to 3. The two overlap, so the result depends on the
  // order of the writes as well as on the wrap.
  const Case cases[] = {{8, {14, 54, 94, 134}}, {48, {14, 62, 110, 158}}, {16, {250, 60, 244, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    const uint32_t g = 0x200010, h = 0x200200, d = 0x200400;
    // The step of 13 is odd, so the pattern goes through all 256 byte values before it repeats,
    // and a read from a slightly wrong address gives different data. Values from 0x80 up also tell
    // sign extension from zero extension.
    for (uint32_t i = 0; i < 0x600; ++i) rdram[g + i] = static_cast<uint8_t>(i * 13 + 0x80);
    const uint32_t r3 = std::bit_cast<uint32_t>(-2.5f);
    writeSkinBatchChain(rdram, kChain, c.bases, c.m, g, h, d);

    VifRegisters& vif = runtime->memory.vif0Regs;
    // Registers are reset for each case so that nothing left by the previous stream affects this
    // one.
    vif = VifRegisters{};
    // Cycle 0x0101 means one quadword written per unpacked entry with no skipping. Mask 0x40 puts
    // 01 in the two bits of the w field, which makes a masked unpack take w from row[3], here
    // -2.5.
    vif.cycle = 0x0101;
    vif.mask = 0x40;
    vif.row[3] = r3;
    std::vector<uint8_t> stream;
    // Plays the part of the DMA controller for one chain tag: the low 16 bits give the quadword
    // count, the upper word gives the source address, and the tag's second 8 bytes go into the
    // stream ahead of the data because they carry VIF codes. The tag's kind is not looked at, so
    // the calls below fix the order.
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
    // Both sides start from the same 0xEE fill, so a write outside the expected quadwords by
    // either one shows up in the full 4096-byte comparison.
    std::memset(call.vu0Data, 0xEE, 4096);
    Vif0::process(runtime->memory, stream.data(), static_cast<uint32_t>(stream.size()));
    // The result is copied out because the host unpack below writes into the same VU0 memory.
    const std::vector<uint8_t> byVif(call.vu0Data, call.vu0Data + 4096);
    const uint32_t code = vif.code, num = vif.num;

    std::memset(call.vu0Data, 0xEE, 4096);
    // Cleared so that the values VIF0 left behind cannot make the register checks pass;
    // unpackSkinBatch has to leave the same ones itself.
    vif.code = vif.num = 0;
    unpackSkinBatch(&call, c.bases, c.m, g, h, d, r3);
    EXPECT_EQ(std::memcmp(byVif.data(), call.vu0Data, 4096), 0);
    EXPECT_EQ(vif.code, code);
    EXPECT_EQ(vif.num, num);
  }
}

// A program of one instruction pair (then WAITQ), ended at an E bit.
void putProgram(uint8_t* code, uint32_t lowerWord, uint32_t upperWord) {
  // Each pair is stored lower word first. WAITQ holds the program until a divide or root has
  // reached Q, and the pair after the E bit still executes as its delay slot, which is why four
  // pairs are needed.
  const uint32_t words[8] = {lowerWord, upperWord, vuenc::lowerExt(vuenc::lx::WAITQ, 0, 0, 0), vuenc::kUpperNop,
                             vuenc::kLowerNop, vuenc::kUpperNop | vuenc::kEBit, vuenc::kLowerNop, vuenc::kUpperNop};
  std::memcpy(code, words, sizeof words);
}

// Operands biased to the edges: zeros, denormals, the smallest normals, the
// clamp values, infinities and NaNs, then random bits.
uint32_t edgeOperand(std::mt19937& rng) {
  static constexpr uint32_t kEdges[] = {0,          0x80000000, 1,          0x807fffff, 0x00800000, 0x80800001,
                                        0x3f800000, 0xbf800000, 0x7f7fffff, 0xff7fffff, 0x7f800000, 0xffc00000,
                                        0x1e3ce508, 0x60ad78ec, 0x40400000, 0x0d800000, 0x33800000, 0x4f000000};
  // There are 18 listed edges, so a draw from 0 to 31 takes one of them 18 times in 32 and
  // otherwise makes a second draw for plain random bits.
  const uint32_t pick = rng() % 32;
  return pick < std::size(kEdges) ? kEdges[pick] : static_cast<uint32_t>(rng());
}

// The VU has no infinities or NaNs, but the host's fmaf would read a pattern such as 0x7f800000 as
// infinity, so the raw bits are clamped before they become a float.
float opnd(uint32_t bits) { return std::bit_cast<float>(clampVuBits(bits)); }

TEST_F(SkinUnpackTest, FloatStepsAgreeWithTheInterpreter) {
  using namespace vuenc;
  R5900Context& ctx = runtime->mainContext;
  uint8_t* code = runtime->memory.vu0Code;
  std::mt19937 rng(20261228);
  // Runs whatever putProgram last wrote at address 0, so the program must be written before this
  // is called. All four lanes get the same operands, which lets the checks read lane 0 alone.
  auto run = [&](uint32_t a, uint32_t b, uint32_t acc) {
    runtime->memory.vu0MicrocodeWrites.fetch_add(1);  // the decode cache looks again
    for (uint32_t l = 0; l < 4; ++l) {
      ctx.vf[1].u32[l] = a;
      ctx.vf[2].u32[l] = b;
      ctx.vu0_acc.u32[l] = acc;
    }
    // Cleared so that the divide flags read afterwards come from this run and not from an earlier
    // operand set.
    ctx.vu0_status = 0;
    ctx.vu0_vpu_stat = 0;
    PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, &ctx, 0);
  };
  // Carries values through the single void pointer the callback receives: q goes in as the divisor
  // and comes out as the quotient.
  struct Seen {
    uint32_t q;
    uint32_t flags;
  };
  for (int i = 0; i < 3000; ++i) {
    const uint32_t a = edgeOperand(rng), b = edgeOperand(rng), acc = edgeOperand(rng);
    SCOPED_TRACE(::testing::Message() << std::hex << a << " " << b << " " << acc);
    // DIV: Q = 1.0 / b.x.
    putProgram(code, lowerExtLanes(lx::DIV, 0, 3, 2, 0), kUpperNop);
    run(a, b, acc);
    Seen div{b, 0};
    // The VU rounds toward zero while the host rounds to nearest by default, so the host's
    // arithmetic has to happen inside this callback. The lambda captures nothing and reaches its
    // data only through the pointer.
    runInVuFloatMode([](void* p) {
      auto* s = static_cast<Seen*>(p);
      s->q = vuDivide(s->q, s->flags);
    }, &div);
    EXPECT_EQ(std::bit_cast<uint32_t>(ctx.vu0_q), div.q) << "DIV";
    // 0x30 selects the two non-sticky divide flags: 0x10 for an invalid operation such as 0/0,
    // 0x20 for a nonzero value divided by zero.
    EXPECT_EQ(ctx.vu0_status & 0x30, div.flags) << "DIV";
    // RSQRT: Q = a.x / sqrt(b.x).
    putProgram(code, lowerExtLanes(lx::RSQRT, 1, 0, 2, 0), kUpperNop);
    run(a, b, acc);
    uint32_t pair[2] = {a, b};
    uint32_t rootFlags = 0;
    // The root needs two operands and a flag word, so their addresses are bundled to fit the one
    // pointer argument.
    struct Root {
      uint32_t* pair;
      uint32_t* flags;
    } root{pair, &rootFlags};
    runInVuFloatMode([](void* p) {
      auto* r = static_cast<Root*>(p);
      r->pair[0] = vuReciprocalRoot(r->pair[0], r->pair[1], *r->flags);
    }, &root);
    EXPECT_EQ(std::bit_cast<uint32_t>(ctx.vu0_q), pair[0]) << "RSQRT";
    EXPECT_EQ(ctx.vu0_status & 0x30, rootFlags) << "RSQRT";
    // MADD: vf3 = ACC + a x b, one fused rounding.
    putProgram(code, kLowerNop, upper(up::MADD, XYZW, 3, 1, 2));
    run(a, b, acc);
    uint32_t fused[3] = {a, b, acc};
    runInVuFloatMode([](void* p) {
      auto* f = static_cast<uint32_t*>(p);
      // fmaf rounds once, after the addition. Separate multiply and add steps would round twice
      // and could differ in the last bit.
      f[0] = std::bit_cast<uint32_t>(std::fmaf(opnd(f[0]), opnd(f[1]), opnd(f[2])));
    }, fused);
    EXPECT_EQ(ctx.vf[3].u32[0], fused[0]) << "MADD";
    // FTOI4 and FTOI0 of a, MAX and MINI of a and b.
    putProgram(code, kLowerNop, upperExt(ux::FTOI0 + 1, XYZW, 1, 4));
    run(a, b, acc);
    EXPECT_EQ(ctx.vf[4].u32[0], vuFloatToInt4(a)) << "FTOI4";
    putProgram(code, kLowerNop, upperExt(ux::FTOI0, XYZW, 1, 4));
    run(a, b, acc);
    EXPECT_EQ(ctx.vf[4].u32[0], vuFloatToInt0(a)) << "FTOI0";
    putProgram(code, kLowerNop, upper(up::MAX, XYZW, 3, 1, 2));
    run(a, b, acc);
    EXPECT_EQ(ctx.vf[3].u32[0], vuMax(a, b)) << "MAX";
    putProgram(code, kLowerNop, upper(up::MINI, XYZW, 3, 1, 2));
    run(a, b, acc);
    EXPECT_EQ(ctx.vf[3].u32[0], vuMin(a, b)) << "MINI";
    // One bad operand set is enough to diagnose; without the break a systematic error would be
    // reported thousands of times.
    if (HasFailure()) break;
  }
}

// What differs between a host form's run and the interpreter's (vf, vi,
// ACC, Q, MAC, status under `statusMask`, both clip copies, R and all of
// VU0 data memory), as "name host/interpreter" items.
std::string vu0Differences(const R5900Context& host, const uint8_t* hostData, const R5900Context& vu,
                           const uint8_t* data, uint32_t statusMask) {
  // Stays empty when everything matches, so callers compare it with an empty string and a failure
  // prints each differing item.
  std::string diff;
  char line[96];
  for (uint32_t i = 0; i < 32; ++i)
    for (uint32_t l = 0; l < 4; ++l)
      if (host.vf[i].u32[l] != vu.vf[i].u32[l]) {
        std::snprintf(line, sizeof line, " vf%u.%u %08x/%08x", i, l, host.vf[i].u32[l], vu.vf[i].u32[l]);
        diff += line;
      }
  for (uint32_t i = 0; i < 16; ++i)
    if (host.vi[i] != vu.vi[i]) {
      std::snprintf(line, sizeof line, " vi%u %04x/%04x", i, host.vi[i], vu.vi[i]);
      diff += line;
    }
  for (uint32_t l = 0; l < 4; ++l)
    if (host.vu0_acc.u32[l] != vu.vu0_acc.u32[l]) {
      std::snprintf(line, sizeof line, " acc.%u %08x/%08x", l, host.vu0_acc.u32[l], vu.vu0_acc.u32[l]);
      diff += line;
    }
  auto word = [&](const char* name, uint32_t a, uint32_t b) {
    if (a == b) return;
    std::snprintf(line, sizeof line, " %s %08x/%08x", name, a, b);
    diff += line;
  };
  word("q", std::bit_cast<uint32_t>(host.vu0_q), std::bit_cast<uint32_t>(vu.vu0_q));
  word("mac", host.vu0_mac_flags, vu.vu0_mac_flags);
  // The mask is applied to both sides, so a caller can leave out status bits it does not want
  // compared.
  word("status", host.vu0_status & statusMask, vu.vu0_status & statusMask);
  word("clip", host.vu0_clip_flags, vu.vu0_clip_flags);
  word("clip2", host.vu0_clip_flags2, vu.vu0_clip_flags2);
  word("r", host.vu0_r.u32[2], vu.vu0_r.u32[2]);
  // 256 quadwords of four words cover the whole 4096 bytes. A difference in lane 3 of quadword 12
  // is printed as D12.3.
  for (uint32_t q = 0; q < 256; ++q)
    for (uint32_t l = 0; l < 4; ++l) {
      uint32_t a, b;
      std::memcpy(&a, hostData + 16 * q + 4 * l, 4);
      std::memcpy(&b, data + 16 * q + 4 * l, 4);
      if (a != b) {
        std::snprintf(line, sizeof line, " D%u.%u %08x/%08x", q, l, a, b);
        diff += line;
      }
    }
  return diff;
}

// The map program's host forms against our own microprogram of its steps
// on the interpreter, over random batches: edge exponents, zero divisors
// and normals, skipped bones. Every register and all of VU0 data memory.
TEST_F(SkinUnpackTest, MapProgramIsWhatTheInterpreterComputes) {
  std::mt19937 rng(85);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  // Mostly ordinary values within 2 of zero, with one draw in 16 each for +0, -0 and magnitudes up
  // to 1e-20. Two values of that size multiply to 1e-40 or less, below the smallest normal float,
  // which exercises underflow.
  auto small = [&]() {
    const uint32_t pick = rng() % 16;
    if (pick == 0) return 0.0f;
    if (pick == 1) return uniform(-1, 1) * 1e-20f;
    if (pick == 2) return -0.0f;
    return uniform(-2, 2);
  };
  const std::vector<uint64_t> program = skinMapProgram();
  ASSERT_EQ(program.size(), kSkinMapProgramPairs);
  // The comparison means something only if starting a microprogram really enters the interpreter,
  // so this is checked before any run.
  ASSERT_EQ(ps2_runtime::vu0MicroprogramStart.load(), &vuInterpretStart);
  R5900Context& ctx = runtime->mainContext;
  uint8_t* data = runtime->memory.vu0Data;
  int overflows = 0;  // runs that raised the sticky OS bit
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const bool full = trial % 2 == 0;
    const uint32_t n = 1 + rng() % 40;
    auto put = [&](uint32_t q, uint32_t l, uint32_t v) { std::memcpy(data + 16 * q + 4 * l, &v, 4); };
    auto putF = [&](uint32_t q, uint32_t l, float v) { put(q, l, std::bit_cast<uint32_t>(v)); };
    for (uint32_t q = 0; q < 14; ++q)
      for (uint32_t l = 0; l < 4; ++l) putF(q, l, small());
    // Zeroing the w lane of all four matrix quadwords makes every projected w zero, whatever the
    // vertex, and so forces a division by zero.
    if (trial % 5 == 1)
      for (uint32_t q = 0; q < 4; ++q) put(q, 3, 0);  // projected w 0
    for (uint32_t l = 0; l < 3; ++l) putF(12, l, uniform(50, 400));
    putF(12, 3, 255.0f);
    putF(13, 0, uniform(-100, 100));
    putF(13, 1, uniform(-50, 300));
    putF(255, 0, 1.0f);
    // A zero scale now and then takes the path where the normal no longer affects the map
    // coordinates.
    putF(255, 1, trial % 7 == 3 ? 0.0f : uniform(-1, 1));
    putF(255, 2, 0.5f);
    const uint32_t r3 = std::bit_cast<uint32_t>(trial % 3 == 0 ? 1.0f : uniform(-2, 2));
    // A batch's 40 entries of each input (the arrays are 40 quadwords
    // apart: more would put normals over the first weights).
    for (uint32_t i = 0; i < 40; ++i) {
      for (uint32_t l = 0; l < 3; ++l) {
        // Each lane draws its own range. One in four is limited to -1, 0 or 1, which makes zeros
        // and cancelling sums frequent; the others run from -2000 to 2000.
        const int32_t range = (rng() % 4 == 0) ? 1 : 2000;
        put(14 + i, l, static_cast<uint32_t>(static_cast<int32_t>(rng() % (2 * range + 1)) - range));
        put(54 + i, l, (trial % 11 == 4) ? 0 : static_cast<uint32_t>(static_cast<int32_t>(rng() % 201) - 100));
      }
      put(14 + i, 3, r3);
      put(54 + i, 3, r3);
      // About a third of the weights are zero, so most batches mix skipped and blended bones.
      for (uint32_t l = 0; l < 4; ++l) put(94 + i, l, rng() % 3 == 0 ? 0 : rng() % 256);
    }
    // Index 0 is left out here and for the integer registers because vf0 and vi0 are hardwired
    // constants on the VU.
    for (uint32_t i = 1; i < 32; ++i)
      for (uint32_t l = 0; l < 4; ++l) ctx.vf[i].f[l] = small();
    for (uint32_t l = 0; l < 4; ++l) ctx.vu0_acc.f[l] = small();
    for (uint32_t i = 1; i < 16; ++i) ctx.vi[i] = static_cast<uint16_t>(rng());
    // The interpreted program takes its vertex count from vi1, while the host form also gets n as
    // an argument; the two must agree.
    ctx.vi[1] = static_cast<uint16_t>(n);
    ctx.vi[8] = static_cast<uint16_t>(rng() % 2);
    // 0x0C0 sets the sticky zero and sign bits, and 0x1C0 adds sticky underflow. Arithmetic does
    // not clear sticky bits, so a short run begins with underflow already recorded, while a full
    // run has to raise it itself.
    ctx.vu0_status = full ? 0x0C0 : 0x1C0;
    ctx.vu0_vpu_stat = 0;
    ctx.vu0_mac_flags = 0;
    ctx.vu0_r.u32[0] = static_cast<uint32_t>(rng());

    // Copied after the last input is written and before either run. The host form works on the
    // copies and the interpreter changes the originals, so neither sees the other's output.
    R5900Context host = ctx;
    std::vector<uint8_t> hostData(data, data + 4096);
    if (full) {
      skinPositionColourMapFull(&host, hostData.data(), n);
    } else {
      skinPositionColourMapShort(&host, hostData.data(), n);
    }
    std::memcpy(runtime->memory.vu0Code, program.data(), 8 * program.size());
    // Must follow the copy into VU0 code memory; otherwise the interpreter could go on using
    // instructions it decoded earlier.
    runtime->memory.vu0MicrocodeWrites.fetch_add(1);
    PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, &ctx, 0);

    std::string diff = vu0Differences(host, hostData.data(), ctx, data, 0xFFFFFFFFu);
    // The difference list does not cover the program counters, so they are compared here.
    if (host.vu0_pc != ctx.vu0_pc || host.vu0_tpc != ctx.vu0_tpc) diff += " pc";
    EXPECT_EQ(diff, "") << "n " << n << (full ? " full" : " short") << " (host/interpreter)";
    if ((ctx.vu0_status & 0x200) != 0) ++overflows;
    if (HasFailure()) break;
  }
  // Guards against the random data becoming too tame: if no trial set sticky overflow, the
  // agreement above would say nothing about overflow handling.
  EXPECT_GT(overflows, 0) << "no run reached the overflow tests";
}

// The colour program's host forms against our own microprogram of its
// steps on the interpreter, over random batches of 1 to 48: edge
// exponents, zero and denormal divisors, skipped bones, the squared light
// on and off. Every register, all of VU0 data memory and the stop pc.
TEST_F(SkinUnpackTest, ColourProgramIsWhatTheInterpreterComputes) {
  std::mt19937 rng(160);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  auto small = [&]() {
    const uint32_t pick = rng() % 16;
    if (pick == 0) return 0.0f;
    if (pick == 1) return uniform(-1, 1) * 1e-20f;
    if (pick == 2) return -0.0f;
    // The mask keeps the sign and the mantissa without its lowest bit. Adding 1 then fills that
    // bit without a carry, so the exponent stays zero and the value is never zero itself.
    if (pick == 3) return std::bit_cast<float>(static_cast<uint32_t>(1 + (rng() & 0x807ffffe)));  // denormal
    return uniform(-2, 2);
  };
  const std::vector<uint64_t> program = skinColourProgram();
  // 92 pairs of 8 bytes make 736 bytes of microcode.
  ASSERT_EQ(program.size(), 92u);
  // The runs below go through the vector unit's interpreter.
  ASSERT_EQ(ps2_runtime::vu0MicroprogramStart.load(), &vuInterpretStart);
  R5900Context& ctx = runtime->mainContext;
  uint8_t* data = runtime->memory.vu0Data;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const bool full = trial % 2 == 0;
    // The first four trials pin the extremes: 48 vertices in the full and the short form, then a
    // single vertex in each. Later trials draw from 1 to 48.
    const uint32_t n = trial < 4 ? (trial < 2 ? 48u : 1u) : 1 + rng() % 48;
    auto put = [&](uint32_t q, uint32_t l, uint32_t v) { std::memcpy(data + 16 * q + 4 * l, &v, 4); };
    auto putF = [&](uint32_t q, uint32_t l, float v) { put(q, l, std::bit_cast<uint32_t>(v)); };
    for (uint32_t q = 0; q < 14; ++q)
      for (uint32_t l = 0; l < 4; ++l) putF(q, l, small());
    // Trials ending in 1 use +0 and trials ending in 6 use -0, so the short form meets the
    // positive zero and the full form the negative one.
    if (trial % 5 == 1)
      for (uint32_t q = 0; q < 4; ++q) put(q, 3, trial % 10 == 1 ? 0 : 0x80000000u);  // projected w of +-0
    // Only the fourth matrix quadword contributes to w here, and it holds a denormal, which the VU
    // treats as zero.
    if (trial % 5 == 3)
      for (uint32_t q = 0; q < 4; ++q) put(q, 3, q == 3 ? 0x00000010u : 0);  // a denormal w
    for (uint32_t l = 0; l < 3; ++l) putF(12, l, uniform(50, 400));
    putF(12, 3, 255.0f);
    putF(13, 0, uniform(-100, 100));
    putF(13, 1, uniform(-50, 300));
    const uint32_t r3 = std::bit_cast<uint32_t>(trial % 3 == 0 ? 1.0f : uniform(-2, 2));
    // All 48 entries are filled even when n is smaller. The arrays sit at 14, 62 and 110, exactly
    // 48 quadwords apart, so they end at 158 without overlapping.
    for (uint32_t i = 0; i < 48; ++i) {
      for (uint32_t l = 0; l < 3; ++l) {
        const int32_t range = (rng() % 4 == 0) ? 1 : 2000;
        put(14 + i, l, static_cast<uint32_t>(static_cast<int32_t>(rng() % (2 * range + 1)) - range));
        put(62 + i, l, (trial % 11 == 4) ? 0 : static_cast<uint32_t>(static_cast<int32_t>(rng() % 201) - 100));
      }
      put(14 + i, 3, r3);
      put(62 + i, 3, r3);
      for (uint32_t l = 0; l < 4; ++l) put(110 + i, l, rng() % 3 == 0 ? 0 : rng() % 256);
    }
    for (uint32_t i = 1; i < 32; ++i)
      for (uint32_t l = 0; l < 4; ++l) ctx.vf[i].f[l] = small();
    for (uint32_t l = 0; l < 4; ++l) ctx.vu0_acc.f[l] = small();
    for (uint32_t i = 1; i < 16; ++i) ctx.vi[i] = static_cast<uint16_t>(rng());
    ctx.vi[1] = static_cast<uint16_t>(n);
    ctx.vi[8] = static_cast<uint16_t>(rng() % 2);
    ctx.vu0_status = full ? 0x0C0 : 0x1C0;
    ctx.vu0_vpu_stat = 0;
    ctx.vu0_mac_flags = 0;
    ctx.vu0_r.u32[0] = static_cast<uint32_t>(rng());

    R5900Context host = ctx;
    std::vector<uint8_t> hostData(data, data + 4096);
    if (full) {
      skinPositionColourFull(&host, hostData.data(), n);
    } else {
      skinPositionColourShort(&host, hostData.data(), n);
    }
    std::memcpy(runtime->memory.vu0Code, program.data(), 8 * program.size());
    runtime->memory.vu0MicrocodeWrites.fetch_add(1);
    PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, &ctx, 0);

    // A full mask means sticky flags are compared too, so the host form has to record every
    // exception the interpreter meets along the way.
    std::string diff = vu0Differences(host, hostData.data(), ctx, data, 0xFFFFFFFFu);
    if (host.vu0_pc != ctx.vu0_pc || host.vu0_tpc != ctx.vu0_tpc) diff += " pc";
    EXPECT_EQ(diff, "") << "n " << n << (full ? " full" : " short") << " (host/interpreter)";
    if (HasFailure()) break;
  }
}

// The cases of the two programs a random batch meets only by chance, each
// on a batch shaped for it, in both forms: what the case is about looked
// at by name on the host form's run, and every register and all of VU0
// data memory against our own microprogram on the interpreter.
struct ProgramCase {
  const char* name;
  bool map;  // the map program, else the colour program
  // Must not exceed the entries the test fills, 40 for the map program and 48 for the colour
  // program.
  uint32_t n;
  // Shapes the batch and the registers after the random fill (quadwords
  // of the inputs: positions, normals, weights).
  void (*shape)(uint8_t* data, R5900Context& ctx, uint32_t n, const SkinBases& bases);
  // The case's own expectation on the host run (`before` as the run found
  // the registers, `data` the VU0 data memory it left).
  void (*expect)(const R5900Context& before, const R5900Context& after, const uint8_t* data, uint32_t n);
};

uint32_t lane(const uint8_t* data, uint32_t q, uint32_t l) {
  uint32_t v;
  std::memcpy(&v, data + 16 * q + 4 * l, 4);
  return v;
}
void setLane(uint8_t* data, uint32_t q, uint32_t l, uint32_t v) { std::memcpy(data + 16 * q + 4 * l, &v, 4); }

// Every vertex's weight of bone k set to 0.
template <uint32_t K>
void zeroWeight(uint8_t* data, R5900Context&, uint32_t n, const SkinBases& bases) {
  // Only the first n entries are changed. The weights beyond them stay nonzero, so code that read
  // past the batch would find a bone to blend.
  for (uint32_t i = 0; i < n; ++i) setLane(data, bases.wt + i, K, 0);
}
void zeroNormals(uint8_t* data, R5900Context&, uint32_t n, const SkinBases& bases) {
  // Lane w keeps its fill value; only the three components that make up the normal's length are
  // cleared.
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t l = 0; l < 3; ++l) setLane(data, bases.nrm + i, l, 0);
}
void expectMapAtTheCentre(const uint8_t* data, uint32_t n) {
  // Each vertex has three output quadwords from 134 on, so vertex 2 is read at 140. The first of
  // them holds S, T and 1.0, and the centre is 0.5 in both directions (0x3F000000).
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(lane(data, 134 + 3 * i, 0), 0x3F000000u) << "S of vertex " << i;
    EXPECT_EQ(lane(data, 134 + 3 * i, 1), 0x3F000000u) << "T of vertex " << i;
    EXPECT_EQ(lane(data, 134 + 3 * i, 2), 0x3F800000u) << "1.0 of vertex " << i;
  }
}

// Every vertex at (1, -1, 0), and bone 0's first two columns such that
// the multiply-add c1 x p.y + c0 x p.x of lane x falls below the normal
// range (2e-38 - 1.5e-38) with neither product doing so: US in the full
// form from the sum alone.
void sumBelowTheNormalRange(uint8_t* data, R5900Context& ctx, uint32_t n, const SkinBases& bases) {
  for (uint32_t i = 0; i < n; ++i) {
    setLane(data, bases.pos + i, 0, 1);
    setLane(data, bases.pos + i, 1, static_cast<uint32_t>(-1));
    setLane(data, bases.pos + i, 2, 0);
  }
  // With p.x = 1 and p.y = -1 the sum is 2e-38 - 1.5e-38 = 5e-39, under the smallest normal float
  // of about 1.18e-38, though both terms are above it.
  ctx.vf[13].f[0] = 2e-38f;
  ctx.vf[14].f[0] = 1.5e-38f;
}
void expectUnderflow(const R5900Context&, const R5900Context& after, const uint8_t*, uint32_t) {
  // 0x100 is the sticky underflow bit. The full form starts from 0x0C0 and has to raise it; the
  // short form starts with it set and must keep it.
  EXPECT_NE(after.vu0_status & 0x100, 0u);
}

// Rows without an expectation rely on the comparison with the interpreter alone. The others also
// name the result that proves the intended branch was taken, since both sides agreeing would not
// show that.
const ProgramCase kProgramCases[] = {
    {"colour: w0 of 0 skips bone 0, its blend starting from 0 x (0, 0, 0, 1)", false, 9, &zeroWeight<0>, nullptr},
    {"colour: w1 of 0 leaves vf10 the integer weights", false, 13, &zeroWeight<1>,
     [](const R5900Context&, const R5900Context& after, const uint8_t* data, uint32_t n) {
       // The register still holds the last vertex's weights as raw integers: with n = 13 that is
       // quadword 122.
       for (uint32_t l = 0; l < 4; ++l) EXPECT_EQ(after.vf[10].u32[l], lane(data, 110 + n - 1, l)) << l;
       EXPECT_EQ(after.vi[13], 0u);
     }},
    {"colour: no w3 weight in the batch leaves vf12 unwritten", false, 48, &zeroWeight<3>,
     [](const R5900Context& before, const R5900Context& after, const uint8_t*, uint32_t) {
       // The registers were filled with random values before the run, so 16 unchanged bytes mean
       // that vf12 was not written.
       EXPECT_EQ(std::memcmp(&before.vf[12], &after.vf[12], 16), 0);
     }},
    {"colour: one w3 weight in the batch writes vf12", false, 5,
     [](uint8_t* data, R5900Context& ctx, uint32_t n, const SkinBases& bases) {
       zeroWeight<3>(data, ctx, n, bases);
       // One nonzero weight, on the second of five vertices, is enough to make the blend for that
       // bone run.
       setLane(data, bases.wt + 1, 3, 7);
     },
     [](const R5900Context& before, const R5900Context& after, const uint8_t*, uint32_t) {
       EXPECT_NE(std::memcmp(&before.vf[12], &after.vf[12], 16), 0);
     }},
    {"map: w0 and w2 of 0 skip their bones", true, 17,
     [](uint8_t* data, R5900Context& ctx, uint32_t n, const SkinBases& bases) {
       zeroWeight<0>(data, ctx, n, bases);
       zeroWeight<2>(data, ctx, n, bases);
     },
     nullptr},
    {"map: w1 of 0 leaves vf10 the integer weights with z = D[255].z", true, 11, &zeroWeight<1>,
     [](const R5900Context&, const R5900Context& after, const uint8_t* data, uint32_t n) {
       // Lane z is left out because it is replaced by the 0.5 stored in D[255].z, which the next
       // check looks for as 0x3F000000.
       for (uint32_t l : {0u, 1u, 3u}) EXPECT_EQ(after.vf[10].u32[l], lane(data, 94 + n - 1, l)) << l;
       EXPECT_EQ(after.vf[10].u32[2], 0x3F000000u);
     }},
    {"map: no w3 weight in the batch leaves vf12 unwritten", true, 40, &zeroWeight<3>,
     [](const R5900Context& before, const R5900Context& after, const uint8_t*, uint32_t) {
       EXPECT_EQ(std::memcmp(&before.vf[12], &after.vf[12], 16), 0);
     }},
    {"map: a map scale of 0 puts every vertex at the map's centre", true, 23,
     [](uint8_t* data, R5900Context&, uint32_t, const SkinBases&) { setLane(data, 255, 1, 0); },
     [](const R5900Context&, const R5900Context& after, const uint8_t* data, uint32_t n) {
       expectMapAtTheCentre(data, n);
       // 0xC00 covers the sticky invalid and divide-by-zero bits. Both forms start with them
       // clear, so a set bit would come from this run.
       EXPECT_EQ(after.vu0_status & 0xC00, 0u) << "no divide flag from the root";
     }},
    {"map: a zero normal gives the centre and DS", true, 6, &zeroNormals,
     [](const R5900Context&, const R5900Context& after, const uint8_t* data, uint32_t n) {
       expectMapAtTheCentre(data, n);
       // A nonzero scale over a root of zero is a plain division by zero, so only 0x800 is
       // expected.
       EXPECT_EQ(after.vu0_status & 0xC00, 0x800u);
     }},
    {"map: a zero normal with a scale of 0 gives the centre and IS", true, 6,
     [](uint8_t* data, R5900Context& ctx, uint32_t n, const SkinBases& bases) {
       zeroNormals(data, ctx, n, bases);
       // A negative zero also counts as zero for the VU, so the root becomes 0/0 and raises the
       // invalid bit instead of divide-by-zero.
       setLane(data, 255, 1, 0x80000000u);
     },
     [](const R5900Context&, const R5900Context& after, const uint8_t* data, uint32_t n) {
       expectMapAtTheCentre(data, n);
       EXPECT_EQ(after.vu0_status & 0xC00, 0x400u);
     }},
    {"colour: a multiply-add's sum below the normal range sets US", false, 4, &sumBelowTheNormalRange,
     &expectUnderflow},
    {"map: a multiply-add's sum below the normal range sets US", true, 4, &sumBelowTheNormalRange,
     &expectUnderflow},
};

TEST_F(SkinUnpackTest, ProgramCasesAreWhatTheInterpreterComputes) {
  ASSERT_EQ(ps2_runtime::vu0MicroprogramStart.load(), &vuInterpretStart);
  const std::vector<uint64_t> mapProgram = skinMapProgram(), colourProgram = skinColourProgram();
  R5900Context& ctx = runtime->mainContext;
  uint8_t* data = runtime->memory.vu0Data;
  std::mt19937 rng(10161);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  for (const ProgramCase& c : kProgramCases)
    for (const bool full : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (full ? ", full form" : ", short form"));
      // The arrays are 40 quadwords apart for the map program and 48 for the colour program,
      // matching the largest batch each one takes.
      const SkinBases bases = c.map ? SkinBases{14, 54, 94, 134} : SkinBases{14, 62, 110, 158};
      const uint32_t batch = c.map ? 40 : 48;
      for (uint32_t q = 0; q < 14; ++q)
        for (uint32_t l = 0; l < 4; ++l) setLane(data, q, l, std::bit_cast<uint32_t>(uniform(-2, 2)));
      for (uint32_t l = 0; l < 3; ++l) setLane(data, 12, l, std::bit_cast<uint32_t>(uniform(50, 400)));
      setLane(data, 12, 3, std::bit_cast<uint32_t>(255.0f));
      setLane(data, 255, 0, std::bit_cast<uint32_t>(1.0f));
      // Kept away from zero so that a zero scale occurs only in the cases that ask for it.
      setLane(data, 255, 1, std::bit_cast<uint32_t>(uniform(0.5f, 2)));
      setLane(data, 255, 2, std::bit_cast<uint32_t>(0.5f));
      const uint32_t r3 = std::bit_cast<uint32_t>(1.0f);
      for (uint32_t i = 0; i < batch; ++i) {
        for (uint32_t l = 0; l < 3; ++l) {
          setLane(data, bases.pos + i, l, static_cast<uint32_t>(static_cast<int32_t>(rng() % 4001) - 2000));
          setLane(data, bases.nrm + i, l, static_cast<uint32_t>(static_cast<int32_t>(rng() % 201) - 100));
        }
        setLane(data, bases.pos + i, 3, r3);
        setLane(data, bases.nrm + i, 3, r3);
        // Weights run from 1 to 255, so no bone is skipped unless the case's shape function clears
        // its weight.
        for (uint32_t l = 0; l < 4; ++l) setLane(data, bases.wt + i, l, 1 + rng() % 255);
      }
      for (uint32_t i = 1; i < 32; ++i)
        for (uint32_t l = 0; l < 4; ++l) ctx.vf[i].f[l] = uniform(-2, 2);
      for (uint32_t l = 0; l < 4; ++l) ctx.vu0_acc.f[l] = uniform(-2, 2);
      for (uint32_t i = 1; i < 16; ++i) ctx.vi[i] = static_cast<uint16_t>(rng());
      ctx.vi[1] = static_cast<uint16_t>(c.n);
      ctx.vi[8] = static_cast<uint16_t>(rng() % 2);
      ctx.vu0_status = full ? 0x0C0 : 0x1C0;
      ctx.vu0_vpu_stat = 0;
      ctx.vu0_mac_flags = 0;
      // Runs after the random fill, which would otherwise overwrite the values the case depends
      // on. It is called without a null check, so each case must supply one.
      c.shape(data, ctx, c.n, bases);

      // A third copy is needed because the host form changes `host` and the interpreter later
      // changes `ctx`, while some expectations compare with the registers as they were.
      const R5900Context before = ctx;
      R5900Context host = ctx;
      std::vector<uint8_t> hostData(data, data + 4096);
      if (c.map) {
        (full ? &skinPositionColourMapFull : &skinPositionColourMapShort)(&host, hostData.data(), c.n);
      } else {
        (full ? &skinPositionColourFull : &skinPositionColourShort)(&host, hostData.data(), c.n);
      }
      // Looked at before the interpreter runs, on the host's own registers and data, so a failure
      // here points to the host form.
      if (c.expect != nullptr) c.expect(before, host, hostData.data(), c.n);
      const std::vector<uint64_t>& program = c.map ? mapProgram : colourProgram;
      std::memcpy(runtime->memory.vu0Code, program.data(), 8 * program.size());
      runtime->memory.vu0MicrocodeWrites.fetch_add(1);
      PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, &ctx, 0);
      EXPECT_EQ(vu0Differences(host, hostData.data(), ctx, data, 0xFFFFFFFFu), "") << "(host/interpreter)";
    }
}

TEST_F(SkinUnpackTest, RunStateIsWhatTheInterpreterLeavesAtAnEBit) {
  // A program of our own that only ends: its pair with the E bit and the
  // delay-slot pair, placed so that the run stops at 0x308.
  const uint32_t stopPc = 0x308;
  for (uint32_t at = 0; at < stopPc; at += 8) {
    // The E bit goes on the pair at 0x2F8, the delay slot is at 0x300, and the run therefore stops
    // at 0x308.
    const uint32_t upper = vuenc::kUpperNop | (at == stopPc - 16 ? vuenc::kEBit : 0);
    std::memcpy(runtime->memory.vu0Code + at, &vuenc::kLowerNop, 4);
    std::memcpy(runtime->memory.vu0Code + at + 4, &upper, 4);
  }
  R5900Context& ctx = runtime->mainContext;
  // Each lane and register gets a different value, vf0 and vi0 included, so a swapped, cleared or
  // wrongly kept register shows in the comparison.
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
  // Taken before the run, so leaveVu0AfterRun has to produce the end state from the same start
  // without executing anything.
  R5900Context mine = ctx;

  PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, &ctx, 0);
  leaveVu0AfterRun(&mine, stopPc);
  // The whole context is compared, so a change to any field outside the VU0 state would fail as
  // well.
  EXPECT_EQ(std::memcmp(&mine, &ctx, sizeof ctx), 0);
  EXPECT_EQ(ctx.vu0_pc, stopPc);
  // The low 23 bits of 0x4B123456 are kept under the exponent of 1.0: 0x123456 | 0x3F800000 =
  // 0x3F923456. Checking the number itself catches an error that both sides share.
  EXPECT_EQ(ctx.vu0_r.u32[3], 0x3F923456u);
}

}  // namespace
}  // namespace zant::test
