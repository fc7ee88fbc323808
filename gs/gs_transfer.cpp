// Image transfers of the software back end: host to local memory (IMAGE data
// and HWREG writes), local memory to host (packed at once, handed out by
// readBack) and local memory to local memory, with the bookkeeping an upload
// leaves for the caches over local memory. Every operation here holds the
// back end's mutex; the statistics and the trace counter are process-wide.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "gs/gs_transfer_blocks.h"
#include "platform/fnv1a.h"

namespace {

constexpr std::uint64_t kHeightMix = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t kPieceHashStart = 0xbb67ae8584caa73bull;
constexpr std::uint32_t kMemoryMask = kGsLocalMemorySize - 1;
constexpr std::size_t kMaxUploadRecords = 8192;
constexpr std::uint64_t kKeptBytesLimit = 1024;
constexpr std::uint64_t kStatsLineEvery = 20000;
constexpr std::uint64_t kPoolImageBytes = 4096;  // larger whole uploads are written by the raster pool

// ZANT_GS_UPLOAD_TRACE: "N" or "N:M", the first pieces of uploads N up to
// N + M - 1 (M 200 when not given) print a line.
struct UploadTrace {
  bool enabled = false;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

const UploadTrace& uploadTrace() {
  static const UploadTrace trace = [] {
    UploadTrace t;
    const char* v = std::getenv("ZANT_GS_UPLOAD_TRACE");
    if (!v || !*v) return t;
    char* end = nullptr;
    const long long first = std::strtoll(v, &end, 10);
    long long count = 200;
    if (end && *end == ':') count = std::strtoll(end + 1, nullptr, 10);
    t.enabled = count > 0;
    t.first = first < 0 ? 0 : static_cast<std::uint64_t>(first);
    t.count = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    return t;
  }();
  return trace;
}

// Counted over all back ends of the process.
constinit std::atomic<std::uint64_t> gUploadNumber{0};
struct UploadStats {
  std::atomic<std::uint64_t> uploads{0}, bytes{0}, inVram{0}, inVramBytes{0}, pieces{0};
  std::atomic<std::uint64_t> depthBytes[5] = {};  // 4, 8, 16, 24, 32 bits
};
constinit UploadStats gStats;

std::uint32_t depthSlot(std::uint32_t depth) {
  return depth == 4 ? 0 : depth == 8 ? 1 : depth == 16 ? 2 : depth == 24 ? 3 : 4;
}

void countWholeUpload(std::uint64_t bytes, bool inVram, std::uint32_t depth) {
  constexpr auto relaxed = std::memory_order_relaxed;
  gStats.bytes.fetch_add(bytes, relaxed);
  if (inVram) {
    gStats.inVram.fetch_add(1, relaxed);
    gStats.inVramBytes.fetch_add(bytes, relaxed);
  } else {
    gStats.depthBytes[depthSlot(depth)].fetch_add(bytes, relaxed);
  }
  const std::uint64_t uploads = gStats.uploads.fetch_add(1, relaxed) + 1;
  if (uploads % kStatsLineEvery != 0) return;
  auto mb = [](const std::atomic<std::uint64_t>& v) {
    return static_cast<unsigned long long>(v.load(std::memory_order_relaxed) / 1048576);
  };
  std::fprintf(stderr,
               "[gs-upload] %llu uploads (%llu MB), %llu already in VRAM (%llu MB), %llu arrived in pieces; "
               "written by depth: 4-bit %llu MB, 8-bit %llu MB, 16-bit %llu MB, 24-bit %llu MB, 32-bit %llu MB\n",
               static_cast<unsigned long long>(uploads), mb(gStats.bytes),
               static_cast<unsigned long long>(gStats.inVram.load(relaxed)), mb(gStats.inVramBytes),
               static_cast<unsigned long long>(gStats.pieces.load(relaxed)), mb(gStats.depthBytes[0]),
               mb(gStats.depthBytes[1]), mb(gStats.depthBytes[2]), mb(gStats.depthBytes[3]), mb(gStats.depthBytes[4]));
}

using gs_transfer_blocks::Store;

// One row segment: `count` pixels of row y from column x, the first taken
// from source pixel `source` of `bytes`.
template <Store S>
void writeSegment(std::uint8_t* memory, const GsSwizzle& d, std::uint32_t x, std::uint32_t y, std::uint32_t count,
                  const std::uint8_t* bytes, std::uint64_t source) {
  const std::uint32_t pageWidthLog2 = d.pageWidthLog2, pageWidth = 1u << pageWidthLog2;
  const std::uint32_t rowPage = d.basePage + d.widthInPages * (y >> d.pageHeightLog2);
  const std::uint16_t* rowTable = d.table + ((y & ((1u << d.pageHeightLog2) - 1)) << pageWidthLog2);
  const std::uint32_t unitsLog2 = d.unitsPerPageLog2;
  std::uint32_t i = 0;
  while (i < count) {
    const std::uint32_t cx = x + i;
    const std::uint32_t inPage = cx & (pageWidth - 1);
    const std::uint32_t length = std::min(count - i, pageWidth - inPage);
    const std::uint32_t pageUnit = (rowPage + (cx >> pageWidthLog2)) << unitsLog2;
    const std::uint16_t* t = rowTable + inPage;
    const std::uint64_t q = source + i;
    std::uint32_t k = 0;
    if constexpr (S == Store::Word) {
      // Pixels (even x, x + 1) are adjacent words of one 8-byte unit.
      if ((cx & 1) != 0) {
        std::memcpy(memory + (((pageUnit + t[0]) << 2) & kMemoryMask), bytes + q * 4, 4);
        k = 1;
      }
      for (; k + 1 < length; k += 2)
        std::memcpy(memory + (((pageUnit + t[k]) << 2) & kMemoryMask), bytes + (q + k) * 4, 8);
      if (k < length) std::memcpy(memory + (((pageUnit + t[k]) << 2) & kMemoryMask), bytes + (q + k) * 4, 4);
    } else if constexpr (S == Store::Word24) {
      for (; k < length; ++k) std::memcpy(memory + (((pageUnit + t[k]) << 2) & kMemoryMask), bytes + (q + k) * 3, 3);
    } else if constexpr (S == Store::Half) {
      for (; k < length; ++k) std::memcpy(memory + (((pageUnit + t[k]) << 1) & kMemoryMask), bytes + (q + k) * 2, 2);
    } else if constexpr (S == Store::Byte) {
      for (; k < length; ++k) memory[(pageUnit + t[k]) & kMemoryMask] = bytes[q + k];
    } else if constexpr (S == Store::HighByte) {
      for (; k < length; ++k) memory[(((pageUnit + t[k]) << 2) & kMemoryMask) + 3] = bytes[q + k];
    } else {
      for (; k < length; ++k) {
        const std::uint64_t n = q + k;
        const std::uint32_t value = (bytes[n >> 1] >> ((n & 1) * 4)) & 0xFu;
        const std::uint32_t unit = pageUnit + t[k];
        if constexpr (S == Store::Nibble) {
          std::uint8_t& b = memory[(unit >> 1) & kMemoryMask];
          const std::uint32_t shift = (unit & 1) * 4;
          b = static_cast<std::uint8_t>((b & ~(0xFu << shift)) | (value << shift));
        } else if constexpr (S == Store::HighLow) {
          std::uint8_t& b = memory[((unit << 2) & kMemoryMask) + 3];
          b = static_cast<std::uint8_t>((b & 0xF0u) | value);
        } else {
          std::uint8_t& b = memory[((unit << 2) & kMemoryMask) + 3];
          b = static_cast<std::uint8_t>((b & 0x0Fu) | (value << 4));
        }
      }
    }
    i += length;
  }
}

// Pixels first..end-1 in row order, segment by segment: the plain road, and
// the one that decides where two pixels of a transfer share a unit.
template <Store S>
void writeRows(std::uint8_t* memory, const GsSwizzle& d, std::uint32_t destX, std::uint32_t destY, std::uint32_t width,
               std::uint32_t first, std::uint32_t end, const std::uint8_t* bytes, std::uint32_t bytesStartPixel) {
  std::uint32_t p = first;
  while (p < end) {
    const std::uint32_t row = p / width, column = p % width;
    const std::uint32_t count = std::min(width - column, end - p);
    writeSegment<S>(memory, d, destX + column, destY + row, count, bytes, p - bytesStartPixel);
    p += count;
  }
}

// True when no two pixels of columns x0..x1 and rows y0..y1 share a unit:
// the buffer pages they fall in differ, also modulo the 512 pages of local
// memory (pixels share a unit only at one place of one page). Only then may
// they be written out of row order.
bool pixelsOwnTheirUnits(const GsSwizzle& d, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  const std::uint32_t across = (x1 >> d.pageWidthLog2) - (x0 >> d.pageWidthLog2) + 1;
  const std::uint32_t down = (y1 >> d.pageHeightLog2) - (y0 >> d.pageHeightLog2) + 1;
  if (down > 1 && d.widthInPages < across) return false;
  return std::uint64_t{d.widthInPages} * (down - 1) + across <= kGsPageCount;
}

// A rectangle's whole blocks: columns left..right-1 and rows top..bottom-1,
// block-aligned; empty when right <= left or bottom <= top.
struct BlockSpan {
  std::uint32_t left, right, top, bottom;
  bool empty() const { return right <= left || bottom <= top; }
};

template <Store S>
BlockSpan blockSpan(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  constexpr std::uint32_t w = 1u << gs_transfer_blocks::blockWidthLog2(S);
  constexpr std::uint32_t h = 1u << gs_transfer_blocks::blockHeightLog2(S);
  return {(x0 + w - 1) & ~(w - 1), x1 & ~(w - 1), (y0 + h - 1) & ~(h - 1), y1 & ~(h - 1)};
}

// Pixels first..end-1: the whole blocks among their complete rows a block at
// a time, the pixels around them in segments.
template <Store S>
void writeRange(std::uint8_t* memory, const GsSwizzle& d, std::uint32_t destX, std::uint32_t destY, std::uint32_t width,
                std::uint32_t first, std::uint32_t end, const std::uint8_t* bytes, std::uint32_t bytesStartPixel) {
  constexpr std::uint32_t blockHeight = 1u << gs_transfer_blocks::blockHeightLog2(S);
  const std::uint32_t top = destY + static_cast<std::uint32_t>((std::uint64_t{first} + width - 1) / width);
  const BlockSpan b = blockSpan<S>(destX, destX + width, top, destY + end / width);
  if (b.empty() ||
      !pixelsOwnTheirUnits(d, destX, destX + width - 1, destY + first / width, destY + (end - 1) / width)) {
    writeRows<S>(memory, d, destX, destY, width, first, end, bytes, bytesStartPixel);
    return;
  }
  writeRows<S>(memory, d, destX, destY, width, first, (b.top - destY) * width, bytes, bytesStartPixel);
  // The ragged columns beside the blocks, where there are any.
  if (b.left != destX || b.right != destX + width) {
    for (std::uint32_t y = b.top; y < b.bottom; ++y) {
      const std::uint64_t rowSource = std::uint64_t{y - destY} * width - bytesStartPixel;
      writeSegment<S>(memory, d, destX, y, b.left - destX, bytes, rowSource);
      writeSegment<S>(memory, d, b.right, y, destX + width - b.right, bytes, rowSource + b.right - destX);
    }
  }
  // The blocks page by page, each page's block rows in turn: its 8 KiB are
  // written together, not a slice of every page of a page row per block row
  // (the pixels own their units, so the order is free). The descriptor's
  // fields are read once (the stores into memory could change them for all
  // the compiler knows), a page's first unit once a page.
  const std::uint32_t pageWidthLog2 = d.pageWidthLog2, pageWidth = 1u << pageWidthLog2;
  const std::uint32_t pageHeightLog2 = d.pageHeightLog2, unitsLog2 = d.unitsPerPageLog2, bpp = d.bitsPerPixel;
  const std::uint32_t basePage = d.basePage, widthInPages = d.widthInPages;
  const std::uint16_t* table = d.table;
  const std::uint32_t pageHeight = 1u << pageHeightLog2;
  for (std::uint32_t pageTop = b.top; pageTop < b.bottom;) {
    const std::uint32_t pageBottom = std::min(b.bottom, (pageTop | (pageHeight - 1)) + 1);
    const std::uint32_t rowPage = basePage + widthInPages * (pageTop >> pageHeightLog2);
    for (std::uint32_t x = b.left; x < b.right;) {
      const std::uint32_t pageEnd = std::min(b.right, (x | (pageWidth - 1)) + 1);
      const std::uint32_t pageUnit = (rowPage + (x >> pageWidthLog2)) << unitsLog2;
      for (std::uint32_t y = pageTop; y < pageBottom; y += blockHeight) {
        const std::uint16_t* rowTable = table + ((y & (pageHeight - 1)) << pageWidthLog2);
        auto blockAt = [&](std::uint32_t bx) {
          return memory + ((((pageUnit + rowTable[bx & (pageWidth - 1)]) * bpp) >> 3) & kMemoryMask);
        };
        const std::uint64_t rowSource = std::uint64_t{y - destY} * width - bytesStartPixel;
        gs_transfer_blocks::encodeBlockRow<S>(blockAt, x, pageEnd, bytes, rowSource + (x - destX), width);
      }
      x = pageEnd;
    }
    pageTop = pageBottom;
  }
  writeRows<S>(memory, d, destX, destY, width, (b.bottom - destY) * width, end, bytes, bytesStartPixel);
}

// Row y's `count` pixels from column x into pixels n.. of the packed bytes,
// as the format's reader gives them: x and y wrap at 16 bits. A 4-bit pixel
// at an even n starts its byte (high nibble 0), one at an odd n completes it.
template <Store S>
void readSegment(const std::uint8_t* memory, const GsSwizzle& d, std::uint32_t x, std::uint32_t y,
                 std::uint32_t count, std::uint8_t* out, std::uint64_t n) {
  const std::uint32_t pageWidthLog2 = d.pageWidthLog2, pageWidth = 1u << pageWidthLog2;
  y &= 0xFFFF;
  const std::uint32_t rowPage = d.basePage + d.widthInPages * (y >> d.pageHeightLog2);
  const std::uint16_t* rowTable = d.table + ((y & ((1u << d.pageHeightLog2) - 1)) << pageWidthLog2);
  std::uint32_t i = 0;
  while (i < count) {
    const std::uint32_t cx = (x + i) & 0xFFFF;
    const std::uint32_t inPage = cx & (pageWidth - 1);
    const std::uint32_t length = std::min({count - i, pageWidth - inPage, 0x10000u - cx});
    const std::uint32_t pageUnit = (rowPage + (cx >> pageWidthLog2)) << d.unitsPerPageLog2;
    const std::uint16_t* t = rowTable + inPage;
    const std::uint64_t q = n + i;
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t unit = pageUnit + t[k];
      if constexpr (S == Store::Word) {
        std::memcpy(out + (q + k) * 4, memory + ((unit << 2) & kMemoryMask), 4);
      } else if constexpr (S == Store::Word24) {
        std::memcpy(out + (q + k) * 3, memory + ((unit << 2) & kMemoryMask), 3);
      } else if constexpr (S == Store::Half) {
        std::memcpy(out + (q + k) * 2, memory + ((unit << 1) & kMemoryMask), 2);
      } else if constexpr (S == Store::Byte) {
        out[q + k] = memory[unit & kMemoryMask];
      } else if constexpr (S == Store::HighByte) {
        out[q + k] = memory[((unit << 2) & kMemoryMask) + 3];
      } else {
        std::uint32_t value;
        if constexpr (S == Store::Nibble) value = memory[(unit >> 1) & kMemoryMask] >> ((unit & 1) * 4);
        else value = memory[((unit << 2) & kMemoryMask) + 3] >> (S == Store::HighHigh ? 4 : 0);
        value &= 0xFu;
        const std::uint64_t m = q + k;
        if ((m & 1) == 0) out[m >> 1] = static_cast<std::uint8_t>(value);
        else out[m >> 1] = static_cast<std::uint8_t>(out[m >> 1] | value << 4);
      }
    }
    i += length;
  }
}

// The packed host bytes of the rectangle at (x0, y0): whole blocks a block at
// a time, the pixels around them and rectangles that wrap at 16 bits in
// segments. 4-bit pixels go by blocks only while every block row starts a
// byte (even width and x0).
template <Store S>
void packRect(const std::uint8_t* memory, const GsSwizzle& d, std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
              std::uint32_t height, std::uint8_t* out) {
  constexpr std::uint32_t blockWidth = 1u << gs_transfer_blocks::blockWidthLog2(S);
  constexpr std::uint32_t blockHeight = 1u << gs_transfer_blocks::blockHeightLog2(S);
  const BlockSpan b = blockSpan<S>(x0, x0 + width, y0, y0 + height);
  const bool byBlocks = !b.empty() && x0 + width <= 0x10000 && y0 + height <= 0x10000 &&
                        (gs_transfer_blocks::packedBits(S) != 4 || ((x0 | width) & 1) == 0);
  auto rows = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t y = from; y < to; ++y)
      readSegment<S>(memory, d, x0, y, width, out, std::uint64_t{y - y0} * width);
  };
  if (!byBlocks) {
    rows(y0, y0 + height);
    return;
  }
  rows(y0, b.top);
  for (std::uint32_t y = b.top; y < b.bottom; ++y) {
    const std::uint64_t n = std::uint64_t{y - y0} * width;
    readSegment<S>(memory, d, x0, y, b.left - x0, out, n);
    readSegment<S>(memory, d, b.right, y, x0 + width - b.right, out, n + (b.right - x0));
  }
  for (std::uint32_t y = b.top; y < b.bottom; y += blockHeight) {
    const std::uint64_t n = std::uint64_t{y - y0} * width;
    for (std::uint32_t x = b.left; x < b.right; x += blockWidth)
      gs_transfer_blocks::decodeBlock<S>(memory + d.byteAddress(x, y), out, n + (x - x0), width);
  }
  rows(b.bottom, y0 + height);
}

// Calls f.template operator()<S>() with the store kind of a format; false
// for a format without one.
template <typename F>
bool withStore(std::uint32_t format, F&& f) {
  switch (format) {
    case GsPsm::CT32:
    case GsPsm::Z32:
      f.template operator()<Store::Word>();
      return true;
    case GsPsm::CT24:
    case GsPsm::Z24:
      f.template operator()<Store::Word24>();
      return true;
    case GsPsm::CT16:
    case GsPsm::CT16S:
    case GsPsm::Z16:
    case GsPsm::Z16S:
      f.template operator()<Store::Half>();
      return true;
    case GsPsm::T8:
      f.template operator()<Store::Byte>();
      return true;
    case GsPsm::T8H:
      f.template operator()<Store::HighByte>();
      return true;
    case GsPsm::T4:
      f.template operator()<Store::Nibble>();
      return true;
    case GsPsm::T4HL:
      f.template operator()<Store::HighLow>();
      return true;
    case GsPsm::T4HH:
      f.template operator()<Store::HighHigh>();
      return true;
    default:
      return false;
  }
}

std::uint64_t uploadKey(const TransferSetup& t, std::uint32_t destWidth) {
  std::uint64_t key = t.destBase;
  key = (key << 6) ^ destWidth;
  key = (key << 6) ^ t.destFormat;
  key = (key << 11) ^ t.destX;
  key = (key << 11) ^ t.destY;
  key <<= 16;
  return key ^ (std::uint64_t{t.width} * kGsHashGolden) ^ (std::uint64_t{t.height} * kHeightMix);
}

}  // namespace

std::size_t GsUploadKeyHash::operator()(std::uint64_t key) const noexcept {
  return static_cast<std::size_t>(zant::fnv1a64(key));
}

std::uint32_t gsTransferBitDepth(std::uint32_t psm) {
  switch (psm) {
    case GsPsm::CT32:
    case GsPsm::Z32:
      return 32;
    case GsPsm::CT24:
    case GsPsm::Z24:
      return 24;
    case GsPsm::CT16:
    case GsPsm::CT16S:
    case GsPsm::Z16:
    case GsPsm::Z16S:
      return 16;
    case GsPsm::T8:
    case GsPsm::T8H:
      return 8;
    case GsPsm::T4:
    case GsPsm::T4HL:
    case GsPsm::T4HH:
      return 4;
    default:
      return 0;
  }
}

std::uint32_t GSCpuBackend::writeTransferPixels(std::uint8_t* memory, const GsSwizzle& dest, std::uint8_t format,
                                                std::uint32_t bitsPerPixel, std::uint32_t destX, std::uint32_t destY,
                                                std::uint32_t width, std::uint32_t firstPixel, std::uint32_t endPixel,
                                                const std::uint8_t* bytes, std::uint64_t byteCount,
                                                std::uint32_t bytesStartPixel) {
  if (!memory || !dest.table || !bytes || bitsPerPixel == 0 || width == 0 || firstPixel < bytesStartPixel)
    return firstPixel;
  const std::uint64_t held = std::uint64_t{bytesStartPixel} + byteCount * 8 / bitsPerPixel;
  const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(endPixel, held));
  if (end <= firstPixel) return firstPixel;
  const bool known = withStore(format, [&]<Store S>() {
    writeRange<S>(memory, dest, destX, destY, width, firstPixel, end, bytes, bytesStartPixel);
  });
  if (!known) return firstPixel;
  return end;
}

void GSCpuBackend::writeWholeUpload(const GsSwizzle& dest, std::uint32_t depth, const std::uint8_t* data,
                                    std::uint64_t total) {
  const TransferSetup& t = transfer;
  GsRasterPool& pool = rasterPoolMade();
  GsPageSet pages;
  markPages(pages, dest, t.destX, t.destY, t.destX + t.width - 1, t.destY + t.height - 1);
  ++counters.poolWaits;
  // The batch being built is handed over when it touches these pages.
  const bool pending = pool.pendingSequence(pages, true, "upload") != 0;
  if (total > kPoolImageBytes || pending) {
    // The pool writes it in bands after the work queued before it.
    GsImageWork work;
    work.memory = localMemory;
    work.dest = dest;
    work.format = t.destFormat;
    work.bitsPerPixel = depth;
    work.destX = t.destX;
    work.destY = t.destY;
    work.width = t.width;
    work.rows = t.height;
    work.bytes.assign(data, data + total);
    pool.queueImage(std::move(work), pages);
  } else {
    writeTransferPixels(localMemory, dest, t.destFormat, depth, t.destX, t.destY, t.width, 0, transferPixels, data,
                        total, 0);
  }
  if (localMemory != gsPublishedLocalMemory()) {
    ++counters.poolWaits;
    pool.flush("direct");
  }
}

void GSCpuBackend::startTransfer(const TransferSetup& setup) {
  std::lock_guard<std::mutex> lock(mutex);
  transfer = setup;
  transferX = setup.destX;
  transferY = setup.destY;
  transferPixels = std::uint32_t{setup.width} * setup.height;
  transferDone = 0;
  transferState = setup.direction;
  readBackPending = 0;
  pieceHashActive = false;
  transferCarryCount = 0;
  if (setup.direction == 1 || setup.direction == 2) flushGpuPagesToVram("move");
  if (setup.direction == 2 && localMemory)
    copyLocalToLocal();
  else if (setup.direction == 1)
    packForHost();
}

void GSCpuBackend::copyLocalToLocal() {
  const TransferSetup& t = transfer;
  const std::uint32_t width = t.width, height = t.height;
  const std::uint32_t sourceWidth = t.sourceWidth ? t.sourceWidth : 1;
  const std::uint32_t destWidth = t.destWidth ? t.destWidth : 1;
  const GsPixelReader read = pixelReaders[t.sourceFormat & 63];
  const GsPixelWriter write = pixelWriters[t.destFormat & 63];
  const bool bottomUp = (t.order & 1) != 0, rightToLeft = (t.order & 2) != 0;
  // Pixel by pixel in DIR order: where the rectangles overlap, the order
  // decides which pixels are read before they are overwritten.
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint32_t row = bottomUp ? height - r - 1 : r;
    for (std::uint32_t c = 0; c < width; ++c) {
      const std::uint32_t column = rightToLeft ? width - c - 1 : c;
      write(localMemory, t.destBase, destWidth, t.destX + column, t.destY + row,
            read(localMemory, t.sourceBase, sourceWidth, t.sourceX + column, t.sourceY + row));
    }
  }
  if (width * height != 0) {
    changes.stampAllPages();
    transferDone = width * height;
  }
  transferState = 3;
}

void GSCpuBackend::packForHost() {
  const TransferSetup& t = transfer;
  const std::uint32_t width = t.width, height = t.height, count = width * height;
  readBackBytes.clear();
  readBackPosition = 0;
  if (localMemory && count != 0) {
    std::uint32_t depth = gsTransferBitDepth(t.sourceFormat);
    if (depth == 0) depth = 32;  // read as 0 by the format's reader
    // Every byte is written below: the buffer is not cleared first.
    readBackBytes.resize((std::uint64_t{depth} * count + 7) / 8);
    std::uint8_t* out = readBackBytes.data();
    // As the pixel readers see them: the low 16 bits of BP and BW.
    const GsSwizzle source = GsSwizzle::make(t.sourceFormat, t.sourceBase & 0xFFFF, t.sourceWidth);
    const bool known = withStore(t.sourceFormat, [&]<Store S>() {
      packRect<S>(localMemory, source, t.sourceX, t.sourceY, width, height, out);
    });
    if (!known) std::memset(out, 0, readBackBytes.size());
  }
  transferDone = count;
  readBackPending = readBackBytes.size();
}

std::uint32_t GSCpuBackend::readBack(std::uint8_t* destination, std::uint32_t capacity) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!destination || capacity == 0 || readBackPosition >= readBackBytes.size()) return 0;
  const std::uint64_t remaining = readBackBytes.size() - readBackPosition;
  const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, capacity));
  std::memcpy(destination, readBackBytes.data() + readBackPosition, count);
  readBackPosition += count;
  readBackPending = readBackBytes.size() - readBackPosition;
  return count;
}

void GSCpuBackend::rememberUpload(std::uint64_t key, const UploadRecord& record, const std::uint8_t* data) {
  UploadRecord& stored = uploadHistory[key];
  stored = record;
  const std::uint32_t depth = gsTransferBitDepth(transfer.destFormat);
  const bool atOrigin = transfer.destX == 0 && transfer.destY == 0;
  if (depth >= 16 && record.byteCount <= kKeptBytesLimit && atOrigin)
    stored.bytes.assign(data, data + record.byteCount);
  if (atOrigin) {
    if (originUploads.size() > kMaxUploadRecords) {
      originUploads.clear();
      ++originUploadsCleared;
    }
    originUploads[record.formatKey] = stored;
  }
  if (uploadHistory.size() > kMaxUploadRecords) uploadHistory.clear();
}

void GSCpuBackend::upload(const std::uint8_t* data, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex);
  const TransferSetup& t = transfer;
  if (!data || length == 0 || !localMemory || transferState != 0) return;
  if (t.width == 0 || t.height == 0 || transferPixels == 0) return;
  const std::uint32_t destWidth = t.destWidth ? t.destWidth : 1;
  const GsSwizzle dest = GsSwizzle::make(t.destFormat, t.destBase, destWidth);
  const std::uint32_t depth = gsTransferBitDepth(t.destFormat);
  if (!dest.table || depth == 0) return;

  const UploadTrace& trace = uploadTrace();
  const bool stats = gsStatsEnabled();
  const std::uint32_t lastX = t.destX + t.width - 1u, lastY = t.destY + t.height - 1u;
  const std::uint64_t total = (std::uint64_t{depth} * transferPixels + 7) / 8;
  const int x0 = t.destX, y0 = t.destY, x1 = static_cast<int>(lastX), y1 = static_cast<int>(lastY);
  const bool sameDepth = depth == dest.bitsPerPixel;

  // The first piece: a transfer whose pixels are not yet under way (bytes of
  // a pixel carried over from a piece mean it is).
  bool whole = false;
  std::uint64_t key = 0, contentHash = 0;
  UploadRecord record;
  if (transferDone == 0 && transferCarryCount == 0) {
    const std::uint64_t number = gUploadNumber.fetch_add(1, std::memory_order_relaxed);
    if (trace.enabled && number >= trace.first && number - trace.first < trace.count)
      std::fprintf(stderr, "[upload] #%ld dbp=%u dbw=%u psm=%02x at (%u,%u) %ux%u, %u bytes in this piece\n",
                   static_cast<long>(number), t.destBase, destWidth, unsigned{t.destFormat}, unsigned{t.destX},
                   unsigned{t.destY}, unsigned{t.width}, unsigned{t.height}, length);
    if (length >= total) {
      whole = true;
      key = uploadKey(t, destWidth);
      contentHash = hashBytes(data, total);
      record.contentHash = contentHash;
      record.byteCount = total;
      record.geometry =
          std::uint64_t{t.destX} << 48 | std::uint64_t{t.destY} << 32 | std::uint64_t{t.width} << 16 | t.height;
      record.formatKey = gsUploadFormatKey(t.destBase, destWidth, t.destFormat);
      const auto found = uploadHistory.find(key);
      const bool inVram = found != uploadHistory.end() && found->second.contentHash == contentHash &&
                          found->second.byteCount == total && found->second.geometry == record.geometry &&
                          found->second.formatKey == record.formatKey &&
                          !changes.pagesChangedSince(dest, x0, y0, x1, y1, found->second.stamp) &&
                          !changes.blocksUploadedSince(dest, x0, y0, x1, y1, found->second.stamp);
      if (stats) countWholeUpload(total, inVram, depth);
      if (inVram) {
        // Local memory already holds these bytes: the palettes copied from
        // them may need refreshing, and on pages whose newest content is on
        // the GPU the words they cover keep their uploaded values.
        if (clutEntriesStale != 0 && sameDepth) {
          clutBlockHits.clear();
          gsForEachBlock(dest, x0, y0, x1, y1, [&](std::uint32_t block, std::uint32_t x, std::uint32_t y) {
            if (clutSourceBlock[block]) clutBlockHits.push_back({block, x, y});
            return false;
          });
          if (!clutBlockHits.empty()) updateClutSources(dest, data, total, false);
        }
        if (sameDepth) noteUploadCoverage(dest, x0, y0, x1, y1);
        transferDone = transferPixels;
        transferState = 3;
        transferPixels = 0;
        return;
      }
      pieceHashActive = false;
    } else {
      if (stats) gStats.pieces.fetch_add(1, std::memory_order_relaxed);
      pieceHashActive = true;
      pieceHash = kPieceHashStart;
    }
  }

  if (pieceHashActive) {
    const std::uint64_t h = (hashBytes(data, length) ^ pieceHash) * kGsHashGolden;
    const std::uint64_t h2 = (h ^ (h >> 32) ^ length) * kGsHashGolden;
    pieceHash = h2 ^ (h2 >> 32);
  }

  // Pages whose newest content is on the GPU: read back first where the
  // image covers part of them, else given up to the image.
  dropGpuPagesForImage(dest, x0, y0, x1, y1);

  std::uint32_t written = transferDone;
  if (whole) {
    writeWholeUpload(dest, depth, data, total);
    written = transferPixels;
  } else {
    // Queued work on these pages (drawing or reading them) lands first.
    ++counters.poolWaits;
    settleRect(*this, dest, x0, y0, x1, y1, true, "upload");
    const std::uint8_t* bytes = data;
    std::uint64_t count = length;
    const std::uint32_t bytesPerPixel = depth / 8;  // 0 for 4 bits: every byte holds whole pixels
    if (transferCarryCount != 0) {
      // Complete the pixel the last piece ended inside.
      const std::uint32_t take =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(bytesPerPixel - transferCarryCount, count));
      std::memcpy(transferCarry + transferCarryCount, bytes, take);
      transferCarryCount += take;
      bytes += take;
      count -= take;
      if (transferCarryCount == bytesPerPixel) {
        written = writeTransferPixels(localMemory, dest, t.destFormat, depth, t.destX, t.destY, t.width, written,
                                      transferPixels, transferCarry, bytesPerPixel, written);
        transferCarryCount = 0;
      }
    }
    if (count != 0 && transferCarryCount == 0) {
      const std::uint32_t start = written;
      written = writeTransferPixels(localMemory, dest, t.destFormat, depth, t.destX, t.destY, t.width, start,
                                    transferPixels, bytes, count, start);
      if (written < transferPixels && bytesPerPixel != 0) {
        const std::uint64_t used = std::uint64_t{written - start} * bytesPerPixel;
        transferCarryCount = static_cast<std::uint32_t>(count - used);
        std::memcpy(transferCarry, bytes + used, transferCarryCount);
      }
    }
  }

  if (written > transferDone) {
    std::uint64_t blockHash = 0;
    if (whole) {
      const std::uint64_t h =
          ((std::uint64_t{t.width} << 32 | std::uint64_t{t.destFormat} << 8 | depth) ^ (contentHash | 1)) *
          kGsHashGolden;
      blockHash = (h ^ (h >> 32)) | 1;
    }
    const int firstRow = static_cast<int>(t.destY + transferDone / t.width);
    const int lastRow = static_cast<int>(t.destY + (written - 1) / t.width);
    changes.markUploadWritten(dest, x0, firstRow, x1, lastRow, depth, blockHash, clutSourceBlock, clutBlockHits);
    if (!clutBlockHits.empty()) updateClutSources(dest, whole ? data : nullptr, whole ? total : 0, true);
  }

  transferDone = written;
  if (written < transferPixels) {
    transferX = t.destX + written % t.width;
    transferY = t.destY + written / t.width;
    return;
  }
  transferState = 3;
  transferPixels = 0;
  transferCarryCount = 0;
  if (whole) {
    record.stamp = changes.changeStamp;
    record.uploadStamp = changes.lastUploadStamp;
    rememberUpload(key, record, data);
  } else if (pieceHashActive && sameDepth) {
    const std::uint64_t h =
        ((std::uint64_t{t.width} << 32 | std::uint64_t{t.destFormat} << 8 | depth) ^ (pieceHash | 1)) * kGsHashGolden;
    changes.hashWholeBlocks(dest, x0, y0, x1, y1, (h ^ (h >> 32)) | 1);
  }
  pieceHashActive = false;
}
