/*
 * Tests the picture that outputFrame builds from display registers and local memory. Tests fill
 * buffers through the backend, pack register values with the small helpers, and compare picture
 * pixels with an expectation worked out separately from the raw buffer values. They cover one
 * circuit, two merged circuits, field interpolation, the choice of another buffer to show, and
 * empty results. Line doubling is checked from the text a child process prints, because it depends
 * on the environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_view_adjust.h"
#include "tests/support/subprocess.h"

namespace {

// Packs the fields by shifting alone, without masking: a value too wide for its field would spill
// into the next one. FBP is in pages here.
std::uint64_t dispfb(std::uint32_t fbp, std::uint32_t fbw, std::uint8_t psm, std::uint32_t dbx = 0,
                     std::uint32_t dby = 0) {
  return fbp | std::uint64_t{fbw} << 9 | std::uint64_t{psm} << 15 | std::uint64_t{dbx} << 32 | std::uint64_t{dby} << 43;
}

// DW and DH are stored as size minus one, so 639 and 447 mean 640 x 448. MAGH is likewise one less
// than the horizontal divisor.
std::uint64_t display(std::uint32_t dw, std::uint32_t dh, std::uint32_t magh = 0) {
  return std::uint64_t{magh} << 23 | std::uint64_t{dw} << 32 | std::uint64_t{dh} << 44;
}

// Circuit 1 alone, 640 x 448, showing buffer (fbp, fbw, psm).
DisplayParams oneCircuit(std::uint32_t fbp, std::uint32_t fbw, std::uint8_t psm) {
  DisplayParams p;
  p.pmode = 1;
  p.dispfb1 = dispfb(fbp, fbw, psm);
  p.display1 = display(639, 447);
  return p;
}

using Rgba = std::array<int, 4>;

// The picture's pixel, and what a buffer value shows as, by the read-out's
// conversion: 32-bit values give R, G, B from bytes 0-2 and A from byte 3
// (255 for CT24); 16-bit ones expand each 5-bit channel by its top bits.
Rgba pixelAt(const FrameImage& f, std::uint32_t x, std::uint32_t y) {
  // The picture's rows are 640 pixels apart even when the reported width is smaller, so the stride
  // must not be taken from f.width.
  const std::uint8_t* p = f.rgba.data() + (std::size_t{y} * 640 + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Rgba shown(std::uint8_t psm, std::uint32_t v, bool withAlpha) {
  if (psm == GsPsm::CT16 || psm == GsPsm::CT16S) {
    // Copying the top bits into the low ones makes the range reach both ends: 31 becomes 248 | 7 =
    // 255, and 16 becomes 128 | 4 = 132.
    auto expand = [](std::uint32_t c5) { return static_cast<int>(c5 << 3 | c5 >> 2); };
    return {expand(v & 31), expand((v >> 5) & 31), expand((v >> 10) & 31), !withAlpha ? 255 : (v & 0x8000) ? 0x80 : 0};
  }
  return {static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
          withAlpha && psm == GsPsm::CT32 ? static_cast<int>(v >> 24) : 255};
}

// Unsigned wrap-around scatters the values, so a pixel fetched from a wrong place is likely to
// show. Different salts give different values at the same position, which tells two buffers apart.
std::uint32_t valueAt(std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
  return (x * 2654435761u) ^ (y * 40503u) ^ salt;
}

class FrameOutput : public ::testing::Test {
 protected:
  void SetUp() override { backend->attachMemory(vram.data(), kGsLocalMemorySize); }

  // Fills a buffer (FBP in pages, FBW) with valueAt(x, y, salt).
  void fill(std::uint32_t fbp, std::uint32_t fbw, std::uint8_t psm, std::uint32_t w, std::uint32_t h,
            std::uint32_t salt) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) backend->writePixelRaw(psm, fbp * 32, fbw, x, y, valueAt(x, y, salt));
  }
  // Expectations start from what memory holds, not from valueAt: narrower formats drop bits on
  // writing, and a later fill may cover part of an earlier buffer.
  std::uint32_t bufferValue(std::uint32_t fbp, std::uint32_t fbw, std::uint8_t psm, std::uint32_t x, std::uint32_t y) {
    return backend->readPixelRaw(psm, fbp * 32, fbw, x, y);
  }

  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST_F(FrameOutput, OneCircuitInEachReadableFormat) {
  for (const std::uint8_t psm : {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::CT16S}) {
    // Filled 8 pixels beyond 640 x 448 both ways, because the display offset of 3, 2 moves the
    // read-out past the plain picture size.
    fill(40, 10, psm, 648, 456, psm);
    DisplayParams p;
    p.pmode = 1;
    p.dispfb1 = dispfb(40, 10, psm, 3, 2);
    p.display1 = display(639, 447);
    const FrameImage f = backend->outputFrame(p);
    // The storage is 640 x 512 whatever the height, so the rows from 448 on exist and must stay
    // zero.
    ASSERT_EQ(f.rgba.size(), 640u * 512u * 4u) << int{psm};
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 448u);
    EXPECT_EQ(f.displayBase, 40u);
    EXPECT_EQ(f.shownBase, 40u);
    EXPECT_FALSE(f.fromFeedback);
    for (std::uint32_t y = 0; y < 448; y += 37)
      for (std::uint32_t x = 0; x < 640; x += 53)
        EXPECT_EQ(pixelAt(f, x, y), shown(psm, bufferValue(40, 10, psm, x + 3, y + 2), false))
            << int{psm} << " at " << x << "," << y;
    EXPECT_EQ(pixelAt(f, 10, 480)[0], 0);  // below the picture
  }
}

TEST_F(FrameOutput, CircuitGeometry) {
  fill(40, 10, GsPsm::CT32, 640, 448, 1);
  // Width is (DW + 1) / (MAGH + 1): 2560 / 4 = 640 and 256 / 4 = 64. 252 / 4 = 63 is taken as too
  // narrow and becomes 640, as a height of 41 becomes 448. Larger sizes are cut to 640 x 512.
  const struct {
    std::uint32_t dw, dh, magh, width, height;
  } cases[] = {
      {2559, 447, 3, 640, 448}, {255, 447, 3, 64, 448},   {251, 447, 3, 640, 448},
      {639, 40, 0, 640, 448},   {1279, 511, 1, 640, 512}, {3000, 600, 0, 640, 512},
  };
  for (const auto& c : cases) {
    DisplayParams p;
    p.pmode = 1;
    p.dispfb1 = dispfb(40, 10, GsPsm::CT32);
    p.display1 = display(c.dw, c.dh, c.magh);
    const FrameImage f = backend->outputFrame(p);
    EXPECT_EQ(f.width, c.width) << c.dw << "/" << c.magh;
    EXPECT_EQ(f.height, c.height) << c.dh;
  }
}

TEST_F(FrameOutput, TwoCircuitsMergeOverBackgroundOrCircuitTwo) {
  // Circuit 1: 319 wide with its alpha in byte 3; circuit 2: 640 wide.
  fill(40, 10, GsPsm::CT32, 640, 448, 0x11);
  // The first buffer covers 14 rows of 10 pages, 40 to 179, so this fill from page 100 replaces
  // its rows from 192 down. Both circuits' expectations are read after the two fills and allow for
  // that.
  fill(100, 10, GsPsm::CT32, 640, 448, 0x22);
  const std::uint64_t bg = 0x302010;
  for (const bool slbg : {false, true}) {
    for (const bool mmod : {false, true}) {
      DisplayParams p;
      // Bits 0 and 1 enable the circuits, 0x20 is MMOD, 0x80 is SLBG, and the fixed alpha sits in
      // bits 8 to 15.
      p.pmode = 3 | (mmod ? 0x20 : 0) | (slbg ? 0x80 : 0) | (0x80 << 8);
      p.dispfb1 = dispfb(40, 10, GsPsm::CT32);
      p.display1 = display(318, 447);
      p.dispfb2 = dispfb(100, 10, GsPsm::CT32);
      p.display2 = display(639, 447);
      p.bgcolor = bg;
      const FrameImage f = backend->outputFrame(p);
      EXPECT_EQ(f.width, 640u);
      EXPECT_EQ(f.height, 448u);
      EXPECT_EQ(f.displayBase, 40u);
      // These columns straddle circuit 1's edge: DW 318 makes it 319 wide, so 318 is the last
      // merged column and 319 shows only what lies under it.
      std::vector<std::uint32_t> columns = {315, 316, 317, 318, 319};
      for (std::uint32_t x = 3; x < 640; x += 47) columns.push_back(x);
      for (std::uint32_t y = 1; y < 448; y += 61) {
        for (const std::uint32_t x : columns) {
          const Rgba two = shown(GsPsm::CT32, bufferValue(100, 10, GsPsm::CT32, x, y), true);
          const Rgba under = slbg ? Rgba{0x10, 0x20, 0x30, 0x80} : two;
          Rgba expected = under;
          if (x < 319) {
            const Rgba one = shown(GsPsm::CT32, bufferValue(40, 10, GsPsm::CT32, x, y), true);
            // The pixel's own alpha is doubled and capped, so 0x80 gives full cover, while the
            // fixed alpha is used undoubled.
            const int a = mmod ? 0x80 : std::min(2 * one[3], 255);
            // Dividing the signed product by 255 truncates toward zero: 100 under 200 at alpha 128
            // gives 100 + 12800 / 255 = 150.
            for (int k = 0; k < 3; ++k) expected[k] = std::clamp(under[k] + (one[k] - under[k]) * a / 255, 0, 255);
          }
          expected[3] = 255;
          EXPECT_EQ(pixelAt(f, x, y), expected) << "SLBG " << slbg << " MMOD " << mmod << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(FrameOutput, AnEmptySecondCircuitTakesTheOneCircuitRoad) {
  fill(40, 10, GsPsm::CT32, 640, 448, 3);
  DisplayParams one = oneCircuit(40, 10, GsPsm::CT32);
  DisplayParams both = one;
  both.pmode = 3;  // DISPFB2 and DISPLAY2 stay zero
  // White would show through if the empty circuit led to a merge, since the fill's alpha bytes
  // vary.
  both.bgcolor = 0xFFFFFF;
  const FrameImage a = backend->outputFrame(one), b = backend->outputFrame(both);
  EXPECT_EQ(a.rgba, b.rgba);
  EXPECT_EQ(b.width, 640u);
}

TEST_F(FrameOutput, FieldModeReadsHalfTheRowsAndInterpolates) {
  // Each row one level of red: row y holds y.
  for (std::uint32_t y = 0; y < 224; ++y)
    for (std::uint32_t x = 0; x < 640; ++x) backend->writePixelRaw(GsPsm::CT32, 40 * 32, 10, x, y, y);
  for (const std::uint64_t vblank : {0u, 1u}) {
    DisplayParams p = oneCircuit(40, 10, GsPsm::CT32);
    p.smode2 = 3;  // INT and FFMD
    p.vblankCount = vblank;
    const FrameImage f = backend->outputFrame(p);
    EXPECT_EQ(f.height, 448u);
    const int field = static_cast<int>(vblank & 1);
    for (int out = 0; out < 448; ++out) {
      // q is the output row counted from the field's first line. Even q is a stored row, odd q the
      // rounded-up mean of its neighbours, clamped to row 223. For output row 3, field 1 has q = 3
      // and (1 + 2 + 1) / 2 = 2; field 0 has q = 2 and row 1.
      const int q = out - (1 - field);
      int expected;
      if (q < 0)
        expected = 0;
      else if (q % 2 == 0)
        expected = std::min(q / 2, 223);
      else
        expected = (std::min((q - 1) / 2, 223) + std::min((q - 1) / 2 + 1, 223) + 1) / 2;
      ASSERT_EQ(pixelAt(f, 100, out)[0], expected) << "field " << field << " row " << out;
    }
    // Field 1 starts with its first line, field 0 one line lower.
    EXPECT_EQ(pixelAt(f, 0, 1)[0], field == 1 ? 1 : 0);
    EXPECT_EQ(pixelAt(f, 0, 3)[0], field == 1 ? 2 : 1);
  }
}

TEST_F(FrameOutput, AnEmptyBufferZeroShowsWhatContextOneDraws) {
  fill(300, 10, GsPsm::CT32, 640, 448, 9);
  // Buffer 0 is still all zeros, which is what makes the read-out turn to frames[0] at page 300.
  DisplayParams p = oneCircuit(0, 10, GsPsm::CT32);
  p.frames[0] = GsFrameReg{300, 10, GsPsm::CT32, 0};
  p.frames[1] = GsFrameReg{0, 10, GsPsm::CT32, 0};
  const FrameImage f = backend->outputFrame(p);
  EXPECT_EQ(f.displayBase, 0u);
  EXPECT_EQ(f.shownBase, 300u);
  EXPECT_EQ(pixelAt(f, 200, 300), shown(GsPsm::CT32, bufferValue(300, 10, GsPsm::CT32, 200, 300), false));
  // With something in buffer 0, buffer 0 is shown.
  backend->writePixelRaw(GsPsm::CT32, 0, 10, 5, 5, 0xFF);
  EXPECT_EQ(backend->outputFrame(p).shownBase, 0u);
}

TEST_F(FrameOutput, AFeedbackBlendIntoTheDisplayedBufferShowsItsSource) {
  fill(40, 10, GsPsm::CT32, 640, 448, 1);
  fill(120, 10, GsPsm::CT32, 640, 448, 2);
  DisplayParams p = oneCircuit(40, 10, GsPsm::CT32);
  p.feedbackActive = true;
  p.feedbackTarget = 40;
  // The source base is in blocks, 120 * 32, while the target is in pages like DISPFB; shownBase
  // returns the source's block number unchanged.
  p.feedbackSource = GsFrameReg{120 * 32, 10, GsPsm::CT32, 0};
  const FrameImage f = backend->outputFrame(p);
  EXPECT_TRUE(f.fromFeedback);
  EXPECT_EQ(f.shownBase, 120u * 32u);
  EXPECT_EQ(pixelAt(f, 300, 400), shown(GsPsm::CT32, bufferValue(120, 10, GsPsm::CT32, 300, 400), false));
}

TEST_F(FrameOutput, NothingToShowGivesAnEmptyPicture) {
  fill(40, 10, GsPsm::T8, 64, 64, 1);
  DisplayParams unreadable = oneCircuit(40, 10, GsPsm::T8);
  DisplayParams disabled = unreadable;
  disabled.pmode = 0;
  for (const DisplayParams& p : {unreadable, disabled}) {
    const FrameImage f = backend->outputFrame(p);
    EXPECT_TRUE(f.rgba.empty());
    EXPECT_EQ(f.width, 0u);
    EXPECT_EQ(f.height, 0u);
  }
  // Would be shown if memory were attached, so the empty result below comes from the detaching
  // alone.
  DisplayParams fine = unreadable;
  fine.dispfb1 = dispfb(40, 10, GsPsm::CT32);
  backend->attachMemory(nullptr, 0);
  EXPECT_TRUE(backend->outputFrame(fine).rgba.empty());
}

TEST_F(FrameOutput, WidthZeroShowsThisFramesPixels) {
  // FBW 0 reads 640 pixels a row: the page copy must bring all their pages.
  DisplayParams p = oneCircuit(40, 0, GsPsm::CT32);
  // The second value must replace the first: a page copy left from the previous frame would still
  // show 0x112233. The pixel lies in page column 9 and row 9, page 40 + 99 = 139.
  for (const std::uint32_t value : {0x112233u, 0x445566u}) {
    backend->writePixelRaw(GsPsm::CT32, 40 * 32, 10, 600, 300, value);
    const FrameImage f = backend->outputFrame(p);
    EXPECT_EQ(pixelAt(f, 600, 300), shown(GsPsm::CT32, value, false));
  }
}

TEST_F(FrameOutput, ThreadsHaveTheirOwnCopiesAndTheFrameNumberIsStored) {
  fill(40, 10, GsPsm::CT32, 640, 448, 5);
  DisplayParams p = oneCircuit(40, 10, GsPsm::CT32);
  p.vblankCount = 1234;
  const FrameImage here = backend->outputFrame(p);
  EXPECT_EQ(viewFrameTick.load(), 1234u);
  // Each thread writes its own element, and both are joined before the comparison, so the test
  // needs no lock.
  FrameImage there[2];
  std::thread a([&] { there[0] = backend->outputFrame(p); });
  std::thread b([&] { there[1] = backend->outputFrame(p); });
  a.join();
  b.join();
  EXPECT_EQ(there[0].rgba, here.rgba);
  EXPECT_EQ(there[1].rgba, here.rgba);
}

TEST(LineDoubling, ShowsEachFieldsLinesTwiceWhenAskedFor) {
  auto rows = [](const std::vector<zant::test::EnvChange>& env) {
    // A separate process per case keeps a setting already read in one from affecting the next.
    const zant::test::ProcessResult r = zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "bob"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(rows({{"ZANT_GS_BOB", "1"}}), "0 0 2 2 4 4\n1 1 3 3 5 5\n");
  EXPECT_EQ(rows({{"ZANT_GS_BOB", "0"}}), "0 1 2 3 4 5\n0 1 2 3 4 5\n");
  EXPECT_EQ(rows({{"ZANT_GS_BOB", std::nullopt}}), "0 1 2 3 4 5\n0 1 2 3 4 5\n");
}

}  // namespace
