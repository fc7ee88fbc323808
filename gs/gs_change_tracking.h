#pragma once

// Change stamps over GS local memory. Caches never watch memory: every writer
// leaves stamps from one 64-bit counter in per-page and per-block arrays, and
// a cache asks whether anything in its rectangle changed since the stamp it
// recorded when it last validated itself.

#include <cstdint>

#include "gs/gs_swizzle.h"
#include "gs/gs_types.h"

// 64-bit content hash of uploads and their blocks.
std::uint64_t hashBytes(const void* bytes, std::uint64_t count);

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

  // Page and block of a byte address.
  static std::uint32_t pageOf(std::uint32_t byteAddress) { return (byteAddress / kGsPageBytes) % kGsPageCount; }
  static std::uint32_t blockOf(std::uint32_t byteAddress) { return (byteAddress / kGsBlockBytes) % kGsBlockCount; }

 private:
  void clearTextureFlag(std::uint32_t page);
};
