#pragma once

// Change stamps over GS local memory. Caches never watch memory: every writer
// leaves stamps from one 64-bit counter in per-page and per-block arrays, and
// a cache asks whether anything in its rectangle changed since the stamp it
// recorded when it last validated itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gs/gs_swizzle.h"
#include "gs/gs_types.h"

// 64-bit content hash of uploads and their blocks.
std::uint64_t hashBytes(const void* bytes, std::uint64_t count);

// The back end's maps by a 64-bit key (uploads, decoded copies, palettes),
// hashed with FNV-1a over the key's bytes.
struct GsUploadKeyHash {
  std::size_t operator()(std::uint64_t key) const noexcept;
};

// The multiplier of the upload hashes, and the mixing step built on it.
inline constexpr std::uint64_t kGsHashGolden = 0x9e3779b97f4a7c15ull;
inline std::uint64_t gsHashMix(std::uint64_t v) {
  const std::uint64_t u = v * kGsHashGolden;
  return u ^ (u >> 32);
}

// The block grid of a format: 8 x 8 pixels at 32 bits, 32 x 16 at 4 bits,
// 16 x 8 at 16 bits and 16 x 16 at 8 bits (bpp as stored).
inline std::uint32_t gsBlockWidth(std::uint32_t bitsPerPixel) {
  return bitsPerPixel == 32 ? 8 : bitsPerPixel == 4 ? 32 : 16;
}
inline std::uint32_t gsBlockHeight(std::uint32_t bitsPerPixel) { return bitsPerPixel >= 16 ? 8 : 16; }

// Calls f(block, x, y) for every block-aligned position (x, y) from (x0, y0)
// aligned down to the block size up to (x1, y1), with the block that pixel
// lies in; negative coordinates count as 0. Nothing without a table or for an
// empty rectangle. Stops early when f returns true, and returns whether it did.
template <typename F>
bool gsForEachBlock(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, F&& f) {
  if (!buffer.table || x1 < x0 || y1 < y0) return false;
  const std::uint32_t blockWidth = gsBlockWidth(buffer.bitsPerPixel);
  const std::uint32_t blockHeight = gsBlockHeight(buffer.bitsPerPixel);
  const std::uint32_t ux0 = static_cast<std::uint32_t>(std::max(x0, 0)) & ~(blockWidth - 1);
  const std::uint32_t uy0 = static_cast<std::uint32_t>(std::max(y0, 0)) & ~(blockHeight - 1);
  const std::uint32_t ux1 = static_cast<std::uint32_t>(std::max(x1, 0));
  const std::uint32_t uy1 = static_cast<std::uint32_t>(std::max(y1, 0));
  for (std::uint64_t y = uy0; y <= uy1; y += blockHeight) {
    for (std::uint64_t x = ux0; x <= ux1; x += blockWidth) {
      const std::uint32_t bx = static_cast<std::uint32_t>(x), by = static_cast<std::uint32_t>(y);
      if (f((buffer.byteAddress(bx, by) / kGsBlockBytes) % kGsBlockCount, bx, by)) return true;
    }
  }
  return false;
}

// A block that an upload wrote and that some CLUT-source record lists, with
// the transfer-buffer pixel of its top-left corner.
struct GsClutBlockHit {
  std::uint32_t block = 0;
  std::uint32_t x = 0, y = 0;
};

struct GsChangeTracker {
  std::uint64_t changeStamp = 1;
  std::uint64_t pageWriteStamp[kGsPageCount] = {};    // any change
  std::uint64_t pageRenderStamp[kGsPageCount] = {};   // any change but an upload
  std::uint64_t pageContentStamp[kGsPageCount] = {};  // a change other than an upload that rewrote bytes
  std::uint64_t blockUploadStamp[kGsBlockCount] = {};
  std::uint64_t lastUploadStamp = 0;
  std::uint64_t blockContentHash[kGsBlockCount] = {};  // 0 = none recorded
  std::uint64_t pageUploadStamp[kGsPageCount] = {};
  std::uint32_t pageUploadLayout[kGsPageCount] = {};
  std::uint8_t pageTextureFlag[kGsPageCount] = {};
  std::uint64_t textureFlagGeneration = 1;
  std::uint64_t blockGpuWordMask[kGsBlockCount] = {};
  std::uint64_t blockGpuMaskStamp[kGsBlockCount] = {};

  // Stamps the pages of a rectangle as written (and their content as
  // rewritten when `content`); clears their texture flags.
  void markPagesWritten(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, bool content);
  // True when a page of the rectangle changed (content stamp) after `stamp`.
  bool pagesChangedSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, std::uint64_t stamp) const;
  // The same on the write stamp, which also sees uploads.
  bool pagesWrittenSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, std::uint64_t stamp) const;
  // True when an upload after `stamp` wrote a block of the rectangle.
  bool blocksUploadedSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, std::uint64_t stamp) const;
  // Notes that a texture was read from the rectangle's pages.
  void markTexturePages(const GsSwizzle& buffer, int x0, int y0, int x1, int y1);
  // Stamps every page anew.
  void stampAllPages();
  // Stamps the page(s) of one pixel with all three page stamps; nothing for a
  // negative coordinate or a buffer without an arrangement.
  void markPixelWritten(const GsSwizzle& buffer, int x, int y);

  // What an upload leaves after writing rows y0..y1 of columns x0..x1 of its
  // rectangle (x0 its first column, y0 the first row written by this call):
  // a new stamp as `lastUploadStamp`; the pages of those rows get only their
  // write stamp and lose their texture flag; every block of the rows gets its
  // upload stamp and a content hash built from `blockHash` (0 for data whose
  // content is not known, which leaves 0), and its page the upload stamp and
  // the buffer's layout. Blocks that `clutSourceBlock` lists (one byte per
  // block; may be null) are appended to `hits`, which is emptied first.
  void markUploadWritten(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, std::uint32_t bitDepth,
                         std::uint64_t blockHash, const std::uint8_t* clutSourceBlock,
                         std::vector<GsClutBlockHit>& hits);
  // A transfer that arrived in pieces has finished over x0..x1, y0..y1: every
  // block wholly inside it that still holds uploaded content gets a hash
  // from `blockHash` and its position in the rectangle.
  void hashWholeBlocks(const GsSwizzle& buffer, int x0, int y0, int x1, int y1, std::uint64_t blockHash);
  // True when the block holds content an upload left and nothing rewrote since.
  bool blockContentKnown(std::uint32_t block) const {
    return blockContentHash[block] != 0 && blockUploadStamp[block] > pageContentStamp[block / kGsBlocksPerPage];
  }

  // Page and block of a byte address.
  static std::uint32_t pageOf(std::uint32_t byteAddress) { return (byteAddress / kGsPageBytes) % kGsPageCount; }
  static std::uint32_t blockOf(std::uint32_t byteAddress) { return (byteAddress / kGsBlockBytes) % kGsBlockCount; }

 private:
  void clearTextureFlag(std::uint32_t page);
};
