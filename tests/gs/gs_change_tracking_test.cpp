/*
 * Checks the byte hash against fixed values and checks how writes to GS local memory are recorded.
 * A marking call advances one shared counter and stores the new value for the pages or blocks it
 * covers; a query then tells whether a rectangle holds a stamp newer than one the caller kept.
 * Expected stamps are literal numbers, so the order of calls inside a test matters: an extra mark
 * would shift every later value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "gs/gs_change_tracking.h"

namespace {

// Byte i is i * mul + add, cut to its low 8 bits: sequence(100, 7, 3) starts 3, 10, 17 and wraps
// past 255 at i = 37, where 262 becomes 6.
std::vector<std::uint8_t> sequence(std::size_t n, std::uint32_t mul = 1, std::uint32_t add = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * mul + add);
  return v;
}

TEST(HashBytes, KnownValues) {
  // Values from a separate implementation of the same definition.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t hash;
  };
  // An empty vector's data() may be null, so the first case also relies on hashBytes reading
  // nothing when the length is 0.
  const Case cases[] = {
      {{}, 0x32276ea2b5114c2bull},
      {{'a', 'b', 'c'}, 0x36f9098e50d53defull},
      {sequence(31), 0x955fcb08c6ebea12ull},   // tail loop only
      {sequence(32), 0xe74df4227dbd453dull},   // one lane round, no tail
      {sequence(100, 7, 3), 0xa85fcf1e63f7979full},  // three rounds and a tail
  };
  for (const Case& c : cases) EXPECT_EQ(hashBytes(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes.size();
}

TEST(HashBytes, EveryByteAndTheLengthCount) {
  std::vector<std::uint8_t> data = sequence(257, 13, 5);
  const std::uint64_t base = hashBytes(data.data(), data.size());
  // Steps of 17 visit 0, 17, ... 255, sixteen positions that each fall at a different offset
  // within a 32-byte round.
  for (std::size_t i = 0; i < data.size(); i += 17) {
    data[i] ^= 1;
    EXPECT_NE(hashBytes(data.data(), data.size()), base) << i;
    // Flipping the bit back keeps each comparison at exactly one bit away from the base data.
    data[i] ^= 1;
  }
  // With all bytes zero, the inputs of each pair differ in length alone, so the length itself must
  // enter the hash.
  std::vector<std::uint8_t> zeros(64, 0);
  EXPECT_NE(hashBytes(zeros.data(), 32), hashBytes(zeros.data(), 64));
  EXPECT_NE(hashBytes(zeros.data(), 0), hashBytes(zeros.data(), 1));
}

class ChangeTracking : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the counter starts at 1 and the first mark
  // stores 2, whichever tests ran before.
  std::unique_ptr<GsChangeTracker> tracker = std::make_unique<GsChangeTracker>();
};

TEST_F(ChangeTracking, StartsAtOneWithEverythingClear) {
  EXPECT_EQ(tracker->changeStamp, 1u);
  EXPECT_EQ(tracker->textureFlagGeneration, 1u);
  // 16 units are 1024 pixels, and a CT32 page is 64 x 32, so the rectangle below spans 16 x 32 =
  // 512 pages.
  const GsSwizzle all = GsSwizzle::make(GsPsm::CT32, 0, 16);
  EXPECT_FALSE(tracker->pagesWrittenSince(all, 0, 0, 1023, 1023, 0));
}

TEST_F(ChangeTracking, EmptyRectanglesMarkNothingAndReportNoChange) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT32, 0, 10);
  tracker->markPagesWritten(b, 10, 10, 9, 20, true);
  tracker->markPagesWritten(b, 10, 10, 20, 9, true);
  EXPECT_EQ(tracker->changeStamp, 1u);
  // Gives the pages a stamp of 2 first, so that the false results below come from the empty
  // rectangles and not from clear stamps.
  tracker->markPagesWritten(b, 0, 0, 639, 447, true);
  EXPECT_FALSE(tracker->pagesChangedSince(b, 5, 5, 4, 5, 0));
  EXPECT_FALSE(tracker->pagesWrittenSince(b, 5, 5, 5, 4, 0));
  // A format without an arrangement marks nothing either.
  tracker->markPagesWritten(GsSwizzle::make(0x09, 0, 1), 0, 0, 10, 10, true);
  EXPECT_EQ(tracker->changeStamp, 2u);
}

TEST_F(ChangeTracking, MarksThePagesOfTheRectangleOnly) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT32, 32 * 10, 4);  // base page 10, 4 pages wide
  tracker->markPagesWritten(b, 70, 40, 130, 40, false);           // columns 1..2 of page row 1
  EXPECT_EQ(tracker->changeStamp, 2u);
  for (std::uint32_t page = 0; page < kGsPageCount; ++page) {
    // Page = base + row * width + column: 10 + 1 * 4 + 1 = 15 and 10 + 1 * 4 + 2 = 16.
    const bool expected = page == 10 + 4 + 1 || page == 10 + 4 + 2;
    EXPECT_EQ(tracker->pageWriteStamp[page], expected ? 2u : 0u) << page;
    EXPECT_EQ(tracker->pageRenderStamp[page], expected ? 2u : 0u) << page;
    EXPECT_EQ(tracker->pageContentStamp[page], 0u) << page;  // content flag false
  }
  // The comparison is strict: stamp 2 is newer than 1 but not newer than 2, so a caller that keeps
  // the current counter sees just later writes.
  EXPECT_TRUE(tracker->pagesWrittenSince(b, 64, 32, 64, 32, 1));
  EXPECT_FALSE(tracker->pagesWrittenSince(b, 64, 32, 64, 32, 2));
  EXPECT_FALSE(tracker->pagesChangedSince(b, 64, 32, 64, 32, 1));
  EXPECT_FALSE(tracker->pagesWrittenSince(b, 0, 0, 63, 31, 1));

  tracker->markPagesWritten(b, 0, 0, 0, 0, true);
  EXPECT_EQ(tracker->pageContentStamp[10], 3u);
  EXPECT_TRUE(tracker->pagesChangedSince(b, 0, 0, 5, 5, 2));
}

TEST_F(ChangeTracking, NegativeCoordinatesCountAsZero) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT32, 0, 2);
  // Both corners clamp to 0, which leaves the single pixel (0, 0) and not an empty rectangle, so
  // page 0 is marked.
  tracker->markPagesWritten(b, -100, -5, -1, -1, true);
  EXPECT_EQ(tracker->pageContentStamp[0], 2u);
  EXPECT_EQ(tracker->pageContentStamp[1], 0u);
}

TEST_F(ChangeTracking, MidPageBuffersAlsoMarkTheNextPageAndWrapAtTheEnd) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT16, 511 * 32 + 4, 1);  // page 511, start block 4
  tracker->markPagesWritten(b, 0, 0, 10, 10, true);
  EXPECT_EQ(tracker->pageContentStamp[511], 2u);
  // The buffer's first page starts 4 blocks into page 511 and so runs on into page (511 + 1) mod
  // 512 = 0. Marking goes by page: page 0 is stamped although these few pixels lie in the first
  // blocks.
  EXPECT_EQ(tracker->pageContentStamp[0], 2u);
  EXPECT_EQ(tracker->pageContentStamp[1], 0u);
  // A page-aligned buffer one page further down wraps to page 0 alone.
  tracker->markPagesWritten(GsSwizzle::make(GsPsm::CT32, 511 * 32, 1), 0, 32, 0, 32, true);
  EXPECT_EQ(tracker->pageContentStamp[0], 3u);
  EXPECT_EQ(tracker->pageContentStamp[511], 2u);
}

TEST_F(ChangeTracking, BlocksUploadedSince) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT32, 0, 1);
  // Pixel (8, 8) of CT32 lies in block 3.
  tracker->blockUploadStamp[3] = 5;
  tracker->lastUploadStamp = 4;  // older than the block stamp: nothing is looked at
  EXPECT_FALSE(tracker->blocksUploadedSince(b, 0, 0, 63, 31, 4));
  // lastUploadStamp is an upper bound on the block stamps that lets a query stop early. It must be
  // raised along with any block stamp set by hand, or the block is never examined.
  tracker->lastUploadStamp = 5;
  EXPECT_TRUE(tracker->blocksUploadedSince(b, 0, 0, 63, 31, 4));
  EXPECT_TRUE(tracker->blocksUploadedSince(b, 9, 9, 9, 9, 4));   // aligned down to the block
  EXPECT_FALSE(tracker->blocksUploadedSince(b, 0, 0, 7, 31, 4));  // first block column only
  EXPECT_FALSE(tracker->blocksUploadedSince(b, 0, 0, 63, 31, 5));
  EXPECT_FALSE(tracker->blocksUploadedSince(b, 9, 9, 8, 9, 4));   // empty
  // 4-bit buffers step 32 x 16 pixels: (32, 0) is block 2 of T4.
  tracker->blockUploadStamp[2] = 6;
  tracker->lastUploadStamp = 6;
  const GsSwizzle t4 = GsSwizzle::make(GsPsm::T4, 0, 2);
  EXPECT_TRUE(tracker->blocksUploadedSince(t4, 40, 3, 40, 3, 5));
  // Stamp 6 is newer than 5, so the blocks are examined here, but this rectangle covers block 0
  // alone.
  EXPECT_FALSE(tracker->blocksUploadedSince(t4, 0, 0, 31, 15, 5));
}

TEST_F(ChangeTracking, UploadsListTheCopiedPaletteBlocksTheyWrite) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT32, 0, 1);
  std::vector<std::uint8_t> listed(kGsBlockCount, 0);
  listed[3] = 1;  // pixel (8, 8)
  listed[4] = 1;  // pixel (16, 0): outside the rows written below
  // The stale entry shows that the call replaces the list and does not append to it.
  std::vector<GsClutBlockHit> hits = {{99, 1, 1}};
  // Columns 10..12 and rows 5..9 touch the blocks at (8, 0) and (8, 8), which are 1 and 3. Both
  // are written, but only 3 is also listed, and its hit carries the block's corner, not the first
  // pixel written.
  tracker->markUploadWritten(b, 10, 5, 12, 9, 32, 7, listed.data(), hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].block, 3u);
  EXPECT_EQ(hits[0].x, 8u);
  EXPECT_EQ(hits[0].y, 8u);
  EXPECT_EQ(tracker->blockUploadStamp[1], tracker->changeStamp);  // (8, 0): rows 5..7
  EXPECT_EQ(tracker->blockUploadStamp[0], 0u);                    // columns 0..7 not written
  // Without a list, or for an empty rectangle, nothing is listed; the empty
  // rectangle stamps nothing.
  tracker->markUploadWritten(b, 10, 5, 12, 9, 32, 7, nullptr, hits);
  EXPECT_TRUE(hits.empty());
  // Read after the call without a list, so that the comparison below covers the empty rectangle
  // alone.
  const std::uint64_t stamp = tracker->changeStamp;
  hits.push_back({1, 2, 3});
  tracker->markUploadWritten(b, 10, 5, 9, 9, 32, 7, listed.data(), hits);
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(tracker->changeStamp, stamp);
}

TEST_F(ChangeTracking, TextureFlagsAndTheirGeneration) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT32, 0, 1);
  tracker->markTexturePages(b, 0, 0, 63, 63);  // pages 0 and 1
  EXPECT_EQ(tracker->pageTextureFlag[0], 1);
  EXPECT_EQ(tracker->pageTextureFlag[1], 1);
  // Setting flags leaves the generation as it is; it moves when a write clears a flag that was
  // set.
  EXPECT_EQ(tracker->textureFlagGeneration, 1u);
  tracker->markPagesWritten(b, 0, 0, 0, 0, false);
  EXPECT_EQ(tracker->pageTextureFlag[0], 0);
  EXPECT_EQ(tracker->pageTextureFlag[1], 1);
  EXPECT_EQ(tracker->textureFlagGeneration, 2u);
  tracker->markPagesWritten(b, 0, 0, 0, 0, false);  // already clear: no count
  EXPECT_EQ(tracker->textureFlagGeneration, 2u);
  tracker->stampAllPages();
  EXPECT_EQ(tracker->pageTextureFlag[1], 0);
  EXPECT_EQ(tracker->textureFlagGeneration, 3u);
}

TEST_F(ChangeTracking, StampAllPagesAndTheWrappedCounter) {
  tracker->stampAllPages();
  for (std::uint32_t p = 0; p < kGsPageCount; ++p) {
    ASSERT_EQ(tracker->pageWriteStamp[p], 2u);
    ASSERT_EQ(tracker->pageRenderStamp[p], 2u);
    ASSERT_EQ(tracker->pageContentStamp[p], 2u);
  }
  // The next increment overflows to 0, which is well defined for an unsigned counter, and the
  // pages take that 0 in place of their 2.
  tracker->changeStamp = ~std::uint64_t{0};
  tracker->stampAllPages();
  EXPECT_EQ(tracker->changeStamp, 0u);
  EXPECT_EQ(tracker->pageWriteStamp[7], 0u);
  EXPECT_EQ(tracker->pageContentStamp[511], 0u);
}

TEST_F(ChangeTracking, PixelWritesStampAllThreeArraysButNotForNegativeCoordinates) {
  const GsSwizzle b = GsSwizzle::make(GsPsm::CT32, 33, 1);  // page 1, mid-page
  // Sets the flag first, so that finding it 0 below shows the pixel write cleared it.
  tracker->markTexturePages(b, 0, 0, 0, 0);
  tracker->markPixelWritten(b, 0, 0);
  EXPECT_EQ(tracker->pageWriteStamp[1], 2u);
  EXPECT_EQ(tracker->pageRenderStamp[1], 2u);
  EXPECT_EQ(tracker->pageContentStamp[1], 2u);
  EXPECT_EQ(tracker->pageContentStamp[2], 2u);
  EXPECT_EQ(tracker->pageTextureFlag[1], 0);
  // A negative pixel is dropped, whereas a rectangle's negative corner is clamped to 0. Had either
  // call marked a page, its stamp would exceed 2.
  tracker->markPixelWritten(b, 0, -1);
  tracker->markPixelWritten(b, -1, 0);
  for (std::uint32_t p = 0; p < kGsPageCount; ++p) ASSERT_LE(tracker->pageWriteStamp[p], 2u);
}

}  // namespace
