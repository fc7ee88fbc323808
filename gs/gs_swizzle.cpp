/*
 * Maps pixel coordinates of the GS pixel formats to places in swizzled local memory, and reads and
 * writes pixels and rows there. A format number selects an arrangement (where units lie in a page)
 * and an access (which bits of the unit are the pixel). One shared array holds the arrangements
 * for every start block; it is filled once, on the first call that needs it. The public getters
 * and GsSwizzle::make build it before they hand out a function or a table pointer, because the
 * pixel and row functions index it without checking. They find the unit through the table, turn it
 * into a wrapped byte address and then move the bits.
 */
#include "gs/gs_swizzle.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "gs/gs_layout_tables.h"

namespace {

// The eight arrangements; several formats share one.
enum Arrangement : std::uint8_t { ArrCT32, ArrZ32, ArrCT16, ArrCT16S, ArrZ16, ArrZ16S, ArrT8, ArrT4, ArrCount, ArrNone };

// How a format's pixel sits in its unit.
enum class Access : std::uint8_t { Word, Word24, Half, Byte, Nibble, HighByte, HighLow, HighHigh, None };

// A unit is what the tables count: a word, a halfword, a byte or a nibble. bitsPerPixel is the
// size of that unit, not of the value, so the formats living in the top byte of a word still say
// 32.
struct FormatInfo {
  Arrangement arrangement;
  Access access;
  std::uint8_t pageWidthLog2, pageHeightLog2, unitsPerPageLog2, bitsPerPixel;
  bool halfWidth;  // 128-pixel-wide pages: width in pages is BW / 2
};

// Each page holds 8 KiB whatever the format: 64 x 32 words, 64 x 64 halfwords, 128 x 64 bytes or
// 128 x 128 nibbles. Formats that overlay the same words share an arrangement and differ only in
// access, so a CT24 and a T8H pixel at the same place use the same unit.
constexpr FormatInfo formatInfo(std::uint32_t psm) {
  switch (psm) {
    case GsPsm::CT32: return {ArrCT32, Access::Word, 6, 5, 11, 32, false};
    case GsPsm::CT24: return {ArrCT32, Access::Word24, 6, 5, 11, 32, false};
    case GsPsm::CT16: return {ArrCT16, Access::Half, 6, 6, 12, 16, false};
    case GsPsm::CT16S: return {ArrCT16S, Access::Half, 6, 6, 12, 16, false};
    case GsPsm::T8: return {ArrT8, Access::Byte, 7, 6, 13, 8, true};
    case GsPsm::T4: return {ArrT4, Access::Nibble, 7, 7, 14, 4, true};
    case GsPsm::T8H: return {ArrCT32, Access::HighByte, 6, 5, 11, 32, false};
    case GsPsm::T4HL: return {ArrCT32, Access::HighLow, 6, 5, 11, 32, false};
    case GsPsm::T4HH: return {ArrCT32, Access::HighHigh, 6, 5, 11, 32, false};
    case GsPsm::Z32: return {ArrZ32, Access::Word, 6, 5, 11, 32, false};
    case GsPsm::Z24: return {ArrZ32, Access::Word24, 6, 5, 11, 32, false};
    case GsPsm::Z16: return {ArrZ16, Access::Half, 6, 6, 12, 16, false};
    case GsPsm::Z16S: return {ArrZ16S, Access::Half, 6, 6, 12, 16, false};
    // The sizes here are only fillers; callers must test the arrangement, since ArrNone lies past
    // the end of kUnitsLog2.
    default: return {ArrNone, Access::None, 6, 5, 11, 32, false};
  }
}

// Indexed by Arrangement, so the order must follow the enum, and each value must equal
// unitsPerPageLog2 in formatInfo: the tables are laid out with these and looked up with those.
constexpr std::uint32_t kUnitsLog2[ArrCount] = {11, 11, 12, 12, 12, 12, 13, 14};

// Start of an arrangement's tables in gTables: the sum of the 32 start-block tables of each
// arrangement before it. ArrCT16 follows two arrangements of 32 * 2048 entries and so starts at
// 131072.
constexpr std::uint32_t tableOffset(std::uint32_t arrangement) {
  std::uint32_t offset = 0;
  for (std::uint32_t a = 0; a < arrangement; ++a) offset += 32u << kUnitsLog2[a];
  return offset;
}

// Passing ArrCount adds up all arrangements: 1441792 entries of two bytes.
constexpr std::uint32_t kTableEntries = tableOffset(ArrCount);

// Every arrangement for every start block: entry [s][y * page width + x] is the
// pixel's unit counted from the start of the buffer's page. Two spare entries
// at the end let the texture sampler read any entry with a 32-bit gather.
alignas(64) constinit std::uint16_t gTables[kTableEntries + 2] = {};
// Makes concurrent first callers wait until one of them has filled the tables.
constinit std::once_flag gTablesBuilt;
// Set once the tables are complete: callers after that skip call_once, whose
// every pass costs more than making a swizzle.
constinit std::atomic<bool> gTablesReady{false};

// For ArrCT16 and start block 3 this is entry 131072 + 3 * 4096 = 143360. The pointer refers to
// static storage, so a swizzle holding it can be copied and kept freely.
const std::uint16_t* tableFor(std::uint32_t arrangement, std::uint32_t startBlock) {
  return gTables + tableOffset(arrangement) + (startBlock << kUnitsLog2[arrangement]);
}

// Each entry is (block number + start block) * units per block + position within the block. A
// block is 256 bytes in every format, hence the factors 64, 128, 256 and 512. The sum is
// deliberately not wrapped at 32 blocks: where the order gives block 31 and s is 1, the entry is
// 32 * 64 = 2048, the first unit of the next page.
void buildTables() {
  for (std::uint32_t s = 0; s < 32; ++s) {
    const struct {
      Arrangement arrangement;
      const std::uint8_t* blockOrder;
    } wide[] = {{ArrCT32, gs_layout::kBlockOrderCT32}, {ArrZ32, gs_layout::kBlockOrderZ32}};
    // Blocks of 8 x 8 pixels, eight across the page and four down.
    for (const auto& w : wide) {
      std::uint16_t* t = gTables + tableOffset(w.arrangement) + (s << 11);
      for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
          t[y * 64 + x] = static_cast<std::uint16_t>((w.blockOrder[(y >> 3) * 8 + (x >> 3)] + s) * 64 +
                                                     gs_layout::kColumn32[(y & 7) * 8 + (x & 7)]);
    }
    const struct {
      Arrangement arrangement;
      const std::uint8_t* blockOrder;
    } half[] = {{ArrCT16, gs_layout::kBlockOrderCT16},
                {ArrCT16S, gs_layout::kBlockOrderCT16S},
                {ArrZ16, gs_layout::kBlockOrderZ16},
                {ArrZ16S, gs_layout::kBlockOrderZ16S}};
    // Blocks of 16 x 8 pixels, four across the page and eight down.
    for (const auto& h : half) {
      std::uint16_t* t = gTables + tableOffset(h.arrangement) + (s << 12);
      for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
          t[y * 64 + x] = static_cast<std::uint16_t>((h.blockOrder[(y >> 3) * 4 + (x >> 4)] + s) * 128 +
                                                     gs_layout::kColumn16[(y & 7) * 16 + (x & 15)]);
    }
    // T8 takes its block order from CT32: its 16 x 16 blocks also lie eight across and four down.
    std::uint16_t* t8 = gTables + tableOffset(ArrT8) + (s << 13);
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 128; ++x)
        t8[y * 128 + x] = static_cast<std::uint16_t>((gs_layout::kBlockOrderCT32[(y >> 4) * 8 + (x >> 4)] + s) * 256 +
                                                     gs_layout::kColumn8[(y & 15) * 16 + (x & 15)]);
    // T4 takes its block order from CT16, as its 32 x 16 blocks lie four across and eight down.
    // These are the largest entries, and two pages of 16384 units still fit in 16 bits.
    std::uint16_t* t4 = gTables + tableOffset(ArrT4) + (s << 14);
    for (std::uint32_t y = 0; y < 128; ++y)
      for (std::uint32_t x = 0; x < 128; ++x)
        t4[y * 128 + x] = static_cast<std::uint16_t>((gs_layout::kBlockOrderCT16[(y >> 4) * 4 + (x >> 5)] + s) * 512 +
                                                     gs_layout::kColumn4[(y & 15) * 32 + (x & 31)]);
  }
}

constexpr std::uint32_t kMemoryMask = kGsLocalMemorySize - 1;

// Unit of pixel (x, y) for format PSM, with the low 16 bits of each argument.
template <std::uint32_t PSM>
inline std::uint32_t unitOf(std::uint32_t bp, std::uint32_t bw, std::uint32_t x, std::uint32_t y) {
  constexpr FormatInfo f = formatInfo(PSM);
  bp &= 0xFFFF;
  bw &= 0xFFFF;
  x &= 0xFFFF;
  y &= 0xFFFF;
  // The low five bits of bp pick the table of the start block; the rest is the base page, added
  // below. The tables must be built by now, as an unbuilt one reads as zeros.
  const std::uint16_t* table = gTables + tableOffset(f.arrangement) + ((bp & 31) << f.unitsPerPageLog2);
  // An odd bw rounds down for the 128-pixel-wide pages: 5 gives 2 pages.
  const std::uint32_t widthInPages = f.halfWidth ? (bw >> 1) : bw;
  // For CT32 with bp 33, bw 10 and pixel (70, 40) the page is 1 + 10 * 1 + 1 = 12, and the entry
  // within it is 8 * 64 + 6 = 518.
  const std::uint32_t page = (bp >> 5) + widthInPages * (y >> f.pageHeightLog2) + (x >> f.pageWidthLog2);
  const std::uint32_t inPage = ((y & ((1u << f.pageHeightLog2) - 1)) << f.pageWidthLog2) |
                               (x & ((1u << f.pageWidthLog2) - 1));
  // The shift may lose high bits for large bw and y. That does no harm, because byteOfUnit keeps
  // only the low 22 bits of the address.
  return (page << f.unitsPerPageLog2) + table[inPage];
}

// Byte address (mod 4 MiB) of the unit that holds the pixel.
template <Access A>
inline std::uint32_t byteOfUnit(std::uint32_t unit) {
  // Masking after the shift keeps the address a multiple of the unit's size, so a word or halfword
  // at the very end of memory does not run past it.
  if constexpr (A == Access::Half) return (unit << 1) & kMemoryMask;
  else if constexpr (A == Access::Byte) return unit & kMemoryMask;
  else if constexpr (A == Access::Nibble) return (unit >> 1) & kMemoryMask;
  else return (unit << 2) & kMemoryMask;
}

// Value of the pixel whose unit starts at `p` (within a page for the cache).
template <Access A>
inline std::uint32_t extract(const std::uint8_t* p, std::uint32_t unit) {
  // The copies take the bytes in the host's order, which must be little-endian for p[3] in the
  // branches below to be the top byte of the same word.
  if constexpr (A == Access::Word || A == Access::Word24) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return A == Access::Word24 ? (v & 0xFFFFFFu) : v;
  } else if constexpr (A == Access::Half) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (A == Access::Byte) {
    return *p;
  } else if constexpr (A == Access::Nibble) {
    // Even units are the low nibble: byte 0xA5 gives 5 for an even unit and 0xA for an odd one.
    // Only this access looks at the unit; the others may be passed 0.
    return (*p >> ((unit & 1) * 4)) & 0xFu;
  } else if constexpr (A == Access::HighByte) {
    return p[3];
  } else if constexpr (A == Access::HighLow) {
    return p[3] & 0xFu;
  } else {
    return p[3] >> 4;
  }
}

// Counterpart of extract. Formats narrower than their unit read it first and put back the bits
// that are not theirs, since another format may keep its pixels there.
template <Access A>
inline void store(std::uint8_t* p, std::uint32_t unit, std::uint32_t value) {
  if constexpr (A == Access::Word) {
    std::memcpy(p, &value, 4);
  } else if constexpr (A == Access::Word24) {
    std::uint32_t old;
    std::memcpy(&old, p, 4);
    // The top byte stays, so T8H, T4HL or T4HH pixels stored over the same words survive a 24-bit
    // write.
    const std::uint32_t v = (old & 0xFF000000u) | (value & 0xFFFFFFu);
    std::memcpy(p, &v, 4);
  } else if constexpr (A == Access::Half) {
    const std::uint16_t v = static_cast<std::uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else if constexpr (A == Access::Byte) {
    *p = static_cast<std::uint8_t>(value);
  } else if constexpr (A == Access::Nibble) {
    // Writing 7 to an odd unit of byte 0xA5 gives 0x75.
    const std::uint32_t shift = (unit & 1) * 4;
    *p = static_cast<std::uint8_t>((*p & ~(0xFu << shift)) | ((value & 0xFu) << shift));
  } else if constexpr (A == Access::HighByte) {
    p[3] = static_cast<std::uint8_t>(value);
  } else if constexpr (A == Access::HighLow) {
    p[3] = static_cast<std::uint8_t>((p[3] & 0xF0u) | (value & 0xFu));
  } else {
    p[3] = static_cast<std::uint8_t>((p[3] & 0x0Fu) | ((value & 0xFu) << 4));
  }
}

template <std::uint32_t PSM>
std::uint32_t readPixel(const std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                        std::uint32_t y) {
  constexpr Access A = formatInfo(PSM).access;
  const std::uint32_t unit = unitOf<PSM>(bp, bw, x, y);
  return extract<A>(memory + byteOfUnit<A>(unit), unit);
}

template <std::uint32_t PSM>
void writePixel(std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x, std::uint32_t y,
                std::uint32_t value) {
  constexpr Access A = formatInfo(PSM).access;
  const std::uint32_t unit = unitOf<PSM>(bp, bw, x, y);
  store<A>(memory + byteOfUnit<A>(unit), unit, value);
}

// Reads through a copy of one page, which is replaced only when a pixel falls in another page.
// Writes to memory do not reach the copy, so a later read from the same page still returns the old
// content. Without a cache it reads memory directly.
template <std::uint32_t PSM>
std::uint32_t readPixelCached(const std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                              std::uint32_t y, GsPageCache* cache) {
  constexpr Access A = formatInfo(PSM).access;
  const std::uint32_t unit = unitOf<PSM>(bp, bw, x, y);
  const std::uint32_t address = byteOfUnit<A>(unit);
  if (!cache) return extract<A>(memory + address, unit);
  const std::uint32_t page = address & ~(kGsPageBytes - 1);
  // The key is the page's byte address after wrapping. A fresh cache needs a key that is no page
  // address, or its bytes would be used before they are filled.
  if (cache->key != page) {
    std::memcpy(cache->bytes, memory + page, kGsPageBytes);
    cache->key = page;
  }
  return extract<A>(cache->bytes + (address & (kGsPageBytes - 1)), unit);
}

// Walks row y from column x in runs that stay inside one page, calling
// run(pageUnit, tableRow, index, length) for each; pixel index + k of the run
// has unit pageUnit + tableRow[k].
template <std::uint32_t PSM, typename Run>
inline void forRuns(std::uint32_t bp, std::uint32_t bw, std::uint32_t x, std::uint32_t y, std::uint32_t count,
                    Run&& run) {
  constexpr FormatInfo f = formatInfo(PSM);
  constexpr std::uint32_t pageWidth = 1u << f.pageWidthLog2;
  bp &= 0xFFFF;
  bw &= 0xFFFF;
  y &= 0xFFFF;
  const std::uint16_t* table = gTables + tableOffset(f.arrangement) + ((bp & 31) << f.unitsPerPageLog2);
  const std::uint32_t widthInPages = f.halfWidth ? (bw >> 1) : bw;
  const std::uint32_t rowPage = (bp >> 5) + widthInPages * (y >> f.pageHeightLog2);
  // The row's slice of the page table is the same for every page the row crosses; only the page
  // number changes from run to run.
  const std::uint16_t* rowTable = table + ((y & ((1u << f.pageHeightLog2) - 1)) << f.pageWidthLog2);
  std::uint32_t i = 0;
  while (i < count) {
    const std::uint32_t cx = (x + i) & 0xFFFF;
    const std::uint32_t inPage = cx & (pageWidth - 1);
    // With 64-pixel pages, ten pixels from x = 60 become runs of 4 and 6. A row passing x = 65535
    // goes on at x = 0 of the same row, matching the masking in unitOf. The length is at least 1,
    // so the loop ends.
    const std::uint32_t length = std::min({count - i, pageWidth - inPage, 0x10000u - cx});
    run((rowPage + (cx >> f.pageWidthLog2)) << f.unitsPerPageLog2, rowTable + inPage, i, length);
    i += length;
  }
}

// In the 32-bit arrangements the pixels of a row come in pairs (even x, x + 1)
// that are adjacent words of one 8-byte unit, so whole pairs move at once.
template <std::uint32_t PSM>
void writeRow(std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x, std::uint32_t y,
              std::uint32_t count, const std::uint32_t* values) {
  constexpr Access A = formatInfo(PSM).access;
  forRuns<PSM>(bp, bw, x, y, count, [&](std::uint32_t pageUnit, const std::uint16_t* t, std::uint32_t i,
                                        std::uint32_t length) {
    const std::uint32_t* v = values + i;
    std::uint32_t k = 0;
    if constexpr (A == Access::Word) {
      // Pairs begin at even x, so an odd start is moved alone. From x = 5 with six pixels, 5 goes
      // alone, then (6, 7) and (8, 9) as pairs, and 10 in the loop at the end.
      if (((x + i) & 1) != 0) {
        store<A>(memory + byteOfUnit<A>(pageUnit + t[0]), 0, v[0]);
        k = 1;
      }
      for (; k + 1 < length; k += 2) {
        // The first pixel takes the low half, which a little-endian host stores at the lower
        // address.
        const std::uint64_t pair = v[k] | (std::uint64_t{v[k + 1]} << 32);
        std::memcpy(memory + byteOfUnit<A>(pageUnit + t[k]), &pair, 8);
      }
    }
    // Carries the odd pixel left over by the pairs, and the entire run for every other access.
    for (; k < length; ++k) {
      const std::uint32_t unit = pageUnit + t[k];
      store<A>(memory + byteOfUnit<A>(unit), unit, v[k]);
    }
  });
}

template <std::uint32_t PSM>
void readRow(const std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x, std::uint32_t y,
             std::uint32_t count, std::uint32_t* values) {
  constexpr Access A = formatInfo(PSM).access;
  forRuns<PSM>(bp, bw, x, y, count, [&](std::uint32_t pageUnit, const std::uint16_t* t, std::uint32_t i,
                                        std::uint32_t length) {
    std::uint32_t* v = values + i;
    std::uint32_t k = 0;
    if constexpr (A == Access::Word) {
      // Split in the same way as in writeRow; a pair loaded from an odd x would take its second
      // word from the wrong pixel.
      if (((x + i) & 1) != 0) {
        v[0] = extract<A>(memory + byteOfUnit<A>(pageUnit + t[0]), 0);
        k = 1;
      }
      for (; k + 1 < length; k += 2) {
        std::uint64_t pair;
        std::memcpy(&pair, memory + byteOfUnit<A>(pageUnit + t[k]), 8);
        v[k] = static_cast<std::uint32_t>(pair);
        v[k + 1] = static_cast<std::uint32_t>(pair >> 32);
      }
    }
    for (; k < length; ++k) {
      const std::uint32_t unit = pageUnit + t[k];
      v[k] = extract<A>(memory + byteOfUnit<A>(unit), unit);
    }
  });
}

std::uint32_t readNothing(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }
void writeNothing(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
std::uint32_t readNothingCached(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                GsPageCache*) {
  return 0;
}
void writeNothingRow(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                     const std::uint32_t*) {}
void readNothingRow(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t count, std::uint32_t* values) {
  // The caller's buffer is still filled, so it does not keep old values.
  std::fill(values, values + count, 0u);
}

// One format's five accessors, kept together so that a single table lookup by format number finds
// them.
struct FormatFunctions {
  GsPixelReader read;
  GsPixelWriter write;
  GsCachedPixelReader readCached;
  GsRowWriter writeRow;
  GsRowReader readRow;
};

template <std::uint32_t PSM>
constexpr FormatFunctions functionsOf() {
  return {&readPixel<PSM>, &writePixel<PSM>, &readPixelCached<PSM>, &writeRow<PSM>, &readRow<PSM>};
}

constexpr FormatFunctions kNoFunctions = {&readNothing, &writeNothing, &readNothingCached, &writeNothingRow,
                                          &readNothingRow};

// Turns the run-time format number into the template instance compiled for it. A format added to
// formatInfo needs a case here too, or its accessors do nothing.
constexpr FormatFunctions functionsFor(std::uint32_t psm) {
  switch (psm) {
    case GsPsm::CT32: return functionsOf<GsPsm::CT32>();
    case GsPsm::CT24: return functionsOf<GsPsm::CT24>();
    case GsPsm::CT16: return functionsOf<GsPsm::CT16>();
    case GsPsm::CT16S: return functionsOf<GsPsm::CT16S>();
    case GsPsm::T8: return functionsOf<GsPsm::T8>();
    case GsPsm::T4: return functionsOf<GsPsm::T4>();
    case GsPsm::T8H: return functionsOf<GsPsm::T8H>();
    case GsPsm::T4HL: return functionsOf<GsPsm::T4HL>();
    case GsPsm::T4HH: return functionsOf<GsPsm::T4HH>();
    case GsPsm::Z32: return functionsOf<GsPsm::Z32>();
    case GsPsm::Z24: return functionsOf<GsPsm::Z24>();
    case GsPsm::Z16: return functionsOf<GsPsm::Z16>();
    case GsPsm::Z16S: return functionsOf<GsPsm::Z16S>();
    default: return kNoFunctions;
  }
}

struct FunctionTable {
  FormatFunctions entries[64];
};

// Evaluated at compile time, so the table is ready before any static initialiser could ask for an
// accessor.
constexpr FunctionTable makeFunctionTable() {
  FunctionTable t{};
  for (std::uint32_t psm = 0; psm < 64; ++psm) t.entries[psm] = functionsFor(psm);
  return t;
}

constexpr FunctionTable kFunctions = makeFunctionTable();

}  // namespace

bool gsHasArrangement(std::uint32_t psm) { return formatInfo(psm).arrangement != ArrNone; }

// May be called from several threads and as often as wanted. The acquire load pairs with the
// release store below, so a thread that sees true also sees every table entry.
void gsBuildAddressingTables() {
  if (gTablesReady.load(std::memory_order_acquire)) return;
  std::call_once(gTablesBuilt, [] {
    buildTables();
    // Must come after buildTables: set earlier, it would let another thread skip call_once and
    // read tables that are half filled.
    gTablesReady.store(true, std::memory_order_release);
  });
}

GsSwizzle GsSwizzle::make(std::uint32_t psm, std::uint32_t bp, std::uint32_t bw) {
  const FormatInfo f = formatInfo(psm);
  GsSwizzle s;
  // An unknown format gets the default-constructed swizzle and does not cause the tables to be
  // built.
  if (f.arrangement == ArrNone) return s;
  gsBuildAddressingTables();
  s.table = tableFor(f.arrangement, bp & 31);
  s.basePage = GsSwizzle::basePageOf(bp);
  // Both forms keep the low 26 bits of bw, where unitOf keeps 16. A bw of 10 is 10 pages for CT32
  // and 5 for T8.
  s.widthInPages = f.halfWidth ? ((bw >> 1) & 0x1FFFFFFu) : (bw & 0x3FFFFFFu);
  s.pageWidthLog2 = f.pageWidthLog2;
  s.pageHeightLog2 = f.pageHeightLog2;
  s.unitsPerPageLog2 = f.unitsPerPageLog2;
  s.bitsPerPixel = f.bitsPerPixel;
  // A start block other than 0 pushes the page's last blocks into the page after, so users that
  // count pages must include that one too. setupShadowSample turns such textures away.
  s.spansTwoPages = (bp & 31) != 0 ? 1 : 0;
  return s;
}

// Like the getters below, it builds the tables first, since the returned function does not check
// them. The index keeps the low six bits of psm and so stays within the 64 entries.
GsPixelReader gsPixelReader(std::uint32_t psm) {
  gsBuildAddressingTables();
  return kFunctions.entries[psm & 63].read;
}

GsPixelWriter gsPixelWriter(std::uint32_t psm) {
  gsBuildAddressingTables();
  return kFunctions.entries[psm & 63].write;
}

GsCachedPixelReader gsCachedPixelReader(std::uint32_t psm) {
  gsBuildAddressingTables();
  return kFunctions.entries[psm & 63].readCached;
}

GsRowWriter gsRowWriter(std::uint32_t psm) {
  gsBuildAddressingTables();
  return kFunctions.entries[psm & 63].writeRow;
}

GsRowReader gsRowReader(std::uint32_t psm) {
  gsBuildAddressingTables();
  return kFunctions.entries[psm & 63].readRow;
}
