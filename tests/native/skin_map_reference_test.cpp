// Skin: position, colour, map (guest 0x1aea74) against its translated
// reference, whose chains go through the DMA controller and VIF0 and whose
// VCALLMS runs our own map microprogram on the VU0 interpreter: random
// parts of one and more groups around the batch size, both forms, the
// squared light, a map scale of 0 and zero normals; the worked example of
// a leave after the first batch of a hundred; the finish; a leave at each
// charge, the reference finishing the call; and check mode.

#include <bit>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "guest/skin_map_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/skin_position_colour_map.h"
#include "tests/native/skin_map_reference_rig.h"

namespace zant::test {
namespace {

using namespace native;

constexpr uint32_t kPacket = 0x419b00;
constexpr uint32_t kPart = 0x100400, kRecord = 0x100500, kScale = 0x100600, kStream = 0x200000;
constexpr uint32_t kMatrices = 0x300000, kResults = 0x400004, kSp = 0x180000;
constexpr int8_t kIndices[] = {0, 1, -3, 5, 127, -128, 2};

// One call's part: its groups' vertex counts and what the numbers are made of.
struct Part {
  std::vector<uint32_t> counts;
  uint32_t seed = 1;
  uint32_t status = 0xC0;        // US clear: the full form
  bool squaredLight = false;
  bool zeroScale = false;        // a map scale of 0
  bool zeroNormals = false;      // every normal (0, 0, 0)
};

class SkinMapReferenceTest : public SkinMapReferenceRig {
 public:
  void installFunctionTable() override { zt_skin_map_reference::installFunctionTable(); }
  void SetUp() override {
    SkinMapReferenceRig::SetUp();
    packet = skinMapPacket();
    setKnownSkinPositionColourMapPacket(packet.data());
  }
  void TearDown() override {
    setKnownSkinPositionColourMapPacket(nullptr);
    SkinMapReferenceRig::TearDown();
  }

  void put32(uint32_t a, uint32_t v) { std::memcpy(rdram + a, &v, 4); }
  uint32_t gpr(int i) const { return static_cast<uint32_t>(ctx->r[i].u64[0]); }

  // The part in guest memory, VU0's constants, VIF0 and a context of
  // random registers (upper halves too).
  void setUp(const Part& p) {
    std::mt19937 rng(p.seed);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto small = [&]() {
      const uint32_t pick = rng() % 16;
      if (pick == 0) return 0.0f;
      if (pick == 1) return -0.0f;
      return uniform(-2, 2);
    };
    std::memcpy(rdram + kPacket, packet.data(), packet.size());
    VifRegisters& vif = runtime->memory.vif0Regs;
    vif = VifRegisters{};
    vif.cycle = 0x0101;
    vif.mask = 0x40;
    vif.row[3] = std::bit_cast<uint32_t>(rng() % 2 == 0 ? 1.0f : uniform(-2, 2));
    for (int i = 1; i < 32; ++i) {
      ctx->r[i].u64[0] = (uint64_t{rng()} << 32) | rng();
      ctx->r[i].u64[1] = (uint64_t{rng()} << 32) | rng();
    }
    ctx->r[29].u64[0] = kSp;
    ctx->r[4].u64[0] = kPart;
    ctx->r[5].u64[0] = kResults;
    ctx->r[6].u64[0] = kMatrices;
    ctx->r[28].u64[0] = kScale + 26148;
    ctx->r[31].u64[0] = kTestReturn;
    for (int i = 0; i < 3; ++i) ctx->f[i] = uniform(-9, 9);
    put32(kScale, std::bit_cast<uint32_t>(p.zeroScale ? 0.0f : uniform(-1, 1)));
    put32(kPart + 4, kRecord);
    put32(kPart + 36, kStream);
    put32(kRecord + 8, p.squaredLight ? 0x40 : 0x3F);
    put32(kStream, static_cast<uint32_t>(p.counts.size()));
    // The stream with its padding and a tail of other bytes: a short batch
    // unpacks up to seven entries more.
    for (uint32_t i = 4; i < 0x30000; ++i) rdram[kStream + i] = static_cast<uint8_t>(rng());
    uint32_t h = kStream + 16;
    for (uint32_t count : p.counts) {
      const uint32_t g = h + 16, n = (g + 6 * count + 15) & ~15u, w = (n + 6 * count + 15) & ~15u;
      put32(h, count);
      for (uint32_t k = 0; k < 4; ++k) rdram[h + 4 + k] = static_cast<uint8_t>(kIndices[rng() % std::size(kIndices)]);
      for (uint32_t i = 0; i < 3 * count; ++i) {
        const int32_t range = rng() % 4 == 0 ? 1 : 2000;
        const int16_t v = static_cast<int16_t>(static_cast<int32_t>(rng() % (2 * range + 1)) - range);
        const int16_t nv = p.zeroNormals ? 0 : static_cast<int16_t>(static_cast<int32_t>(rng() % 201) - 100);
        std::memcpy(rdram + g + 2 * i, &v, 2);
        std::memcpy(rdram + n + 2 * i, &nv, 2);
      }
      for (uint32_t i = 0; i < 4 * count; ++i) rdram[w + i] = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
      h = (w + 4 * count + 15) & ~15u;
    }
    for (int32_t index : kIndices)
      for (uint32_t j = 0; j < 16; ++j)
        put32(kMatrices + static_cast<uint32_t>(64 * index) + 4 * j, std::bit_cast<uint32_t>(small()));
    uint8_t* data = runtime->memory.vu0Data;
    auto putF = [&](uint32_t q, uint32_t l, float v) { std::memcpy(data + 16 * q + 4 * l, &v, 4); };
    for (uint32_t q = 0; q < 14; ++q)
      for (uint32_t l = 0; l < 4; ++l) putF(q, l, small());
    for (uint32_t l = 0; l < 3; ++l) putF(12, l, uniform(50, 400));
    putF(12, 3, 255.0f);
    putF(13, 0, uniform(-100, 100));
    putF(13, 1, uniform(-50, 300));
    putF(255, 3, uniform(-5, 5));
    for (uint32_t i = 1; i < 32; ++i)
      for (uint32_t l = 0; l < 4; ++l) ctx->vf[i].f[l] = small();
    for (uint32_t l = 0; l < 4; ++l) ctx->vu0_acc.f[l] = small();
    for (uint32_t i = 1; i < 16; ++i) ctx->vi[i] = static_cast<uint16_t>(rng());
    ctx->vu0_status = p.status;
    ctx->vu0_mac_flags = rng() & 0xFFFF;
    ctx->vu0_clip_flags = rng() & 0xFFFFFF;
    ctx->vu0_r.u32[0] = rng();
    ctx->vu0_vpu_stat = rng() & 0xFF00;
    ctx->vu0_q = uniform(-3, 3);
    ctx->pc = kRoutine;
  }

  std::vector<uint8_t> packet;
};

TEST_F(SkinMapReferenceTest, AgreesWithItsReference) {
  struct Case {
    const char* name;
    Part part;
  };
  const Case cases[] = {
      {"a group of 40: one batch", {{40}, 1}},
      {"41: batches of 40 and 1", {{41}, 2}},
      {"100: 40, 40 and 20", {{100}, 3}},
      {"one vertex, eight entries unpacked", {{1}, 4}},
      {"groups after each other", {{41, 3, 80, 7}, 5}},
      {"the short form", {{100, 9}, 6, 0x1C0}},
      {"the squared light", {{41, 40}, 7, 0xC0, true}},
      {"a map scale of 0", {{17}, 8, 0xC0, false, true}},
      {"zero normals", {{45}, 9, 0x1C0, true, false, true}},
      {"the sticky overflow bit already set", {{60}, 10, 0x2C0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUp(c.part);
    SkinMapEnd start, mine, theirs;
    capture(start);
    ASSERT_TRUE(runBody()) << declined;
    capture(mine);
    const std::vector<uint32_t> charges = scheduler->charges;
    restore(start);
    scheduler->charges.clear();
    runReference();
    capture(theirs);
    EXPECT_EQ(differences(mine, theirs), "");
    EXPECT_EQ(charges, scheduler->charges);
    EXPECT_EQ(theirs.guest.ctx.pc, kTestReturn);
    EXPECT_EQ(theirs.guest.ctx.branch_pc, 0x1af038u);
  }
}

TEST_F(SkinMapReferenceTest, TheWorkedExampleAndTheFinish) {
  // A leave after the first batch of a group of 100.
  setUp(Part{{100}, 11});
  SkinMapEnd start, left, referenceLeft;
  capture(start);
  scheduler->answers = std::deque<bool>{true};
  ASSERT_TRUE(runBody()) << declined;
  capture(left);
  restore(start);
  scheduler->answers = std::deque<bool>{true};
  runReference();
  capture(referenceLeft);
  EXPECT_EQ(differences(left, referenceLeft), "");
  for (const R5900Context* c : {&left.guest.ctx, &referenceLeft.guest.ctx}) {
    EXPECT_EQ(c->r[2].u64[0], 120u);
    EXPECT_EQ(c->pc, 0x1aecd4u);
    EXPECT_EQ(c->branch_pc, 0x1aef14u);
    EXPECT_EQ(c->r[5].u64[0], 240u);
    EXPECT_EQ(c->r[7].u64[0], 160u);
    EXPECT_EQ(c->r[12].u64[0], 120u);
    EXPECT_EQ(c->r[11].u64[0], 60u);
  }

  // The finish of the whole call, from the reference.
  restore(start);
  scheduler->answers.clear();
  runReference();
  const uint32_t lastBatch = static_cast<uint32_t>(ctx->r[24].u64[0]) * 16 + kResults;
  EXPECT_EQ(ctx->r[24].u64[0], 240u) << "t8: the output offset of the last batch";
  const struct {
    int r;
    uint64_t value;
  } rows[] = {{2, 0},   {3, 0x1000D010}, {4, 0x1000D080}, {5, 0x1000D000}, {6, lastBatch}, {7, 0x101},
              {10, 20}, {11, 0},         {12, 60},        {13, 0},         {8, 0},         {29, kSp}};
  for (const auto& row : rows) EXPECT_EQ(ctx->r[row.r].u64[0], row.value) << "r" << row.r;
  for (int r = 16; r < 20; ++r) EXPECT_EQ(ctx->r[r].u64[0], start.guest.ctx.r[r].u64[0]) << "r" << r;
  EXPECT_EQ(ctx->pc, kTestReturn);
}

TEST_F(SkinMapReferenceTest, LeavingAtEachChargeAndFinishingInTheReference) {
  // {41, 3, 40}: A after 40, B after the first group and after the second.
  // {100}: A twice. The reference, resumed where the body stopped, ends as
  // an uninterrupted call.
  const struct {
    Part part;
    uint32_t charges;
    uint32_t pc;
  } cases[] = {{{{41, 3, 40}, 12}, 1, 0x1aecd4}, {{{41, 3, 40}, 12}, 2, 0x1aeba0},
               {{{41, 3, 40}, 12}, 3, 0x1aeba0}, {{{100}, 13, 0x1C0}, 2, 0x1aecd4},
               {{{40, 1}, 14, 0xC0, true}, 1, 0x1aeba0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.part.counts.size() << " groups, charge " << c.charges);
    setUp(c.part);
    std::deque<bool> answers(c.charges - 1, false);
    answers.push_back(true);
    SkinMapEnd start, whole, left, referenceLeft, finished;
    capture(start);
    ASSERT_TRUE(runBody()) << declined;
    capture(whole);
    restore(start);
    scheduler->answers = answers;
    ASSERT_TRUE(runBody());
    EXPECT_EQ(ctx->pc, c.pc);
    capture(left);
    restore(start);
    scheduler->answers = answers;
    runReference();
    capture(referenceLeft);
    EXPECT_EQ(differences(left, referenceLeft), "");
    restore(left);
    scheduler->answers.clear();
    resumeReference(kTestReturn, kSp);
    capture(finished);
    EXPECT_EQ(differences(finished, whole), "");
  }
}

TEST_F(SkinMapReferenceTest, PassesCheckMode) {
  for (const Part& p : {Part{{41, 3}, 15}, Part{{100}, 16, 0x1C0, true}, Part{{40}, 17}}) {
    SCOPED_TRACE(p.seed);
    setUp(p);
    std::string printed;
    const NativeSlot checked = throughCheckMode(printed);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(checked.checksDone, 1u);
    EXPECT_EQ(checked.mismatches, 0u);
    // A single group of 40 or fewer charges nothing: nothing to leave at.
    EXPECT_EQ(checked.leaveTests, p.counts.size() == 1 && p.counts[0] <= 40 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace zant::test
