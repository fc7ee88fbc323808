#include "gs/gs_change_tracking.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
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
  const std::uint32_t c0 = ux0 >> b.pageWidthLog2, c1 = ux1 >> b.pageWidthLog2;
  const std::uint32_t r0 = uy0 >> b.pageHeightLog2, r1 = uy1 >> b.pageHeightLog2;
  // Pages repeat every 512 columns or rows, so no more need visiting.
  const std::uint32_t cols = std::min<std::uint32_t>(c1 - c0 + 1, kGsPageCount);
  const std::uint32_t rows = std::min<std::uint32_t>(r1 - r0 + 1, kGsPageCount);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint32_t page = (b.basePage + (r0 + r) * b.widthInPages + c0 + c) % kGsPageCount;
      if (f(page)) return true;
      if (b.spansTwoPages && f((page + 1) % kGsPageCount)) return true;
    }
  }
  return false;
}

}  // namespace

std::uint64_t hashBytes(const void* bytes, std::uint64_t count) {
  const std::uint8_t* p = static_cast<const std::uint8_t*>(bytes);
  std::uint64_t lanes[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                            0x082efa98ec4e6c89ull};
  std::uint64_t left = count;
  while (left >= 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * k, 8);  // little-endian host
      lanes[k] = (lanes[k] ^ w) * kGolden;
      lanes[k] ^= lanes[k] >> 29;
    }
    p += 32;
    left -= 32;
  }
  std::uint64_t h = count;
  for (int k = 0; k < 4; ++k) {
    h = (h ^ lanes[k]) * kMix;
    h ^= h >> 31;
  }
  for (std::uint64_t i = 0; i < left; ++i) h = (h ^ p[i]) * kTailPrime;
  return h ^ (h >> 32);
}

void GsChangeTracker::clearTextureFlag(std::uint32_t page) {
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
    if (content) pageContentStamp[page] = stamp;
    clearTextureFlag(page);
    return false;
  });
}

bool GsChangeTracker::pagesChangedSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1,
                                        std::uint64_t stamp) const {
  return forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) { return pageContentStamp[page] > stamp; });
}

bool GsChangeTracker::pagesWrittenSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1,
                                        std::uint64_t stamp) const {
  return forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) { return pageWriteStamp[page] > stamp; });
}

bool GsChangeTracker::blocksUploadedSince(const GsSwizzle& buffer, int x0, int y0, int x1, int y1,
                                          std::uint64_t stamp) const {
  if (lastUploadStamp <= stamp) return false;
  if (!buffer.table || x1 < x0 || y1 < y0) return false;
  const std::uint32_t blockWidth = buffer.bitsPerPixel == 32 ? 8 : buffer.bitsPerPixel == 4 ? 32 : 16;
  const std::uint32_t blockHeight = buffer.bitsPerPixel >= 16 ? 8 : 16;
  const std::uint32_t ux0 = static_cast<std::uint32_t>(std::max(x0, 0)) & ~(blockWidth - 1);
  const std::uint32_t uy0 = static_cast<std::uint32_t>(std::max(y0, 0)) & ~(blockHeight - 1);
  const std::uint32_t ux1 = static_cast<std::uint32_t>(std::max(x1, 0));
  const std::uint32_t uy1 = static_cast<std::uint32_t>(std::max(y1, 0));
  for (std::uint64_t y = uy0; y <= uy1; y += blockHeight) {
    for (std::uint64_t x = ux0; x <= ux1; x += blockWidth) {
      const std::uint32_t block =
          blockOf(buffer.byteAddress(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
      if (blockUploadStamp[block] > stamp) return true;
    }
  }
  return false;
}

void GsChangeTracker::markTexturePages(const GsSwizzle& buffer, int x0, int y0, int x1, int y1) {
  forEachPage(buffer, x0, y0, x1, y1, [&](std::uint32_t page) {
    pageTextureFlag[page] = 1;
    return false;
  });
}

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
  if (x < 0 || y < 0) return;
  forEachPage(buffer, x, y, x, y, [&](std::uint32_t page) {
    pageWriteStamp[page] = stamp;
    pageRenderStamp[page] = stamp;
    pageContentStamp[page] = stamp;
    clearTextureFlag(page);
    return false;
  });
}
