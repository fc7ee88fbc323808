// Skin: position, colour, map (guest 0x1aea74) on parts whose results are
// worked out by hand: identity bones and projection, a colour from the
// ambient term alone, a map from a normal of length 5 scaled by 5. The
// batches, the exits and their registers, the full and short forms, the
// declines that come first and the footprint.

#include <bit>
#include <cstring>
#include <deque>
#include <vector>

#include "native/body_memory.h"
#include "native/skin_machinery.h"
#include "native/skin_position_colour_map.h"
#include "tests/native/body_test_rig.h"
#include "vu/vif_services.h"

namespace zant::test {
namespace {

using namespace native;

constexpr uint32_t kPacket = 0x419b00, kPacketLength = 816;
constexpr uint32_t kPart = 0x100400, kRecord = 0x100500, kScale = 0x100600, kStream = 0x200000;
constexpr uint32_t kMatrices = 0x300000, kResults = 0x400000, kSp = 0x180000;
constexpr uint64_t kS0 = 0x1111222233334444, kRa = 0x1a0000;

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

class SkinMapTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    packet.resize(kPacketLength);
    for (uint32_t i = 0; i < kPacketLength; ++i) packet[i] = static_cast<uint8_t>(i * 5 + 1);
    setKnownSkinPositionColourMapPacket(packet.data());
  }
  void TearDown() override {
    setKnownSkinPositionColourMapPacket(nullptr);
    BodyTest::TearDown();
  }

  // Groups of the given counts, each vertex at (x, 3, 4) with the normal
  // (3, 4, 0) and weight 1 on bone 0 (bones 1 to 3 skipped).
  void part(uint32_t count, int16_t x = 2) { parts({count}, x); }
  void parts(const std::vector<uint32_t>& counts, int16_t x = 2) {
    std::memcpy(rdram + kPacket, packet.data(), kPacketLength);
    ctx->vu0_status = 0xC0;
    ctx->vi[5] = 0x80;
    VifRegisters& vif = *call.vif0State;
    vif.cycle = 0x0101;
    vif.mode = 0;
    vif.mask = 0x40;
    vif.row[3] = bitsOf(1.0f);
    setGpr(29, kSp);
    setGpr(4, kPart);
    setGpr(5, kResults);
    setGpr(6, kMatrices);
    setGpr(28, kScale + 26148);
    setGpr(31, kRa);
    for (int k = 0; k < 4; ++k) setGpr(16 + k, kS0 + static_cast<uint64_t>(k));
    poke32(kScale, bitsOf(5.0f));
    poke32(kPart + 4, kRecord);
    poke32(kPart + 36, kStream);
    poke32(kRecord + 8, 0x40);
    poke32(kStream, static_cast<uint32_t>(counts.size()));
    uint32_t h = kStream + 16;
    for (uint32_t count : counts) {
      const uint32_t g = h + 16, n = (g + 6 * count + 15) & ~15u, w = (n + 6 * count + 15) & ~15u;
      poke32(h, count);
      poke32(h + 4, 0x03020100);
      for (uint32_t i = 0; i < count; ++i) {
        const int16_t pos[3] = {x, 3, 4}, nrm[3] = {3, 4, 0};
        std::memcpy(rdram + g + 6 * i, pos, 6);
        std::memcpy(rdram + n + 6 * i, nrm, 6);
        poke32(w + 4 * i, 1);
      }
      groupEnds.push_back(w + 4 * count);
      h = (w + 4 * count + 15) & ~15u;
    }
    for (uint32_t m = 0; m < 4; ++m)
      for (uint32_t j = 0; j < 4; ++j) poke32(kMatrices + 64 * m + 20 * j, bitsOf(1.0f));
    auto d = [&](uint32_t q, float x0, float y0, float z0, float w0) {
      const float v[4] = {x0, y0, z0, w0};
      std::memcpy(call.vu0Data + 16 * q, v, 16);
    };
    for (uint32_t q = 0; q < 4; ++q) d(q, q == 0, q == 1, q == 2, q == 3);
    for (uint32_t q = 4; q < 11; ++q) d(q, 0, 0, 0, 0);
    d(11, 10, 20, 30, 40);
    d(12, 512, 512, 512, 255);
    d(13, 0, 7, 0, 0);
  }

  uint32_t word(uint32_t address) { return peek32(address); }

  std::vector<uint8_t> packet;
  std::vector<uint32_t> groupEnds;
};

TEST_F(SkinMapTest, BatchesOfFortyAndOneGiveEveryVertexItsThreeResults) {
  part(41);
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  for (uint32_t i = 0; i < 41; ++i) {
    SCOPED_TRACE(i);
    const uint32_t at = kResults + 48 * i;
    const uint32_t expected[12] = {bitsOf(3.5f), bitsOf(4.5f), bitsOf(1.0f), bitsOf(1.0f), 10, 20, 30, 0x80,
                                   32,           48,           64,           112};
    for (uint32_t j = 0; j < 12; ++j) EXPECT_EQ(word(at + 4 * j), expected[j]) << j;
  }
  EXPECT_EQ(word(kResults + 48 * 41), 0u);  // nothing past the results
  // The finish.
  EXPECT_EQ(ctx->pc, kRa);
  EXPECT_EQ(ctx->branch_pc, 0x1af038u);
  EXPECT_EQ(gpr(2), 0u);
  EXPECT_EQ(gpr(3), 0x1000D010u);
  EXPECT_EQ(gpr(4), 0x1000D080u);
  EXPECT_EQ(gpr(5), 0x1000D000u);
  EXPECT_EQ(gpr(6), kResults + 120 * 16);
  EXPECT_EQ(gpr(7), 0x101u);
  EXPECT_EQ(gpr(29), kSp);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ctx->r[16 + k].u64[0], kS0 + static_cast<uint64_t>(k));
  // The VU0 state of the last run (n = 1).
  EXPECT_EQ(ctx->vu0_tpc, 0x308u);
  EXPECT_EQ(ctx->vu0_pc, 0x308u);
  EXPECT_EQ(ctx->vi[1], 0);
  EXPECT_EQ(ctx->vi[2], 15);
  EXPECT_EQ(ctx->vi[6], 137);
  EXPECT_EQ(ctx->vi[7], 0xE000);
  EXPECT_EQ(ctx->vi[12], 0xE0);
  EXPECT_EQ(ctx->vi[15], 0xE0);
  EXPECT_EQ(ctx->vu0_mac_flags, 0u);
  EXPECT_EQ(ctx->vu0_status, 0xC0u);
  EXPECT_EQ(ctx->vf[29].u32[3], bitsOf(255.0f));
  EXPECT_EQ(ctx->vf[10].u32[2], bitsOf(0.5f));
  EXPECT_EQ(std::bit_cast<uint32_t>(ctx->vu0_q), bitsOf(1.0f));
  // The frame and the chain the routine leaves.
  EXPECT_EQ(peek32(kSp - 96 + 0x30), 0u);
  EXPECT_EQ(peek32(kSp - 96 + 0x3C), 3u);
  EXPECT_EQ(ctx->r[16].u64[0], readAt<uint64_t>(rdram, kSp - 96 + 0x40));
  EXPECT_EQ(peek32(0x615580 + 12), 8u << 16 | 0x7900000Eu);
  EXPECT_EQ(peek32(0x615580 + 44), 8u << 16 | 0x6E00405Eu);
  EXPECT_EQ(call.vif0State->code, 8u << 16 | 0x6E00405Eu);
  EXPECT_EQ(context.vu0CodeWrites, 1u);
  EXPECT_EQ(std::memcmp(call.vu0Code, packet.data() + 16, 776), 0);
  // One upload, two batches, two moves out (toSPR and fromSPR each).
  EXPECT_EQ(context.dmaStarts, 1u + 2 + 2 * 2);
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{32}));
}

TEST_F(SkinMapTest, GroupsFollowEachOtherAndLeavingBetweenThemGivesCheckpointB) {
  parts({41, 3});
  GuestEnd start;
  capture(start);
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  for (uint32_t i = 0; i < 44; ++i) EXPECT_EQ(word(kResults + 48 * i + 32), 32u) << i;
  EXPECT_EQ(word(kResults + 48 * 44 + 32), 0u);
  EXPECT_EQ(gpr(6), kResults + 123 * 16);  // the last batch's place: after 40 and 1 vertices
  EXPECT_EQ(peek32(kSp - 96), groupEnds[1]);
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{32, 32}));

  // The second charge ends the first group: checkpoint B, with the last
  // batch's 48 bytes still in VU0 and the group's end in v0 and a0.
  restore(start);
  scheduler->answers = std::deque<bool>{false, true};
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  EXPECT_EQ(ctx->pc, 0x1aeba0u);
  EXPECT_EQ(ctx->branch_pc, 0x1aef48u);
  EXPECT_EQ(gpr(2), groupEnds[0]);
  EXPECT_EQ(gpr(4), groupEnds[0]);
  EXPECT_EQ(gpr(10), 1u);   // t2: the last batch's count
  EXPECT_EQ(gpr(11), 0u);   // t3: none left in the group
  EXPECT_EQ(gpr(13), 1u);   // t5: one group left
  EXPECT_EQ(gpr(24), 120u);  // t8: the first batch's quadwords, moved by the second
  EXPECT_EQ(word(kResults + 48 * 39 + 32), 32u);
  EXPECT_EQ(word(kResults + 48 * 40 + 32), 0u);
}

TEST_F(SkinMapTest, AVertexOutsideTheWindowGetsTheAdcBitInItsFog) {
  part(1, -2);
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  EXPECT_EQ(word(kResults + 32), static_cast<uint32_t>(-32));
  EXPECT_EQ(word(kResults + 44), 0xFFFFE070u);
  EXPECT_EQ(ctx->vi[12], 0x60);
}

TEST_F(SkinMapTest, LeavingAfterTheFirstBatchOfAGroupOfAHundred) {
  part(100);
  scheduler->answers = std::deque<bool>{true};
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  EXPECT_EQ(gpr(2), 120u);
  EXPECT_EQ(ctx->pc, 0x1aecd4u);
  EXPECT_EQ(ctx->branch_pc, 0x1aef14u);
  EXPECT_EQ(gpr(5), 240u);
  EXPECT_EQ(gpr(7), 160u);
  EXPECT_EQ(gpr(12), 120u);
  EXPECT_EQ(gpr(11), 60u);
  EXPECT_EQ(gpr(29), kSp - 96);
  EXPECT_EQ(gpr(14), 0x206155A0u);
  EXPECT_EQ(gpr(24), 0u);  // the first batch's results not yet moved
  EXPECT_EQ(word(kResults), 0u);
}

TEST_F(SkinMapTest, FullAndShortFormsDifferOnlyInTheUnderflowBit) {
  // A light matrix of 1e-30 gives light terms of order 1e-30, whose squares
  // underflow.
  part(3);
  for (uint32_t l = 0; l < 4; ++l) writeAt<uint32_t>(call.vu0Data, 16 * 4 + 4 * l, bitsOf(1e-30f));
  GuestEnd start, full, shorter;
  capture(start);
  std::vector<uint8_t> vu0(call.vu0Data, call.vu0Data + 4096);
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  capture(full);
  std::vector<uint8_t> fullVu0(call.vu0Data, call.vu0Data + 4096);
  EXPECT_EQ(ctx->vu0_status & 0x100, 0x100u);
  restore(start);
  std::memcpy(call.vu0Data, vu0.data(), 4096);
  ctx->vu0_status = 0x1C0;
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  capture(shorter);
  EXPECT_EQ(differences(full, shorter), "");
  EXPECT_EQ(std::memcmp(fullVu0.data(), call.vu0Data, 4096), 0);

  // Without the tiny terms the full form finds no underflow.
  restore(start);
  std::memcpy(call.vu0Data, vu0.data(), 4096);
  for (uint32_t l = 0; l < 4; ++l) writeAt<uint32_t>(call.vu0Data, 16 * 4 + 4 * l, 0);
  ASSERT_TRUE(runBody(&nativeSkinPositionColourMap)) << declined;
  EXPECT_EQ(ctx->vu0_status & 0x100, 0u);
}

TEST_F(SkinMapTest, TheCallersFloatModeIsBackAfterEveryRunAndChangesNoResult) {
  // Rounding down, up and toward zero, and flush-to-zero with
  // denormals-are-zero at nearest: the caller's mode at every DMA start
  // after each of the call's four runs, the results those of the default.
  const unsigned modes[] = {0x1F80, 0x3F80, 0x5F80, 0x7F80, 0x9FC0};
  std::vector<uint8_t> first;
  for (const unsigned csr : modes) {
    SCOPED_TRACE(csr);
    parts({41, 45}, 3);
    std::vector<unsigned> seen;
    ASSERT_TRUE(runBodyInFloatMode(&nativeSkinPositionColourMap, csr, seen)) << declined;
    // The upload, then per run the chain's start before it and at least one
    // move out after it; the mode the call returned in last.
    ASSERT_GE(seen.size(), 1u + 4 * 2 + 1);
    // The mode's bits (6 to 15); the exception flags below are the
    // caller's arithmetic's.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i] & 0xFFC0u, csr) << "at " << i;
    const std::vector<uint8_t> results(rdram + kResults, rdram + kResults + 86 * 48);
    if (first.empty()) first = results;
    EXPECT_EQ(results, first);
  }
}

TEST_F(SkinMapTest, DeclinesFirstForTheScaleThenForAnUnknownPacket) {
  part(1);
  setGpr(28, 0x12000000 + 26148);
  ctx->vu0_status = 0;  // would fail a later check too
  GuestEnd before, after;
  capture(before);
  EXPECT_FALSE(runBody(&nativeSkinPositionColourMap));
  EXPECT_EQ(declined, "the float at $gp is not in memory");
  capture(after);
  EXPECT_EQ(differences(after, before), "");

  part(1);
  setKnownSkinPositionColourMapPacket(nullptr);
  EXPECT_FALSE(runBody(&nativeSkinPositionColourMap));
  EXPECT_EQ(declined, "the packet with the microprogram is not the one known");
}

TEST_F(SkinMapTest, FootprintNamesFrameChainAndResults) {
  part(5);
  Footprint fp{};
  footprintSkinPositionColourMap(ctx, &call, &fp);
  ASSERT_EQ(fp.count, 3u);
  EXPECT_EQ(fp.ranges[0].address, kSp - 96);
  EXPECT_EQ(fp.ranges[0].size, 96u);
  EXPECT_EQ(fp.ranges[1].address, 0x615580u);
  EXPECT_EQ(fp.ranges[1].size, 48u);
  EXPECT_EQ(fp.ranges[2].address, kResults);
  EXPECT_EQ(fp.ranges[2].size, 5u * 48);

  setGpr(28, 0x12000000 + 26148);
  fp = Footprint{};
  footprintSkinPositionColourMap(ctx, &call, &fp);
  EXPECT_EQ(fp.count, 2u);
}

}  // namespace
}  // namespace zant::test
