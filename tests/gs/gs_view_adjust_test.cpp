/*
 * Checks how GsViewAdjust squeezes flat draws horizontally, moving each x to (x - anchor) * factor
 * + anchor. The tests publish a parameter block with set, pass hand-built primitives to apply, and
 * read the outcome from its return value, adjustedCopy and viewAdjustState. The parameters and
 * viewFrameTick are shared by the whole process, while groups, text runs, history and counters
 * belong to a backend. Draw order therefore matters within a backend, and cases that must not
 * inherit an anchor create a fresh one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_view_adjust.h"

namespace {

// Has to match the frame width that prim sets, fbw 10 * 64 = 640, because apply declines frames of
// another width.
constexpr float kW = 640.0f;
constexpr float kOffset = 2048.0f;  // XYOFFSET in pixels
constexpr double kFlat = 0.0;

// The default factor is an active one. Flat depth 0 matches the default z of sprite, and the depth
// limit 2^24 - 1 is still exact in a float. Everything else keeps its GsViewParams default, so
// each test turns on only what it needs.
GsViewParams baseBlock(float factor = 0.75f) {
  GsViewParams b;
  b.horizontalScale = factor;
  b.screenWidth = kW;
  b.flatDepth = static_cast<float>(kFlat);
  b.depthLimit = 16777215.0f;
  return b;
}

GsPrimitive prim(std::uint8_t type, std::uint8_t count) {
  GsPrimitive p;
  p.prim.type = type;
  p.vertexCount = count;
  p.context.frame.fbw = 10;  // 640 pixels
  // The offset register holds sixteenths of a pixel: 2048 * 16 = 32768, which fits an unsigned
  // 16-bit field but not a signed one.
  p.context.xyoffset.ofx = static_cast<std::uint16_t>(kOffset * 16);
  p.context.xyoffset.ofy = static_cast<std::uint16_t>(kOffset * 16);
  p.context.scissor = {0, 639, 0, 447};
  return p;
}

// A flat sprite over offset-relative pixels [x0, x1] x [y0, y1].
GsPrimitive sprite(float x0, float y0, float x1, float y1, double z = kFlat) {
  GsPrimitive p = prim(6, 2);
  p.vertices[0].x = x0 + kOffset;
  p.vertices[0].y = y0 + kOffset;
  p.vertices[1].x = x1 + kOffset;
  p.vertices[1].y = y1 + kOffset;
  // Equal z on both corners makes the sprite flat; the value then decides which depth rule it
  // meets.
  p.vertices[0].z = p.vertices[1].z = z;
  return p;
}

// Counts as text only when tbp equals the block's textTexture; with another address it is grouped
// like an ordinary sprite.
GsPrimitive textSprite(float x0, float y0, float x1, float y1, std::uint32_t tbp) {
  GsPrimitive p = sprite(x0, y0, x1, y1);
  p.prim.tme = 1;
  p.context.tex0.tbp0 = tbp;
  p.context.tex0.psm = GsPsm::T4;
  return p;
}

// Meaningful only after an apply that returned true, since it reads the adjusted primitive held by
// the backend. Removing the offset gives screen pixels.
float adjustedX(const GSCpuBackend& b, int i) { return b.adjustedCopy().vertices[i].x - kOffset; }

class ViewAdjust : public ::testing::Test {
 protected:
  // A known starting tick lets tests set ages exactly, such as 116 for sixteen ticks later.
  void SetUp() override { viewFrameTick.store(100); }
  // Factor 1 switches the adjustment off, so the process-wide block does not leak into later
  // tests.
  void TearDown() override { GsViewAdjust::set(baseBlock(1.0f)); }
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST_F(ViewAdjust, FactorsOutsideZeroToOneSwitchItOff) {
  const struct {
    float factor;
    float active;
  } cases[] = {{1.0f, 1.0f}, {0.0f, 1.0f}, {-0.5f, 1.0f}, {1.5f, 1.0f}, {0.75f, 0.75f}};
  for (const auto& c : cases) {
    GsViewAdjust::set(baseBlock(c.factor));
    EXPECT_EQ(GsViewAdjust::activeFactor(), c.active) << c.factor;
    // Only the 0.75 row expects true; the other rows report an active factor of 1 and leave the
    // draw alone.
    EXPECT_EQ(GsViewAdjust::apply(*backend, sprite(100, 100, 120, 110)), c.active < 1.0f) << c.factor;
  }
}

TEST_F(ViewAdjust, OnlyFramesOfTheScreenWidthAndNeverPoints) {
  GsViewAdjust::set(baseBlock());
  GsPrimitive narrow = sprite(100, 100, 120, 110);
  narrow.context.frame.fbw = 8;  // 512 pixels against 640
  EXPECT_FALSE(GsViewAdjust::apply(*backend, narrow));
  GsPrimitive point = prim(0, 1);
  point.vertices[0].x = kOffset + 50;
  EXPECT_FALSE(GsViewAdjust::apply(*backend, point));
  GsPrimitive reserved = sprite(100, 100, 120, 110);
  reserved.prim.type = 7;
  EXPECT_FALSE(GsViewAdjust::apply(*backend, reserved));
  // A triangle type with two vertices is incomplete and must be declined.
  GsPrimitive shortTriangle = prim(3, 2);
  EXPECT_FALSE(GsViewAdjust::apply(*backend, shortTriangle));
}

TEST_F(ViewAdjust, TriangleWithUnequalDepthIsADrawSeen) {
  GsViewAdjust::set(baseBlock());
  GsPrimitive t = prim(3, 3);
  for (int i = 0; i < 3; ++i) t.vertices[i].x = kOffset + 10.0f * static_cast<float>(i);
  t.vertices[2].z = 5.0;
  // Compared as a difference, so the check does not depend on the counter's starting value.
  const std::uint32_t before = backend->viewAdjustState().drawsSeen;
  EXPECT_FALSE(GsViewAdjust::apply(*backend, t));
  EXPECT_EQ(backend->viewAdjustState().drawsSeen, before + 1);
  // The same triangle flat is adjusted around its own centre.
  t.vertices[2].z = kFlat;
  ASSERT_TRUE(GsViewAdjust::apply(*backend, t));
  // The x values 0, 10 and 20 have their centre at 10, so the outer ones become 2.5 and 17.5.
  EXPECT_FLOAT_EQ(adjustedX(*backend, 0), (0.0f - 10.0f) * 0.75f + 10.0f);
  EXPECT_FLOAT_EQ(adjustedX(*backend, 2), (20.0f - 10.0f) * 0.75f + 10.0f);
}

TEST_F(ViewAdjust, RightAnchoredGroupKeepsTheLeftEdge) {
  GsViewParams b = baseBlock();
  b.regions[0] = {0, 0, kW, 448, 1, 0};  // fallback: the whole screen anchored at W
  GsViewAdjust::set(b);
  ASSERT_TRUE(GsViewAdjust::apply(*backend, sprite(0.25f, 10, 100, 20)));
  EXPECT_FLOAT_EQ(adjustedX(*backend, 0), 0.25f);  // at the left edge: kept
  // 640 - 540 * 0.75 = 235. The same formula would move the left corner from 0.25 to about 160, so
  // keeping it stretches the sprite instead of shifting it.
  EXPECT_FLOAT_EQ(adjustedX(*backend, 1), kW - (kW - 100) * 0.75f);
}

TEST_F(ViewAdjust, RegionRulesOnePerMode) {
  const struct {
    std::int32_t mode;
    float anchor;
  } cases[] = {{-1, 0.0f}, {2, kW / 2}, {1, kW}, {7, kW}};
  for (const auto& c : cases) {
    // A new backend per case, so the group anchor of the previous mode cannot be reused for the
    // same box.
    auto fresh = std::make_unique<GSCpuBackend>();
    GsViewParams b = baseBlock();
    b.regions[0] = {0, 0, 50, 50, 0, 1};    // off: mode 0
    b.regions[1] = {0, 0, 300, 300, c.mode, 2};  // text runs only
    b.regions[2] = {200, 0, 400, 300, c.mode, 1};
    GsViewAdjust::set(b);
    // The fallback of -1 tells a missing anchor apart from the valid anchor 0.
    ASSERT_EQ(GsViewAdjust::regionAnchor(b, {280, 10, 300, 20}, 1).value_or(-1.0f), c.anchor);
    // This box lies in the first two regions only: one is off and the other is for text, so a
    // group gets no anchor.
    EXPECT_FALSE(GsViewAdjust::regionAnchor(b, {20, 10, 40, 20}, 1).has_value());
    ASSERT_TRUE(GsViewAdjust::apply(*fresh, sprite(280, 10, 300, 20)));
    // The left edge 280 lands at 210, 290 or 370 for anchors 0, 320 and 640.
    EXPECT_FLOAT_EQ(adjustedX(*fresh, 0), (280 - c.anchor) * 0.75f + c.anchor) << c.mode;
    EXPECT_FLOAT_EQ(adjustedX(*fresh, 1), (300 - c.anchor) * 0.75f + c.anchor) << c.mode;
  }
}

TEST_F(ViewAdjust, NeighboursShareAGroupAndFarOnesStartANewOne) {
  GsViewAdjust::set(baseBlock());
  ASSERT_TRUE(GsViewAdjust::apply(*backend, sprite(100, 100, 120, 110)));
  const float anchor = backend->viewAdjustState().group.anchor;
  // With no region set, a new group is anchored at the centre of its first draw, (100 + 120) / 2.
  EXPECT_FLOAT_EQ(anchor, 110.0f);
  ASSERT_TRUE(GsViewAdjust::apply(*backend, sprite(125, 100, 145, 110)));  // 5 px to the right
  EXPECT_FLOAT_EQ(backend->viewAdjustState().group.anchor, anchor);
  // Uses the first sprite's anchor, giving 136.25; the sprite's own centre of 135 would give
  // 142.5.
  EXPECT_FLOAT_EQ(adjustedX(*backend, 1), (145 - anchor) * 0.75f + anchor);
  // The group box grows by the unadjusted coordinates, so the distance to the next draw is
  // measured from 145.
  EXPECT_FLOAT_EQ(backend->viewAdjustState().group.box.xMax, 145.0f);
  ASSERT_TRUE(GsViewAdjust::apply(*backend, sprite(165, 100, 185, 110)));  // 20 px further
  EXPECT_FLOAT_EQ(backend->viewAdjustState().group.anchor, 175.0f);
}

TEST_F(ViewAdjust, TextRunsExtendWithinFortyPixels) {
  GsViewParams b = baseBlock();
  b.textTexture = 0x2000;
  GsViewAdjust::set(b);
  ASSERT_TRUE(GsViewAdjust::apply(*backend, textSprite(100, 100, 110, 116, 0x2000)));
  // Without a matching region a run is anchored at mid-screen, not at its own centre as a group
  // is.
  EXPECT_FLOAT_EQ(backend->viewAdjustState().run.anchor, kW / 2);
  ASSERT_TRUE(GsViewAdjust::apply(*backend, textSprite(140, 100, 150, 116, 0x2000)));  // 30 px right
  EXPECT_FLOAT_EQ(backend->viewAdjustState().run.box.xMax, 150.0f);
  EXPECT_FLOAT_EQ(backend->viewAdjustState().run.box.xMin, 100.0f);
  // Another texture is a group, which ends the run.
  ASSERT_TRUE(GsViewAdjust::apply(*backend, textSprite(300, 300, 310, 310, 0x3000)));
  EXPECT_FALSE(backend->viewAdjustState().run.active);
}

TEST_F(ViewAdjust, GroupAnchoredFromTheRunHistoryWithinSixteenTicks) {
  GsViewParams b = baseBlock();
  b.textTexture = 0x2000;
  b.useHistory = 1;
  b.regions[0] = {0, 0, 100, 448, -1, 2};  // runs starting at the left are left-anchored
  for (std::uint64_t age : {16u, 17u}) {
    auto fresh = std::make_unique<GSCpuBackend>();
    GsViewAdjust::set(b);
    // Set again on each pass, because the previous one left the tick advanced.
    viewFrameTick.store(100);
    ASSERT_TRUE(GsViewAdjust::apply(*fresh, textSprite(40, 100, 60, 116, 0x2000)));
    ASSERT_EQ(fresh->viewAdjustState().run.anchor, 0.0f);
    // A flat draw pushes the run into the history.
    ASSERT_TRUE(GsViewAdjust::apply(*fresh, sprite(400, 300, 420, 310)));
    viewFrameTick.store(100 + age);
    // A box inside the run, drawn as a new group (the current group is far away).
    ASSERT_TRUE(GsViewAdjust::apply(*fresh, sprite(42, 102, 58, 114)));
    // At 16 ticks the run's anchor 0 is still inherited; at 17 the box falls back to its own
    // centre, (42 + 58) / 2 = 50.
    EXPECT_EQ(fresh->viewAdjustState().group.anchor, age <= 16 ? 0.0f : 50.0f) << age;
  }
}

TEST_F(ViewAdjust, DepthDrawsGroupByDepthAndCentre) {
  GsViewParams b = baseBlock();
  b.flatDepth = 100.0f;
  b.depthLimit = 1000.0f;
  GsViewAdjust::set(b);
  // Behind the flat depth and not an alpha-tested depth sprite: a 3D draw.
  EXPECT_FALSE(GsViewAdjust::apply(*backend, sprite(100, 100, 120, 110, 50.0)));
  // The lambda edits a copy, so b keeps depthSprites unset for the later part of the test.
  GsViewAdjust::set([&] {
    GsViewParams d = b;
    d.depthSprites = 1;
    return d;
  }());
  GsPrimitive tested = sprite(100, 100, 120, 110, 50.0);
  tested.context.test = 1u << 16;  // bit 18 missing
  EXPECT_FALSE(GsViewAdjust::apply(*backend, tested));
  tested.context.test = 1u << 16 | 1u << 18;
  ASSERT_TRUE(GsViewAdjust::apply(*backend, tested));
  EXPECT_FLOAT_EQ(backend->viewAdjustState().depthGroupAnchor, 110.0f);
  // Above the flat depth, same depth, within 0.15 W: the group's anchor.
  GsViewAdjust::set(b);
  ASSERT_TRUE(GsViewAdjust::apply(*backend, sprite(150, 100, 170, 110, 200.0)));
  // Centre 190 is 30 pixels from the anchor 160, within 0.15 * 640 = 96, so the sprite joins
  // instead of starting a group at 190.
  ASSERT_TRUE(GsViewAdjust::apply(*backend, sprite(180, 100, 200, 110, 200.0)));
  EXPECT_FLOAT_EQ(backend->viewAdjustState().depthGroupAnchor, 160.0f);
  EXPECT_FLOAT_EQ(adjustedX(*backend, 0), (180 - 160) * 0.75f + 160);
}

TEST_F(ViewAdjust, WholeWidthDrawsOnlyWhenAllowedAndNotTrueColour) {
  GsViewParams b = baseBlock();
  GsViewAdjust::set(b);
  GsPrimitive bar = sprite(0, 0, kW, 20);
  EXPECT_FALSE(GsViewAdjust::apply(*backend, bar));
  b.allowFullWidth = 1;
  GsViewAdjust::set(b);
  EXPECT_FALSE(GsViewAdjust::apply(*backend, bar));  // untextured
  bar.prim.tme = 1;
  bar.context.tex0.psm = GsPsm::CT32;
  EXPECT_FALSE(GsViewAdjust::apply(*backend, bar));
  bar.context.tex0.psm = GsPsm::T8;
  EXPECT_TRUE(GsViewAdjust::apply(*backend, bar));
  // Off screen.
  EXPECT_FALSE(GsViewAdjust::apply(*backend, sprite(-30, 0, -10, 20)));
}

TEST_F(ViewAdjust, LayersCoveringTheScissorAfterThreeDDrawsAreKept) {
  GsViewParams b = baseBlock();
  b.trackLayers = 1;
  GsViewAdjust::set(b);
  GsPrimitive slanted = prim(3, 3);
  slanted.vertices[1].z = 1.0;
  // The results are ignored: these draws serve only to build up the 3D count.
  for (int i = 0; i < 17; ++i) GsViewAdjust::apply(*backend, slanted);
  // A full-scissor overlay after 17 3D draws is left alone, and its depth is
  // kept at the next frame.
  GsViewParams wide = b;
  // Otherwise the overlay would be declined for its width alone, and the layer rule would go
  // untested.
  wide.allowFullWidth = 1;
  GsViewAdjust::set(wide);
  GsPrimitive overlay = sprite(0, 0, 640, 448, 7.0);
  overlay.prim.tme = 1;
  overlay.context.tex0.psm = GsPsm::T8;
  GsViewParams flat7 = wide;
  flat7.flatDepth = 7.0f;
  GsViewAdjust::set(flat7);
  EXPECT_FALSE(GsViewAdjust::apply(*backend, overlay));
  viewFrameTick.store(102);
  // A small sprite that would normally be adjusted is declined because it shares the overlay's
  // depth 7.
  EXPECT_FALSE(GsViewAdjust::apply(*backend, sprite(100, 100, 120, 110, 7.0)));
  EXPECT_EQ(backend->viewAdjustState().keptDepthCount, 1u);
  // Other depths are still adjusted, here one exactly at the depth limit.
  EXPECT_TRUE(GsViewAdjust::apply(*backend, sprite(100, 100, 120, 110, 16777215.0)));
}

TEST_F(ViewAdjust, SetOnAnotherThreadWhileApplyRuns) {
  std::atomic<bool> stop{false};
  std::atomic<int> sets{0};
  GsViewAdjust::set(baseBlock());
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i, ++sets) {
      GsViewParams b = baseBlock(i % 2 ? 0.5f : 0.75f);
      b.textTexture = static_cast<std::uint32_t>(i);
      GsViewAdjust::set(b);
    }
  });
  int adjusted = 0;
  // Runs on until 1000 sets have happened, so the two threads overlap even if the setter starts
  // late.
  for (int i = 0; i < 20000 || sets.load() < 1000; ++i) {
    if (GsViewAdjust::apply(*backend, sprite(100, 100, 120, 110))) {
      ++adjusted;
      const float x = adjustedX(*backend, 0);
      // Around the centre 110, x = 100 becomes 102.5 at factor 0.75 and 105 at 0.5; either is
      // valid, depending on which block apply picked up.
      EXPECT_TRUE(x == 100.0f || (x > 100.0f && x < 110.0f)) << x;
    }
  }
  // Must come before the join, since the setter loops until it sees the flag.
  stop = true;
  setter.join();
  EXPECT_GT(adjusted, 0);
}

}  // namespace
