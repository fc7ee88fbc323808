// CLUT loading of the software back end and its CLUT-source cache. TEX0 and
// TEX2 writes reach loadClut, which decides by CLD whether the palette is
// (re)loaded into `clut`; a load of an unchanged palette is skipped by its
// slot keys and page stamps, and a palette is read from the bytes of its
// upload (a remembered upload or a CLUT-source copy) before local memory.
// All of it runs under the back end's lock on the packet thread.

#include <algorithm>
#include <cstring>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"

namespace {

bool isIndexed(std::uint8_t psm) {
  return psm == GsPsm::T8 || psm == GsPsm::T8H || psm == GsPsm::T4 || psm == GsPsm::T4HL || psm == GsPsm::T4HH;
}
bool isFourBit(std::uint8_t psm) { return psm == GsPsm::T4 || psm == GsPsm::T4HL || psm == GsPsm::T4HH; }
bool isClut16(std::uint8_t cpsm) { return cpsm == GsPsm::CT16 || cpsm == GsPsm::CT16S; }
bool isClut32(std::uint8_t cpsm) { return cpsm == GsPsm::CT32 || cpsm == GsPsm::CT24; }

// Bytes a palette entry takes in an upload's bytes or a copy.
std::uint32_t entryBytes(std::uint8_t cpsm) {
  if (isClut16(cpsm)) return 2;
  return cpsm == GsPsm::CT24 ? 3 : 4;
}

// The published CSM1 arrangement: entry k sits at k with bits 3 and 4
// exchanged, 16 entries a row.
std::uint32_t csm1Position(std::uint32_t k) { return (k & ~0x18u) | ((k & 0x08u) << 1) | ((k & 0x10u) >> 1); }

std::uint32_t readLittle(const std::uint8_t* p, std::uint32_t bytes) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

// The 256-byte block of a pixel: bits per pixel x unit >> 11.
std::uint32_t blockOfPixel(const GsSwizzle& s, std::uint32_t x, std::uint32_t y) {
  return ((s.unitAt(x, y) * s.bitsPerPixel) >> 11) & (kGsBlockCount - 1);
}

// Where the colours of a load come from: bytes of an upload (row width in
// pixels, `bytes` entry bytes each) or local memory.
struct ClutBytes {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint32_t rowWidth = 0;
};

}  // namespace

void GSCpuBackend::loadClut(const GsTex0State& tex0, const GsTexClutState& texclut) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!localMemory || !isIndexed(tex0.psm)) return;
  switch (tex0.cld) {
    case 1: break;
    case 2: cbp0 = tex0.cbp; break;
    case 3: cbp1 = tex0.cbp; break;
    case 4:
      if (tex0.cbp == cbp0) return;
      cbp0 = tex0.cbp;
      break;
    case 5:
      if (tex0.cbp == cbp1) return;
      cbp1 = tex0.cbp;
      break;
    default: return;  // 0, 6, 7
  }
  loadClutEntries(tex0, texclut);
}

void GSCpuBackend::settleClutSource(const GsSwizzle& source, int x0, int y0, int x1, int y1) {
  ++counters.clutMemoryLoads;
  settleRect(*this, source, x0, y0, x1, y1, false, "clut");
  bringPagesBack(source, x0, y0, x1, y1, kReadBackClut, 0, false);
}

void GSCpuBackend::loadClutEntries(const GsTex0State& t, const GsTexClutState& c) {
  // 1. Terms.
  const bool fourBit = isFourBit(t.psm);
  const bool clut16 = isClut16(t.cpsm), clut32 = isClut32(t.cpsm);
  const std::uint32_t entries = fourBit ? 16 : 256;
  const bool csm2 = t.csm != 0;
  const std::uint32_t sourceWidth = csm2 ? std::max<std::uint32_t>(c.cbw, 1) : 1;
  const GsSwizzle source = GsSwizzle::make(t.cpsm, t.cbp, sourceWidth);
  const std::uint32_t cou = c.cou & 0x3F, cov = c.cov & 0x3FF;
  const int x0 = csm2 ? static_cast<int>(cou * 16) : 0, x1 = csm2 ? static_cast<int>(cou * 16 + 255) : 15;
  const int y0 = csm2 ? static_cast<int>(cov) : 0, y1 = csm2 ? static_cast<int>(cov) : 15;
  // 2. The slots the load covers.
  const std::uint32_t csa = t.csa & (clut16 ? 31u : 15u);
  const std::uint32_t firstSlot = fourBit ? csa : 0, slotCount = fourBit ? 1 : 32;
  // 3. The key of these settings.
  const std::uint64_t key = (std::uint64_t{t.cbp & 0x3FFF} << 40) | (std::uint64_t{t.cpsm} << 32) |
                            (std::uint64_t{t.csm & 1u} << 31) | (std::uint64_t{t.csa & 0x7Fu} << 24) |
                            (std::uint64_t{c.cbw} << 16) | (std::uint64_t{cou} << 10) | cov | (1ull << 62) |
                            (std::uint64_t{fourBit ? 1u : 0u} << 63);
  // 4. The skip test.
  if (source.table && (clut16 || clut32)) {
    bool same = true;
    std::uint64_t oldest = ~std::uint64_t{0};
    for (std::uint32_t i = 0; i < slotCount && same; ++i) {
      const ClutSlot& slot = clutSlots[(firstSlot + i) % 32];
      same = slot.key == key;
      oldest = std::min(oldest, slot.stamp);
    }
    if (same && !changes.pagesWrittenSince(source, x0, y0, x1, y1, oldest)) return;
  }
  // 5. The source of the colours.
  ClutBytes bytes;
  const std::uint32_t areaWidth = fourBit ? 8 : 16, areaHeight = fourBit ? 2 : 16;
  if (!csm2 && source.table) {
    const std::uint64_t formatKey = gsUploadFormatKey(t.cbp, 1, t.cpsm);
    const auto found = originUploads.find(formatKey);
    if (found != originUploads.end() && !found->second.bytes.empty()) {
      const UploadRecord& r = found->second;
      const std::uint32_t width = (r.geometry >> 16) & 0xFFFF, height = r.geometry & 0xFFFF;
      const int rx1 = static_cast<int>(width) - 1, ry1 = static_cast<int>(height) - 1;
      if (width >= areaWidth && height >= areaHeight &&
          !changes.pagesChangedSince(source, 0, 0, rx1, ry1, r.stamp) &&
          !changes.blocksUploadedSince(source, 0, 0, rx1, ry1, r.stamp))
        bytes = {r.bytes.data(), r.bytes.size(), width};
    }
  }
  if (!bytes.data && gsBlockCopiesEnabled() && !csm2 && source.table && (clut16 || clut32)) {
    const ClutSourceRecord* record = findClutSource(t, fourBit);
    if (record && record->valid &&
        !changes.pagesChangedSince(source, 0, 0, static_cast<int>(areaWidth) - 1, static_cast<int>(areaHeight) - 1,
                                   record->stamp))
      bytes = {record->pixels, sizeof(record->pixels), 16};
  }
  if (!bytes.data) settleClutSource(source, x0, y0, x1, y1);
  // 6. A load that passed the skip test is a new CLUT.
  ++clutGeneration;
  if (!clut16 && !clut32) return;
  // 7. The slots remember these settings.
  for (std::uint32_t i = 0; i < slotCount; ++i) clutSlots[(firstSlot + i) % 32] = {key, changes.changeStamp};
  // A 16-entry load also writes entries another slot's key stands for: a
  // 32-bit one the entries of slot s + 16 with its high halves, a 16-bit one
  // in the upper half the high halves of a 32-bit palette in slot s - 16.
  // That slot no longer holds what its key loaded.
  if (fourBit) {
    if (clut32) {
      clutSlots[firstSlot + 16].key = 0;
    } else if (firstSlot >= 16 && isClut32(static_cast<std::uint8_t>(clutSlots[firstSlot - 16].key >> 32))) {
      clutSlots[firstSlot - 16].key = 0;
    }
  }
  // 8. The entries.
  const bool eightBitCsm1Clut32 = !csm2 && clut32 && !fourBit;
  const std::uint32_t k0 = eightBitCsm1Clut32 ? csa * 16 : 0;
  const std::uint32_t offset = csa * 16;
  const std::uint32_t mask = clut16 ? 511 : 255;
  const std::uint32_t b = entryBytes(t.cpsm);
  const GsCachedPixelReader cached = source.table ? nullptr : gsCachedPixelReader(t.cpsm);
  for (std::uint32_t k = k0; k < entries; ++k) {
    std::uint32_t x, y;
    if (csm2) {
      x = cou * 16 + k;
      y = cov;
    } else {
      const std::uint32_t p = csm1Position(k);
      x = p & 15;
      y = p >> 4;
    }
    std::uint32_t value = 0;
    if (bytes.data) {
      const std::uint64_t at = std::uint64_t{b} * (std::uint64_t{y} * bytes.rowWidth + x);
      if (at + b <= bytes.size) value = readLittle(bytes.data + at, b);
    } else if (source.table) {
      const std::uint8_t* p = localMemory + source.byteAddress(x, y);
      value = clut16 ? readLittle(p, 2) : readLittle(p, 4);
      if (t.cpsm == GsPsm::CT24) value &= 0x00FFFFFFu;
    } else {
      value = cached(localMemory, t.cbp, sourceWidth, x, y, &pageCache);
    }
    const std::uint32_t index = (eightBitCsm1Clut32 ? k : k + offset) & mask;
    clut[index] = static_cast<std::uint16_t>(value);
    if (clut32) clut[index + 256] = static_cast<std::uint16_t>(value >> 16);
  }
}

ClutSourceRecord* GSCpuBackend::findClutSource(const GsTex0State& tex0, bool fourBit) {
  // 1. An existing record.
  const std::uint64_t key = std::uint64_t{tex0.cbp} << 16 | std::uint64_t{tex0.cpsm} << 8 | (fourBit ? 1u : 0u);
  for (ClutSourceRecord& r : clutSourceRecords)
    if (r.key == key) return &r;
  // 2. Only 16- and 32-bit palettes in a format with an arrangement.
  const GsSwizzle s = GsSwizzle::make(tex0.cpsm, tex0.cbp, 1);
  if (!s.table || (s.bitsPerPixel != 16 && s.bitsPerPixel != 32)) return nullptr;
  // 3. A full cache starts again.
  if (clutSourceRecords.size() >= kGsClutSourceLimit) {
    clutSourceRecords.clear();
    std::fill(std::begin(clutSourceBlock), std::end(clutSourceBlock), std::uint8_t{0});
    clutEntriesStale = 0;
  }
  // 4. The new record lists the blocks of its pixels.
  ClutSourceRecord& r = clutSourceRecords.emplace_back();
  r.key = key;
  r.cbp = tex0.cbp;
  r.cpsm = tex0.cpsm;
  r.fourBit = fourBit ? 1 : 0;
  const std::uint32_t rows = fourBit ? 1 : 2;
  const std::uint32_t columns = (fourBit || s.bitsPerPixel == 16) ? 1 : 2;
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t column = 0; column < columns; ++column) {
      const auto block = static_cast<std::uint16_t>(blockOfPixel(s, column * 8, row * 8));
      if (std::find(r.blocks, r.blocks + r.blockCount, block) != r.blocks + r.blockCount) continue;
      r.blocks[r.blockCount++] = block;
      clutSourceBlock[block] = 1;
    }
  }
  ++clutEntriesStale;
  return &r;
}

void GSCpuBackend::updateClutSources(const GsSwizzle& dest, const std::uint8_t* data, std::uint64_t length,
                                     bool written) {
  const TransferSetup& t = transfer;
  const std::uint32_t depth = gsTransferBitDepth(t.destFormat);
  const std::uint32_t transferBytes = depth / 8;
  const std::uint32_t rx0 = t.destX, ry0 = t.destY;
  const std::uint64_t rx1 = std::uint64_t{t.destX} + t.width, ry1 = std::uint64_t{t.destY} + t.height;  // exclusive
  for (ClutSourceRecord& r : clutSourceRecords) {
    if (r.blockCount == 0) continue;
    // 1. The record's blocks this upload hit.
    const GsClutBlockHit* hitOf[16] = {};
    bool anyHit = false;
    for (const GsClutBlockHit& hit : clutBlockHits) {
      for (std::uint32_t i = 0; i < r.blockCount; ++i) {
        if (r.blocks[i] == hit.block && !hitOf[i]) {
          hitOf[i] = &hit;
          anyHit = true;
        }
      }
    }
    if (!anyHit) continue;
    // 2. Only an upload in the palette's own format supplies a copy.
    const bool clut16 = isClut16(r.cpsm);
    const bool agree = clut16 ? (t.destFormat == r.cpsm && depth == 16) : (t.destFormat == GsPsm::CT32 && depth == 32);
    // 3. The walk over the palette's pixels.
    bool walked = agree;
    std::uint32_t counted = 0;
    std::uint8_t pixels[sizeof(r.pixels)] = {};
    const std::uint32_t width = r.fourBit ? 8 : 16, height = r.fourBit ? 2 : 16;
    const std::uint32_t b = entryBytes(r.cpsm);
    if (agree) {
      const GsSwizzle palette = GsSwizzle::make(r.cpsm, r.cbp, 1);
      const std::uint32_t columnMask = clut16 ? 15 : 7;
      for (std::uint32_t row = 0; row < height && walked; ++row) {
        for (std::uint32_t column = 0; column < width && walked; ++column) {
          const std::uint32_t block = blockOfPixel(palette, column, row);
          const std::uint16_t* listed = std::find(r.blocks, r.blocks + r.blockCount, block);
          if (listed == r.blocks + r.blockCount) {
            walked = false;
            break;
          }
          const GsClutBlockHit* hit = hitOf[listed - r.blocks];
          if (!hit) continue;
          const std::uint32_t tx = hit->x + (column & columnMask), ty = hit->y + (row & 7);
          if (dest.byteAddress(tx, ty) != palette.byteAddress(column, row)) {
            walked = false;
            break;
          }
          if (tx < rx0 || tx >= rx1 || ty < ry0 || ty >= ry1) continue;
          const std::uint64_t at =
              std::uint64_t{transferBytes} * (std::uint64_t{t.width} * (ty - ry0) + (tx - rx0));
          if (!data || at + transferBytes > length) {
            walked = false;
            break;
          }
          std::memcpy(pixels + b * (row * 16 + column), data + at, b);
          ++counted;
        }
      }
    }
    // 4. A complete copy.
    if (walked && counted == width * height) {
      std::memcpy(r.pixels, pixels, sizeof(pixels));
      r.stamp = changes.changeStamp;
      if (!r.valid) {
        r.valid = 1;
        --clutEntriesStale;
      }
      continue;
    }
    // 5. Otherwise a write over the palette leaves no valid copy.
    if (written && (!walked || counted != 0) && r.valid) {
      r.valid = 0;
      ++clutEntriesStale;
    }
  }
}
