/*
 * Keeps stamps and hashes that let a cache tell whether a rectangle of GS memory changed since it
 * last looked. Each marking call that gets past its early checks takes one new value from a shared
 * counter and writes it to the pages it touches. Uploads leave the page content stamp alone and
 * record per-block stamps and hashes instead. A block's hash therefore counts only while its
 * upload stamp is newer than its page's content stamp, and this comparison ties the upload methods
 * to the others.
 */
#include "gs/gs_change_tracking.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t kMix = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t kTailPrime = 0x100000001b3ull;

// Calls f(page) for every page of the rectangle's page grid (and the page
// after each when the buffer starts inside a page); stops early when f
// returns true, and returns whether it did.
template <typename F>
bool forEachPage(const GsSwizzle& b, int x0, int y0, int x1, int y1, F&& f) {
  if (!b.table || x1 < x0 || y1 < y0) return false;
  const std::uint32_t ux0 = static_cast<std::uint32_t>(std::max(x0, 0));
  const std::uint32_t uy0 = static_cast<std::uint32_t>(std::max(y0, 0));
  const std::uint32_t ux1 = static_cast<std::uint32_t>(std::max(x1, 0));
  const std::uint32_t uy1 = static_cast<std::uint32_t>(std::max(y1, 0));
  // Both ends are inclusive: with pages 64 pixels wide, x 60..130 covers page columns 0 to 2.
  const std::uint32_t c0 = ux0 >> b.pageWidthLog2, c1 = ux1 >> b.pageWidthLog2;
  const std::uint32_t r0 = uy0 >> b.pageHeightLog2, r1 = uy1 >> b.pageHeightLog2;
  // Pages repeat every 512 columns or rows, so no more need visiting.
  const std::uint32_t cols = std::min<std::uint32_t>(c1 - c0 + 1, kGsPageCount);
  const std::uint32_t rows = std::min<std::uint32_t>(r1 - r0 + 1, kGsPageCount);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      // Pages past the end of memory wrap to the start: base page 510 with column 3 of the first
      // row gives 513 % 512 = 1.
      const std::uint32_t page = (b.basePage + (r0 + r) * b.widthInPages + c0 + c) % kGsPageCount;
      if (f(page)) return true;
      if (b.spansTwoPages && f((page + 1) % kGsPageCount)) return true;
    }
  }
  return false;
}

}  // namespace

// Takes 32 bytes per round in four independent lanes, then the remaining bytes singly; 70 bytes
// make two rounds and a tail of 6. With a count of 0 nothing is read.
std::uint64_t hashBytes(const void* bytes, std::uint64_t count) {
  const std::uint8_t* p = static_cast<const std::uint8_t*>(bytes);
  std::uint64_t lanes[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                            0x082efa98ec4e6c89ull};
  std::uint64_t left = count;
  while (left >= 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      // memcpy lets the input start at any alignment.
      std::memcpy(&w, p + 8 * k, 8);  // little-endian host
      lanes[k] = (lanes[k] ^ w) * kGsHashGolden;
      lanes[k] ^= lanes[k] >> 29;
    }
    p += 32;
    left -= 32;
  }
  // Starting from the length keeps it part of the result, and folding the lanes one after another
  // makes their order count.
  std::uint64_t h = count;
  for (int k = 0; k < 4; ++k) {
    h = (h ^ lanes[k]) * kMix;
    h ^= h >> 31;
  }
  for (std::uint64_t i = 0; i < left; ++i) h = (h ^ p[i]) * kTailPrime;
  return h ^ (h >> 32);
}

void GsChangeTracker::clearTextureFlag(std::uint32_t page) {
  // The generation moves only when a set flag is dropped, so writes to pages without the flag
  // leave it unchanged.
  if (pageTextureFlag[page]) {
    pageTextureFlag[page] = 0;
    ++textureFlagGeneration;
  }
}

void GsChangeTracker::markPagesWritten(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, bool content) {
  if (!buffer.table || x1 < x0 || y1 < y0) return;
  const std::uint64_t stamp = ++changeStamp;
  forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) {
    pageWriteStamp[page] = stamp;
    pageRenderStamp[page] = stamp;
    // Without `content`, pagesWrittenSince sees the write but pagesChangedSince does not, and
    // block hashes on the page stay valid.
    if (content) pageContentStamp[page] = stamp;
    clearTextureFlag(page);
    return false;
  });
}

bool GsChangeTracker::pagesChangedSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1,
                                        std::uint64_t stamp) const {
  // The test is strict: a change stamped 7 is not news to a caller holding 7, but one stamped 8
  // is. It works by whole pages, so a change beside the rectangle on the same page also counts.
  return forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) { return pageContentStamp[page] > stamp; });
}

bool GsChangeTracker::pagesWrittenSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1,
                                        std::uint64_t stamp) const {
  return forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) { return pageWriteStamp[page] > stamp; });
}

bool GsChangeTracker::blocksUploadedSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1,
                                          std::uint64_t stamp) const {
  // An upload sets this stamp together with its blocks' stamps, so when it is not newer the block
  // walk can be skipped.
  if (lastUploadStamp <= stamp) return false;
  return gsForEachBlock(buffer, x0, y0, x1, y1, [&](std::uint32_t block, std::uint32_t, std::uint32_t) {
    return blockUploadStamp[block] > stamp;
  });
}

void GsChangeTracker::markTexturePages(const GsSwizzle& buffer, int x0, int y0, int x1, int y1) {
  forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) {
    pageTextureFlag[page] = 1;
    return false;
  });
}

// Raising the content stamps also makes recorded block hashes count as unknown, without clearing
// them.
void GsChangeTracker::stampAllPages() {
  const std::uint64_t stamp = ++changeStamp;  // 0 once the counter has wrapped
  std::fill(std::begin(pageWriteStamp), std::end(pageWriteStamp), stamp);
  std::fill(std::begin(pageRenderStamp), std::end(pageRenderStamp), stamp);
  std::fill(std::begin(pageContentStamp), std::end(pageContentStamp), stamp);
  std::fill(std::begin(pageTextureFlag), std::end(pageTextureFlag), std::uint8_t{0});
  ++textureFlagGeneration;
}

void GsChangeTracker::markPixelWritten(const GsSwizzle& buffer, int x, int y) {
  if (!buffer.table) return;
  const std::uint64_t stamp = ++changeStamp;
  // forEachPage clamps negatives to 0, so without this test pixel (-3, 5) would stamp the page of
  // (0, 5).
  if (x < 0 || y < 0) return;
  forEachPage(buffer, x, y, x, y, [&](std::uint32_t page) {
    pageWriteStamp[page] = stamp;
    pageRenderStamp[page] = stamp;
    pageContentStamp[page] = stamp;
    clearTextureFlag(page);
    return false;
  });
}

namespace {

// A block position relative to a corner, each difference as 32 bits.
std::uint64_t relativePosition(std::uint32_t x, std::uint32_t y, int cornerX, int cornerY) {
  // The subtraction wraps within 32 bits before widening, so a block left of the corner cannot
  // disturb the y half: x 0 with corner 3 gives 0xFFFFFFFD.
  return std::uint64_t{x - static_cast<std::uint32_t>(cornerX)} << 32 | (y - static_cast<std::uint32_t>(cornerY));
}

// 0 is reserved for "none recorded", so a real hash of 0 is stored as 1.
std::uint64_t storedHash(std::uint64_t hash) { return hash == 0 ? 1 : hash; }

}  // namespace

void GsChangeTracker::markUploadWritten(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, std::uint32_t bitDepth,
                                        std::uint64_t blockHash, const std::uint8_t* clutSourceBlock,
                                        std::vector<GsClutBlockHit>& hits) {
  hits.clear();
  if (!buffer.table || x1 < x0 || y1 < y0) return;
  const std::uint64_t stamp = ++changeStamp;
  lastUploadStamp = stamp;
  // The content stamp must stay behind: set to this same stamp, it would make the blocks written
  // below fail the strict comparison in blockContentKnown.
  forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) {
    pageWriteStamp[page] = stamp;
    clearTextureFlag(page);
    return false;
  });
  const int blockWidth = static_cast<int>(gsBlockWidth(buffer.bitsPerPixel));
  const int blockHeight = static_cast<int>(gsBlockHeight(buffer.bitsPerPixel));
  // A width of 0 counts as 1, which keeps the modulo below defined.
  const std::uint32_t widthInPages = std::max<std::uint32_t>(buffer.widthInPages, 1);
  // Page width 2^6, base page 23, 10 pages per row and 32 bits pack to 0x06030A20. Only the base's
  // column within a row is kept, so base page 33 gives the same value.
  const std::uint32_t layout = std::uint32_t{buffer.pageWidthLog2} << 24 |
                               ((buffer.basePage % widthInPages) & 0xFF) << 16 | (widthInPages & 0xFF) << 8 |
                               buffer.bitsPerPixel;
  // When the depths differ, even a fully covered block goes to the combining branch.
  const bool sameDepth = bitDepth == buffer.bitsPerPixel;
  gsForEachBlock(buffer, x0, y0, x1, y1, [&](std::uint32_t block, std::uint32_t x, std::uint32_t y) {
    if (clutSourceBlock && clutSourceBlock[block]) hits.push_back({block, x, y});
    const std::uint64_t p = relativePosition(x, y, x0, y0);
    const int sx = static_cast<int>(x), sy = static_cast<int>(y);
    std::uint64_t hash = 0;
    if (blockHash == 0) {
      hash = 0;
    } else if (sameDepth && sx >= x0 && sx + blockWidth - 1 <= x1 && sy >= y0 && sy + blockHeight - 1 <= y1) {
      // The position is relative to the upload's corner, so blocks of one upload get different
      // inputs while the same upload elsewhere repeats its hashes.
      hash = storedHash(gsHashMix(blockHash ^ p));
    } else if (blockContentKnown(block)) {
      // Part of the block keeps what an earlier upload left: combine the two.
      const std::uint64_t e =
          std::uint64_t{static_cast<std::uint32_t>(x1 - sx)} << 32 | static_cast<std::uint32_t>(y1 - sy);
      // `p` and `e` locate the block from the rectangle's near and far corners, so the covered
      // part enters the hash: for x 4..20 and a block at 8 they hold 4 and 12.
      const std::uint64_t q = (e ^ p) * kGsHashGolden;
      const std::uint64_t r = (blockContentHash[block] ^ blockHash) * kGsHashGolden;
      const std::uint64_t t = (((r ^ q) >> 32) ^ r ^ q) * kGsHashGolden;
      hash = storedHash(t ^ (t >> 32));
    }
    // Stored only after the blockContentKnown test, which needs the old hash and stamp. A partly
    // covered block that was unknown stays at 0.
    blockContentHash[block] = hash;
    blockUploadStamp[block] = stamp;
    const std::uint32_t page = block / kGsBlocksPerPage;
    pageUploadStamp[page] = stamp;
    pageUploadLayout[page] = layout;
    return false;
  });
}

void GsChangeTracker::hashWholeBlocks(const GsSwizzle& buffer, int x0, int y0, int x1, int y1,
                                      std::uint64_t blockHash) {
  if (!buffer.table || x1 < x0 || y1 < y0 || x0 < 0 || y0 < 0) return;
  const int blockWidth = static_cast<int>(gsBlockWidth(buffer.bitsPerPixel));
  const int blockHeight = static_cast<int>(gsBlockHeight(buffer.bitsPerPixel));
  // Rounds up to the next block edge, as block sizes are powers of two: x0 = 5 with width 8 gives
  // 8. Partly covered blocks at the border keep their hashes.
  const int firstX = (x0 + blockWidth - 1) & ~(blockWidth - 1);
  const int firstY = (y0 + blockHeight - 1) & ~(blockHeight - 1);
  for (int y = firstY; y + blockHeight - 1 <= y1; y += blockHeight) {
    for (int x = firstX; x + blockWidth - 1 <= x1; x += blockWidth) {
      const std::uint32_t ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
      const std::uint32_t block = blockOf(buffer.byteAddress(ux, uy));
      // Unlike blockContentKnown, this accepts a hash of 0, which pieces of unknown content leave.
      // The formula matches the full-block case of markUploadWritten, so equal data hashes alike
      // either way, and no new stamp is taken.
      if (blockUploadStamp[block] > pageContentStamp[block / kGsBlocksPerPage])
        blockContentHash[block] = storedHash(gsHashMix(blockHash ^ relativePosition(ux, uy, x0, y0)));
    }
  }
}
