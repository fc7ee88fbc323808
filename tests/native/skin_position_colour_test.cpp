// Skin: position, colour (guest 0x1af040) on parts whose results are worked
// out by hand: identity bones and projection, a colour from the ambient
// term plus what a light matrix makes of the normal (3, 4, 0). The
// batches, the exits and their registers, the window and the fog, the
// light's clamp and square, the divide's flags, the full and short forms,
// the declines and the footprint.

#include <bit>
#include <cstring>
#include <deque>
#include <vector>

#include "native/body_memory.h"
#include "native/skin_machinery.h"
#include "native/skin_position_colour.h"
#include "tests/native/skin_colour_rig.h"

namespace zant::test {
namespace {

using namespace native;

using namespace skin_colour;

using SkinColourTest = SkinColourRig;

TEST_F(SkinColourTest, BatchesOfFortyEightAndOneGiveEveryVertexItsColourAndPosition) {
  part(49);
  setGpr(5, kResults + 4);  // results from the boundary below
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  const uint32_t expected[8] = {10, 20, 30, 0x80, 32, 48, 64, 112};
  for (uint32_t i = 0; i < 49; ++i)
    for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(word(kResults + 32 * i + 4 * j), expected[j]) << i << " " << j;
  EXPECT_EQ(word(kResults + 32 * 49), 0u);  // nothing past the results
  // The finish: a2 from the unrounded a1.
  EXPECT_EQ(ctx->pc, kRa);
  EXPECT_EQ(ctx->branch_pc, 0x1af5dcu);
  EXPECT_EQ(gpr(2), 0u);
  EXPECT_EQ(gpr(3), 0x1000D010u);
  EXPECT_EQ(gpr(4), 0x1000D080u);
  EXPECT_EQ(gpr(5), 0x1000D000u);
  EXPECT_EQ(gpr(6), kResults + 4 + 96 * 16);
  EXPECT_EQ(gpr(7), 0x101u);
  EXPECT_EQ(gpr(29), kSp);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ctx->r[16 + k].u64[0], kS0 + static_cast<uint64_t>(k));
  EXPECT_EQ(gpr(15), 0u);  // t7: no group left
  EXPECT_EQ(gpr(24), 96u);  // t8: the first batch's quadwords
  // The VU0 state of the last run (h = 1).
  EXPECT_EQ(ctx->vu0_tpc, 0x2E0u);
  EXPECT_EQ(ctx->vu0_pc, 0x2E0u);
  const uint16_t vi[8] = {0, 0, 15, 63, 111, 0x80, 160, 0xE000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx->vi[i], vi[i]) << i;
  EXPECT_EQ(ctx->vi[12], 0xE0u);  // inside on every lane: both signs set
  EXPECT_EQ(ctx->vi[13], 0u);  // the weight w1
  EXPECT_EQ(ctx->vi[14], 112u);
  EXPECT_EQ(ctx->vi[15], 0xE0u);
  EXPECT_EQ(ctx->vf[29].u32[3], bitsOf(255.0f));
  EXPECT_EQ(ctx->vf[1].u32[0], 112u);
  EXPECT_EQ(ctx->vf[1].u32[1], bitsOf(7.0f));
  EXPECT_EQ(ctx->vf[10].u32[1], 0u);  // bone 1 skipped: the integer weights
  EXPECT_EQ(ctx->vf[10].u32[0], 1u);
  EXPECT_EQ(ctx->vf[30].u32[0], bitsOf(2.0f));
  EXPECT_EQ(ctx->vf[31].u32[3], 0x80u);
  EXPECT_EQ(std::bit_cast<uint32_t>(ctx->vu0_q), bitsOf(1.0f));
  EXPECT_EQ(ctx->vu0_status & 0x30, 0u);
  // The frame and the chain the routine leaves.
  EXPECT_EQ(peek32(kSp - 96), groupEnds[0]);
  EXPECT_EQ(peek32(kSp - 96 + 4), groupEnds[0]);
  EXPECT_EQ(peek32(kSp - 96 + 0x30), 0u);
  EXPECT_EQ(peek32(kSp - 96 + 0x3C), 3u);
  EXPECT_EQ(readAt<uint64_t>(rdram, kSp - 96 + 0x58), kS0 + 3);
  EXPECT_EQ(peek32(kChain + 12), 8u << 16 | 0x7900000Eu);
  EXPECT_EQ(peek32(kChain + 28), 8u << 16 | 0x7900003Eu);
  EXPECT_EQ(peek32(kChain + 44), 8u << 16 | 0x6E00406Eu);
  EXPECT_EQ(peek32(kChain + 32), 2u);  // c / 4 of the REFE tag
  EXPECT_EQ(call.vif0State->code, 8u << 16 | 0x6E00406Eu);
  EXPECT_EQ(call.vif0State->num, 8u);
  EXPECT_EQ(context.vu0CodeWrites, 1u);
  EXPECT_EQ(std::memcmp(call.vu0Code, packet.data() + 16, 736), 0);
  // h = 1 unpacks eight entries: the seven after the vertex come from the
  // bytes that follow it.
  const uint32_t p = firstPositions[0] + 6 * 48;
  for (uint32_t i = 0; i < 8; ++i)
    for (uint32_t l = 0; l < 3; ++l)
      EXPECT_EQ(readAt<int32_t>(call.vu0Data, 16 * (14 + i) + 4 * l), readAt<int16_t>(rdram, p + 6 * i + 2 * l))
          << i;
  // One upload, two batches, two moves out (toSPR and fromSPR each).
  EXPECT_EQ(context.dmaStarts, 1u + 2 + 2 * 2);
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{32}));
}

TEST_F(SkinColourTest, AGroupOfFortyEightIsOneBatchAndChargesNothing) {
  part(48);
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  EXPECT_EQ(word(kResults + 32 * 47 + 16), 32u);
  EXPECT_EQ(word(kResults + 32 * 48 + 16), 0u);
  EXPECT_EQ(gpr(6), kResults);  // nothing written before the last batch
  EXPECT_TRUE(scheduler->charges.empty());
  EXPECT_EQ(context.dmaStarts, 1u + 1 + 2);
}

TEST_F(SkinColourTest, LeavingAfterTheFirstBatchOfAGroupOfAHundredGivesCheckpointA) {
  part(100);
  ctx->r[11].u64[1] = 0xAAAA;  // t3's upper half: not copied while batches are left
  ctx->r[10].u64[1] = 0x5555;
  scheduler->answers = std::deque<bool>{true};
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  const uint32_t frame = kSp - 96, next = firstPositions[0] + 6 * 48;
  struct Reg {
    int index;
    uint64_t value;
  };
  const Reg regs[] = {{2, 288},   {3, 192},  {4, next},     {7, 96},         {8, 0},           {9, kChain},
                      {10, 48},   {11, 52},  {12, 96},      {13, 0x206159A0}, {14, kMatrices}, {15, 1},
                      {24, 0},    {25, 0},   {16, kResults}, {17, frame + 16}, {18, frame + 32}, {19, 0x610000},
                      {29, frame}};
  for (const Reg& r : regs) EXPECT_EQ(ctx->r[r.index].u64[0], r.value) << r.index;
  EXPECT_EQ(ctx->r[10].u64[1], 0x5555u);
  EXPECT_EQ(ctx->pc, 0x1af278u);
  EXPECT_EQ(ctx->branch_pc, 0x1af4b8u);
  EXPECT_FALSE(ctx->in_delay_slot);
  EXPECT_EQ(peek32(frame + 4), next);
  EXPECT_EQ(word(kResults), 0u);  // the first batch's results still in VU0
  EXPECT_EQ(readAt<uint32_t>(call.vu0Data, 16 * 158), 10u);
}

TEST_F(SkinColourTest, GroupsFollowEachOtherAndLeavingBetweenThemGivesCheckpointB) {
  parts({49, 3});
  GuestEnd start;
  capture(start);
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  for (uint32_t i = 0; i < 52; ++i) EXPECT_EQ(word(kResults + 32 * i + 16), 32u) << i;
  EXPECT_EQ(word(kResults + 32 * 52 + 16), 0u);
  EXPECT_EQ(gpr(6), kResults + 98 * 16);  // the last batch's place: after 48 and 1 vertices
  EXPECT_EQ(peek32(kSp - 96), groupEnds[1]);
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{32, 32}));

  // The second charge ends the first group: checkpoint B, the last batch's
  // results still in VU0, the group's end in v0 and a1, and the last-batch
  // flag set, so t2 took t3's upper half.
  restore(start);
  ctx->r[11].u64[1] = 0xAAAA;
  scheduler->answers = std::deque<bool>{false, true};
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  EXPECT_EQ(ctx->pc, 0x1af144u);
  EXPECT_EQ(ctx->branch_pc, 0x1af4ecu);
  EXPECT_EQ(gpr(2), groupEnds[0]);
  EXPECT_EQ(gpr(5), groupEnds[0]);
  EXPECT_EQ(gpr(10), 1u);
  EXPECT_EQ(ctx->r[10].u64[1], 0xAAAAu);
  EXPECT_EQ(gpr(11), 0u);
  EXPECT_EQ(gpr(15), 1u);   // t7: one group left
  EXPECT_EQ(gpr(24), 96u);  // t8: the first batch's quadwords, moved by the second
  EXPECT_EQ(word(kResults + 32 * 47 + 16), 32u);
  EXPECT_EQ(word(kResults + 32 * 48 + 16), 0u);
}

TEST_F(SkinColourTest, WindowEdgesCountOutsideAndPutTheFogBelowZero) {
  struct Case {
    int16_t x;
    float fog;
    uint32_t positionX, fogWord, windowFlags;
  };
  const Case cases[] = {
      {2, 7, 32, 112, 0xE0},                                       // inside
      {-2, 7, static_cast<uint32_t>(-32), 0xFFFFE070u, 0x60},      // x below the window
      {0, 7, 0, 0xFFFFE070u, 0x60},                                // on the lower edge
      {512, 7, 512 * 16, 0xFFFFE070u, 0x60},                       // on the upper edge
      {2, 255, 32, 255 * 16, 0xE0},                                // fog 255 inside
      {-2, 255, static_cast<uint32_t>(-32), 0xFFFFEFF0u, 0x60},    // and outside: negative
      {2, 300, 32, 255 * 16, 0xE0},                                // fog clamped to 255
      {2, -5, 32, 0, 0xE0},                                        // and to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    SCOPED_TRACE(c.fog);
    part(1, c.x);
    d(13, 0, c.fog, 0, 0);
    ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
    EXPECT_EQ(word(kResults + 16), c.positionX);
    EXPECT_EQ(word(kResults + 28), c.fogWord);
    EXPECT_EQ(ctx->vi[12], c.windowFlags);
  }
}

TEST_F(SkinColourTest, LightBelowZeroIsMadeZeroAndOnlyThenSquared) {
  // Light x = 3 (from the normal's x), y = -3, z = -0 (every term -0).
  struct Case {
    bool squared;
    uint32_t r, g, b;
  };
  const Case cases[] = {{false, 13, 20, 30}, {true, 19, 20, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squared);
    part(1);
    poke32(kRecord + 8, c.squared ? 0x40 : 0);
    d(4, 1, -1, -0.0f, 0);
    d(5, 0, 0, -0.0f, 0);
    d(6, 0, 0, -0.0f, 0);
    d(8, 1, 0, 0, 0);
    d(9, 0, 1, 0, 0);
    d(10, 0, 0, 1, 0);
    ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
    EXPECT_EQ(word(kResults), c.r);
    EXPECT_EQ(word(kResults + 4), c.g);
    EXPECT_EQ(word(kResults + 8), c.b);
  }
}

TEST_F(SkinColourTest, AProjectedWOfZeroGivesTheLargestQuotientAndTheDivideFlags) {
  // The projected w is the vertex's x: a zero divisor in the first or the
  // last vertex; the divide bit tells the last, the sticky bit any.
  struct Case {
    std::vector<int16_t> xs;
    float wSign;
    uint32_t q, divide;
  };
  const Case cases[] = {
      {{2, 0}, 1.0f, 0x7F7FFFFFu, 0x20}, {{0, 2}, 1.0f, bitsOf(0.5f), 0}, {{2, 0}, -1.0f, 0xFF7FFFFFu, 0x20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divide);
    parts({2}, c.xs);
    // w = x (or -x, whose zero is -0) through the projection's w lane.
    for (uint32_t q = 0; q < 4; ++q) writeAt<uint32_t>(call.vu0Data, 16 * q + 12, q == 0 ? bitsOf(c.wSign) : 0);
    if (c.wSign < 0)
      for (uint32_t q = 1; q < 4; ++q) writeAt<uint32_t>(call.vu0Data, 16 * q + 12, 0x80000000u);
    ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
    EXPECT_EQ(std::bit_cast<uint32_t>(ctx->vu0_q), c.q);
    EXPECT_EQ(ctx->vu0_status & 0x20, c.divide);
    EXPECT_EQ(ctx->vu0_status & 0x800, 0x800u);
  }
}

TEST_F(SkinColourTest, FullAndShortFormsDifferOnlyInTheUnderflowBit) {
  // A light matrix of 1e-30 gives light terms of order 1e-30, whose squares
  // underflow.
  part(3);
  poke32(kRecord + 8, 0x40);
  for (uint32_t l = 0; l < 4; ++l) writeAt<uint32_t>(call.vu0Data, 16 * 4 + 4 * l, bitsOf(1e-30f));
  GuestEnd start, full, shorter;
  capture(start);
  std::vector<uint8_t> vu0(call.vu0Data, call.vu0Data + 4096);
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  capture(full);
  std::vector<uint8_t> fullVu0(call.vu0Data, call.vu0Data + 4096);
  EXPECT_EQ(ctx->vu0_status & 0x100, 0x100u);
  restore(start);
  std::memcpy(call.vu0Data, vu0.data(), 4096);
  ctx->vu0_status = 0x1C0;
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  capture(shorter);
  EXPECT_EQ(differences(full, shorter), "");
  EXPECT_EQ(std::memcmp(fullVu0.data(), call.vu0Data, 4096), 0);

  // Without the tiny terms the full form finds no underflow.
  restore(start);
  std::memcpy(call.vu0Data, vu0.data(), 4096);
  for (uint32_t l = 0; l < 4; ++l) writeAt<uint32_t>(call.vu0Data, 16 * 4 + 4 * l, 0);
  ASSERT_TRUE(runBody(&nativeSkinPositionColour)) << declined;
  EXPECT_EQ(ctx->vu0_status & 0x100, 0u);
}

TEST_F(SkinColourTest, TheCallersFloatModeIsBackAfterEveryRunAndChangesNoResult) {
  // Rounding down, up and toward zero, and flush-to-zero with
  // denormals-are-zero at nearest: the caller's mode at every DMA start
  // after each of the call's four runs, the results those of the default.
  const unsigned modes[] = {0x1F80, 0x3F80, 0x5F80, 0x7F80, 0x9FC0};
  std::vector<uint8_t> first;
  for (const unsigned csr : modes) {
    SCOPED_TRACE(csr);
    randomParts({49, 50}, 7);
    std::vector<unsigned> seen;
    ASSERT_TRUE(runBodyInFloatMode(&nativeSkinPositionColour, csr, seen)) << declined;
    // The upload, then per run the chain's start before it and at least one
    // move out after it; the mode the call returned in last.
    ASSERT_GE(seen.size(), 1u + 4 * 2 + 1);
    // The mode's bits (6 to 15); the exception flags below are the
    // caller's arithmetic's.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i] & 0xFFC0u, csr) << "at " << i;
    const std::vector<uint8_t> results(rdram + kResults, rdram + kResults + 99 * 32);
    if (first.empty()) first = results;
    EXPECT_EQ(results, first);
  }
}

TEST_F(SkinColourTest, DeclinesChangeNothing) {
  struct Case {
    const char* what;
    void (*breakIt)(SkinColourTest&);
    const char* reason;
  };
  const Case cases[] = {
      {"no packet known", [](SkinColourTest&) { setKnownSkinPositionColourPacket(nullptr); },
       skin_reasons::kPacket},
      {"a byte of the packet", [](SkinColourTest& t) { t.rdram[kPacket + 700] ^= 1; }, skin_reasons::kPacket},
      {"the map routine's packet place",
       [](SkinColourTest& t) { std::memset(t.rdram + kPacket, 0, kPacketLength); }, skin_reasons::kPacket},
      {"VU0 running", [](SkinColourTest& t) { t.ctx->vu0_vpu_stat = 1; }, skin_reasons::kDmaOff},
      {"a matrix index of -128", [](SkinColourTest& t) { t.rdram[kStream + 16 + 4] = 0x80; },
       skin_reasons::kMatrix},
      {"results over the stream", [](SkinColourTest& t) { t.setGpr(5, kStream + 64); }, skin_reasons::kOverlap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    part(5);
    setGpr(6, 0x1000);  // the matrix table low in memory: index -128 leaves it
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeSkinPositionColour));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
    setKnownSkinPositionColourPacket(packet.data());
  }
}

TEST_F(SkinColourTest, FootprintNamesFrameChainAndResults) {
  part(5);
  Footprint fp{};
  footprintSkinPositionColour(ctx, &call, &fp);
  ASSERT_EQ(fp.count, 3u);
  EXPECT_EQ(fp.ranges[0].address, kSp - 96);
  EXPECT_EQ(fp.ranges[0].size, 96u);
  EXPECT_EQ(fp.ranges[1].address, kChain);
  EXPECT_EQ(fp.ranges[1].size, 48u);
  EXPECT_EQ(fp.ranges[2].address, kResults);
  EXPECT_EQ(fp.ranges[2].size, 5u * 32);

  setKnownSkinPositionColourPacket(nullptr);
  fp = Footprint{};
  footprintSkinPositionColour(ctx, &call, &fp);
  EXPECT_EQ(fp.count, 2u);
}

}  // namespace
}  // namespace zant::test
