/*
 * Tests rectangle fills by writing into emulated local memory and reading single pixels back. The
 * fixture owns the memory and attaches it to a fresh backend before each test; a test then builds
 * context registers, calls fillRect and compares raw pixels, the returned count and the change
 * stamps. Pixels that must survive a fill are written beforehand, because the memory starts as
 * zeros.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gs/gs_cpu_backend.h"

namespace {

class Fill : public ::testing::Test {
 protected:
  void SetUp() override { backend->attachMemory(vram.data(), kGsLocalMemorySize); }

  static GsContextRegs context(std::uint8_t psm, std::uint16_t x0, std::uint16_t x1, std::uint16_t y0,
                               std::uint16_t y1) {
    GsContextRegs c;
    c.frame.fbp = 4;
    c.frame.fbw = 10;
    c.frame.psm = psm;
    c.scissor = {x0, x1, y0, y1};
    return c;
  }
  std::uint32_t pixel(const GsContextRegs& c, std::uint32_t x, std::uint32_t y) {
    // FBP counts pages while the pixel accessors take a block address, 32 blocks to a page, so FBP
    // 4 becomes 128.
    return backend->readPixelRaw(c.frame.psm, c.frame.fbp * 32, c.frame.fbw, x, y);
  }

  // Declared before the backend, so it is destroyed after it: the backend is given a raw pointer
  // into this vector.
  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST_F(Fill, FillsTheScissorRectangleInclusive) {
  const GsContextRegs c = context(GsPsm::CT32, 10, 19, 5, 7);
  EXPECT_EQ(backend->fillRect(c, 0x80112233), 1u);
  EXPECT_EQ(pixel(c, 10, 5), 0x80112233u);
  EXPECT_EQ(pixel(c, 19, 7), 0x80112233u);
  EXPECT_EQ(pixel(c, 20, 7), 0u);
  EXPECT_EQ(pixel(c, 19, 8), 0u);
  EXPECT_EQ(pixel(c, 9, 5), 0u);
}

// With x0 = 30 beyond x1 = 20 the ends are not swapped: column 30 is drawn, and column 20 stays
// empty.
TEST_F(Fill, ReversedScissorFillsOneColumn) {
  const GsContextRegs c = context(GsPsm::CT32, 30, 20, 0, 3);
  EXPECT_EQ(backend->fillRect(c, 0xFF0000FF), 1u);
  for (std::uint32_t y = 0; y <= 3; ++y) EXPECT_EQ(pixel(c, 30, y), 0xFF0000FFu);
  EXPECT_EQ(pixel(c, 29, 0), 0u);
  EXPECT_EQ(pixel(c, 31, 0), 0u);
  EXPECT_EQ(pixel(c, 20, 0), 0u);
}

TEST_F(Fill, MaskAndFbaOnTrueColour) {
  GsContextRegs c = context(GsPsm::CT32, 0, 3, 0, 0);
  backend->writePixelRaw(c.frame.psm, c.frame.fbp * 32, c.frame.fbw, 1, 0, 0x12ABCDEF);
  c.frame.fbmsk = 0xFF000000;  // every stored alpha byte stays
  EXPECT_EQ(backend->fillRect(c, 0x40102030), 1u);
  EXPECT_EQ(pixel(c, 0, 0), 0x00102030u);
  EXPECT_EQ(pixel(c, 1, 0), 0x12102030u);
  c.frame.fbmsk = 0;
  // FBA sets the top alpha bit of what is stored: 0x40 | 0x80 gives 0xC0.
  c.fba = 1;
  backend->fillRect(c, 0x40102030);
  EXPECT_EQ(pixel(c, 2, 0), 0xC0102030u);
  // PSMCT24 takes no FBA and its writer keeps the stored top byte.
  GsContextRegs c24 = context(GsPsm::CT24, 0, 0, 1, 1);
  c24.fba = 1;
  // Planted and read back as CT32, since a CT24 access does not cover the top byte under test.
  backend->writePixelRaw(GsPsm::CT32, c24.frame.fbp * 32, c24.frame.fbw, 0, 1, 0x55000000);
  EXPECT_EQ(backend->fillRect(c24, 0x40102030), 1u);
  EXPECT_EQ(backend->readPixelRaw(GsPsm::CT32, c24.frame.fbp * 32, c24.frame.fbw, 0, 1), 0x55102030u);
}

TEST_F(Fill, SixteenBitAlphaBitFromHalfAlphaAndItsMask) {
  const struct {
    std::uint32_t colour;
    std::uint32_t fbmsk;
    std::uint32_t expected;
  } cases[] = {
      {0x40FFFFFF, 0, 0xFFFF},         // alpha 0x40 sets the A bit
      {0x3FFFFFFF, 0, 0x7FFF},         // 0x3F leaves it clear
      {0x00F80800, 0, 0x7C20},         // B 0xF8 >> 3 at bit 10, G 0x08 >> 3 at bit 5
      {0x3F0000F8, 0x1F, 0x0015},      // R5 of the stored 0x15 kept
  };
  for (std::uint8_t psm : {GsPsm::CT16, GsPsm::CT16S}) {
    for (const auto& k : cases) {
      GsContextRegs c = context(psm, 0, 0, 0, 0);
      // The mask acts on the packed 16-bit value. Scaled down like a colour channel, 0x1F would
      // become 3 and keep two bits, giving 0x1D instead of 0x15.
      c.frame.fbmsk = k.fbmsk;
      // Seeded anew for each case, so unmasked fills must also show that the old 0x15 is gone.
      backend->writePixelRaw(psm, c.frame.fbp * 32, c.frame.fbw, 0, 0, 0x15);
      EXPECT_EQ(backend->fillRect(c, k.colour), 1u);
      EXPECT_EQ(pixel(c, 0, 0), k.expected) << std::hex << k.colour << " psm " << int(psm);
    }
  }
}

TEST_F(Fill, OtherFormatsAndMissingBuffersWriteNothing) {
  GsContextRegs t8 = context(GsPsm::T8, 0, 7, 0, 7);
  const std::uint64_t before = backend->changeTracking().changeStamp;
  EXPECT_EQ(backend->fillRect(t8, 0xFFFFFFFF), 0u);
  // ASSERT stops at the first stray byte instead of reporting a failure for each one in the whole
  // memory.
  for (std::uint8_t b : vram) ASSERT_EQ(b, 0);
  // The pages are stamped all the same.
  EXPECT_GT(backend->changeTracking().changeStamp, before);
  GsContextRegs noWidth = context(GsPsm::CT32, 0, 7, 0, 7);
  noWidth.frame.fbw = 0;
  EXPECT_EQ(backend->fillRect(noWidth, 0xFFFFFFFF), 0u);
  GSCpuBackend detached;
  EXPECT_EQ(detached.fillRect(context(GsPsm::CT32, 0, 1, 0, 1), 0xFFFFFFFF), 0u);
}

TEST_F(Fill, StampsThePagesOfTheRectangleAndClearsTheirTextureFlags) {
  const GsContextRegs c = context(GsPsm::CT32, 0, 100, 0, 40);  // pages 64 x 32: two by two
  GsChangeTracker& t = backend->changeTracking();
  const GsSwizzle layout = GsSwizzle::make(GsPsm::CT32, c.frame.fbp * 32, c.frame.fbw);
  t.markTexturePages(layout, 0, 0, 100, 40);
  // Taken after the marking, so a page stamp above it can only come from the fill.
  const std::uint64_t before = t.changeStamp;
  backend->fillRect(c, 1);
  // A buffer row is FBW = 10 pages, so the page below is 10 further on: the fill touches pages 4,
  // 5, 14 and 15.
  const std::uint32_t first = c.frame.fbp;
  for (std::uint32_t page : {first, first + 1, first + 10, first + 11}) {
    EXPECT_GT(t.pageWriteStamp[page], before) << page;
    EXPECT_GT(t.pageRenderStamp[page], before) << page;
    EXPECT_GT(t.pageContentStamp[page], before) << page;
    EXPECT_EQ(t.pageTextureFlag[page], 0) << page;
  }
  EXPECT_EQ(t.pageWriteStamp[first + 2], t.pageWriteStamp[first + 20]);  // outside: untouched alike
  EXPECT_LE(t.pageWriteStamp[first + 2], before);
}

}  // namespace
