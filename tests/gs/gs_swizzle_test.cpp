/*
 * Checks how pixel coordinates map to bytes of local memory in each pixel format, and that the
 * readers and writers built on this mapping agree with one another. A table of per-format facts
 * drives one parameterised suite: start-block tables, block order, distinct storage, row access
 * and cached access. The plain tests after it pin fixed addresses, the column patterns, descriptor
 * fields, wrap-around, partial writes, formats without an arrangement, and when the page cache
 * goes stale. Tests share no memory: those that touch pixels allocate their own, and mostly write
 * through one path and read back through another or as raw bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_layout_tables.h"
#include "gs/gs_swizzle.h"

namespace {

// What the suite expects of one format, stated apart from the descriptor under test. A page holds
// 32 blocks, so pageWidth * pageHeight must equal 32 * unitsPerBlock: 64 * 32 = 32 * 64 for CT32,
// 128 * 128 = 32 * 512 for T4.
struct Format {
  const char* name;
  std::uint8_t psm;
  std::uint32_t pageWidth, pageHeight;
  std::uint32_t unitsPerBlock;  // units of the arrangement per 256-byte block
  std::uint32_t blockWidth, blockHeight;
  std::uint32_t valueMask;      // bits a pixel holds
  // Block number for each block position in the page, row by row from the top left.
  const std::uint8_t* blockOrder;
};

// T8 can share the CT32 block order because both pages are 8 blocks across and 4 down; T4 shares
// CT16's because both are 4 across and 8 down. T8H, T4HL and T4HH have the geometry of CT32, since
// each of their pixels lives in a 32-bit word; only the value mask is narrower.
const Format kFormats[] = {
    {"CT32", GsPsm::CT32, 64, 32, 64, 8, 8, 0xFFFFFFFFu, gs_layout::kBlockOrderCT32},
    {"CT24", GsPsm::CT24, 64, 32, 64, 8, 8, 0x00FFFFFFu, gs_layout::kBlockOrderCT32},
    {"CT16", GsPsm::CT16, 64, 64, 128, 16, 8, 0xFFFFu, gs_layout::kBlockOrderCT16},
    {"CT16S", GsPsm::CT16S, 64, 64, 128, 16, 8, 0xFFFFu, gs_layout::kBlockOrderCT16S},
    {"T8", GsPsm::T8, 128, 64, 256, 16, 16, 0xFFu, gs_layout::kBlockOrderCT32},
    {"T4", GsPsm::T4, 128, 128, 512, 32, 16, 0xFu, gs_layout::kBlockOrderCT16},
    {"T8H", GsPsm::T8H, 64, 32, 64, 8, 8, 0xFFu, gs_layout::kBlockOrderCT32},
    {"T4HL", GsPsm::T4HL, 64, 32, 64, 8, 8, 0xFu, gs_layout::kBlockOrderCT32},
    {"T4HH", GsPsm::T4HH, 64, 32, 64, 8, 8, 0xFu, gs_layout::kBlockOrderCT32},
    {"Z32", GsPsm::Z32, 64, 32, 64, 8, 8, 0xFFFFFFFFu, gs_layout::kBlockOrderZ32},
    {"Z24", GsPsm::Z24, 64, 32, 64, 8, 8, 0x00FFFFFFu, gs_layout::kBlockOrderZ32},
    {"Z16", GsPsm::Z16, 64, 64, 128, 16, 8, 0xFFFFu, gs_layout::kBlockOrderZ16},
    {"Z16S", GsPsm::Z16S, 64, 64, 128, 16, 8, 0xFFFFu, gs_layout::kBlockOrderZ16S},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

std::unique_ptr<std::vector<std::uint8_t>> freshMemory(std::uint8_t fill = 0) {
  return std::make_unique<std::vector<std::uint8_t>>(kGsLocalMemorySize, fill);
}

// Both multipliers are odd, so the lowest bit flips between neighbours in x and in y, and even a
// 4-bit format sees adjacent pixels differ. The arithmetic is unsigned, so overflow just wraps.
std::uint32_t pattern(std::uint32_t x, std::uint32_t y) { return (x * 2654435761u) ^ (y * 40503u) ^ (x << 20); }

class SwizzleFormats : public ::testing::TestWithParam<Format> {};

// Start block s shifts the whole table by s blocks. For CT32 at s = 5 the entries are 320 to 2367,
// and those from 2048 up lie in the following page. The largest entry, T4 at s = 31, is 31 * 512 +
// 16383 = 32255, which fits the 16-bit entries.
TEST_P(SwizzleFormats, EveryStartBlockTableIsAPermutationOfItsUnitRange) {
  const Format& f = GetParam();
  for (std::uint32_t s = 0; s < 32; ++s) {
    const GsSwizzle sw = GsSwizzle::make(f.psm, s, 2);
    ASSERT_NE(sw.table, nullptr);
    const std::uint32_t units = 1u << sw.unitsPerPageLog2;
    ASSERT_EQ(units, f.pageWidth * f.pageHeight);
    // Sorts a copy, as descriptors share these tables. After sorting, a duplicate or a gap shows
    // up as an entry that differs from its index plus the offset.
    std::vector<std::uint16_t> entries(sw.table, sw.table + units);
    std::sort(entries.begin(), entries.end());
    for (std::uint32_t i = 0; i < units; ++i) ASSERT_EQ(entries[i], s * f.unitsPerBlock + i) << f.name << " s=" << s;
  }
}

TEST_P(SwizzleFormats, BlocksOfThePageFollowTheFormatsBlockArrangement) {
  const Format& f = GetParam();
  const GsSwizzle sw = GsSwizzle::make(f.psm, 0, 1);
  const std::uint32_t blocksAcross = f.pageWidth / f.blockWidth;
  for (std::uint32_t y = 0; y < f.pageHeight; ++y)
    for (std::uint32_t x = 0; x < f.pageWidth; ++x) {
      // With base 0 the byte address divided by the block size is the block number. For CT16,
      // pixel (17, 9) is in block column 1 and block row 1, so it looks up entry 1 * 4 + 1 = 5.
      const std::uint32_t block = sw.byteAddress(x, y) / kGsBlockBytes;
      ASSERT_EQ(block, f.blockOrder[(y / f.blockHeight) * blocksAcross + x / f.blockWidth])
          << f.name << " (" << x << "," << y << ")";
    }
}

TEST_P(SwizzleFormats, DistinctPixelsKeepDistinctValues) {
  // Two pages across and two down of a buffer that starts in mid-page: every
  // pixel written reads back, so no two pixels share storage.
  const Format& f = GetParam();
  auto memory = freshMemory();
  // 0x105 is page 8, start block 5. The buffer width counts 64 pixels, so two T8 pages of 128
  // pixels need a width of 4.
  const std::uint32_t bp = 0x105, bw = f.pageWidth / 64 * 2;
  GsPixelWriter write = gsPixelWriter(f.psm);
  GsPixelReader read = gsPixelReader(f.psm);
  const std::uint32_t w = 2 * f.pageWidth, h = 2 * f.pageHeight;
  // All the writes come before the first read; checking each pixel straight after its write would
  // miss a later pixel overwriting it.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) write(memory->data(), bp, bw, x, y, pattern(x, y));
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      ASSERT_EQ(read(memory->data(), bp, bw, x, y), pattern(x, y) & f.valueMask) << f.name << " " << x << "," << y;
}

TEST_P(SwizzleFormats, RowFormsMatchThePixelFunctions) {
  const Format& f = GetParam();
  // Both memories start with the same non-zero fill, so the whole-memory comparison also catches a
  // row writer that touches bytes outside its pixels.
  auto byPixel = freshMemory(0x5A), byRow = freshMemory(0x5A);
  const std::uint32_t bp = 0x2A3, bw = 5;  // odd width, start block 3
  // The row starts off any block boundary and ends at x = 336, beyond the 320 pixels of the buffer
  // width, so the row forms must step through pages just as the pixel functions do there.
  const std::uint32_t x0 = 37, width = 300;
  std::vector<std::uint32_t> values(width), back(width);
  for (std::uint32_t y = 20; y < 60; ++y) {
    for (std::uint32_t i = 0; i < width; ++i) {
      values[i] = pattern(i, y);
      gsPixelWriter(f.psm)(byPixel->data(), bp, bw, x0 + i, y, values[i]);
    }
    gsRowWriter(f.psm)(byRow->data(), bp, bw, x0, y, width, values.data());
  }
  ASSERT_TRUE(*byPixel == *byRow) << f.name;
  for (std::uint32_t y = 20; y < 60; ++y) {
    gsRowReader(f.psm)(byRow->data(), bp, bw, x0, y, width, back.data());
    for (std::uint32_t i = 0; i < width; ++i)
      ASSERT_EQ(back[i], gsPixelReader(f.psm)(byPixel->data(), bp, bw, x0 + i, y)) << f.name;
  }
}

TEST_P(SwizzleFormats, CachedReaderAgreesWithThePlainReader) {
  const Format& f = GetParam();
  auto memory = freshMemory();
  // The shifted term tells pages apart: i * 131 alone repeats every 256 bytes, which would make
  // all pages identical and hide a cache serving the wrong one. With it, neighbouring pages differ
  // by 16 in each byte.
  for (std::uint32_t i = 0; i < kGsLocalMemorySize; ++i) (*memory)[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  auto cache = std::make_unique<GsPageCache>();
  // One cache serves the whole walk, and each row crosses several pages, so it has to reload again
  // and again. Base 0x1234 has start block 20, so a page of the buffer also straddles two pages of
  // memory.
  for (std::uint32_t y = 0; y < 300; y += 7)
    for (std::uint32_t x = 0; x < 300; x += 3) {
      const std::uint32_t plain = gsPixelReader(f.psm)(memory->data(), 0x1234, 6, x, y);
      ASSERT_EQ(gsCachedPixelReader(f.psm)(memory->data(), 0x1234, 6, x, y, cache.get()), plain);
      // A null cache is allowed and must give the plain result.
      ASSERT_EQ(gsCachedPixelReader(f.psm)(memory->data(), 0x1234, 6, x, y, nullptr), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, SwizzleFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected bytes are written out as numbers, so they do not depend on the gs_layout tables
// from which the block test above takes its expectations.
TEST(Swizzle, DocumentedAnchors) {
  struct Anchor {
    std::uint8_t psm;
    std::uint32_t bp, bw, x, y;
    std::uint32_t byte;
  };
  const Anchor anchors[] = {
      {GsPsm::CT32, 0, 1, 0, 0, 0},
      {GsPsm::CT32, 0, 1, 8, 0, 256},  // block 1
      {GsPsm::CT32, 0, 1, 0, 8, 512},  // block 2
      {GsPsm::CT32, 0, 1, 1, 0, 4},
      {GsPsm::CT32, 0, 1, 0, 1, 8},    // second row of a column: words 2, 3
      {GsPsm::CT32, 0, 1, 2, 0, 16},
      {GsPsm::CT32, 0, 1, 0, 2, 64},   // next column
      {GsPsm::CT32, 0, 2, 64, 0, 8192},  // next page across
      {GsPsm::CT32, 0, 2, 0, 32, 16384},  // next page row of a two-page-wide buffer
      {GsPsm::CT32, 1, 1, 0, 0, 256},   // start block 1
      {GsPsm::CT32, 1, 1, 63, 31, 8192 + 63 * 4},  // its last block spills into the next page
      {GsPsm::Z32, 0, 1, 0, 0, 24 * 256},
      {GsPsm::CT16, 0, 1, 8, 0, 2},      // the upper half of the first word
      {GsPsm::CT16, 0, 1, 1, 0, 4},
      {GsPsm::CT16, 0, 1, 0, 8, 256},    // block 1 lies below block 0
      {GsPsm::CT16S, 0, 1, 32, 0, 16 * 256},
      {GsPsm::Z16, 0, 1, 0, 0, 24 * 256},
      {GsPsm::Z16S, 0, 1, 32, 0, 8 * 256},
      {GsPsm::T8, 0, 2, 1, 0, 4},
      {GsPsm::T8, 0, 2, 8, 0, 2},
      {GsPsm::T8, 0, 2, 0, 2, 33},       // the lower rows of an even column are turned
      {GsPsm::T8, 0, 2, 0, 4, 96},       // an odd column starts turned
      {GsPsm::T8, 0, 2, 16, 0, 256},
      {GsPsm::T4, 0, 2, 8, 0, 1},        // nibble 2
      {GsPsm::T4, 0, 2, 0, 2, 32},       // nibble 65
      {GsPsm::T4, 0, 2, 32, 0, 512},     // block 2 lies right of block 0
      {GsPsm::T8H, 0, 1, 8, 0, 256},
  };
  for (const Anchor& a : anchors)
    EXPECT_EQ(GsSwizzle::make(a.psm, a.bp, a.bw).byteAddress(a.x, a.y), a.byte)
        << "psm 0x" << std::hex << unsigned{a.psm} << std::dec << " bp " << a.bp << " (" << a.x << "," << a.y << ")";
}

TEST(Swizzle, SmallPixelColumnsInterleaveTheWordColumn) {
  // A column is 64 bytes: 8 x 2 words. The 16-bit column puts pixels x and
  // x + 8 of a row in the two halves of the word the 32-bit column has at x.
  // The 8- and 4-bit columns span 4 rows: byte (nibble) 2 * (x / 8) + (row / 2)
  // of the word at ((x % 8) ^ 4 * turned, row % 2), where the lower two rows
  // of even columns and the upper two of odd columns are turned.
  auto wordAt = [](std::uint32_t x, std::uint32_t row) { return gs_layout::kColumn32[(row % 2) * 8 + x]; };
  // Pixel (9, 1) is in the upper half of word 3, the word of (1, 1): 2 * 3 + 1 = halfword 7.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      ASSERT_EQ(gs_layout::kColumn16[y * 16 + x], 32 * (y / 2) + 2 * wordAt(x % 8, y % 2) + x / 8) << x << "," << y;
  for (std::uint32_t y = 0; y < 16; ++y) {
    const std::uint32_t column = y / 4, row = y % 4;
    // For (0, 2) the column is even and the row is in the lower half, so x becomes 4, whose word
    // is 8: byte 4 * 8 + 1 = 33, the same as the T8 anchor. In the 4-bit column it gives nibble 8
    // * 8 + 1 = 65.
    const bool turned = ((column % 2) != 0) != (row >= 2);
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint32_t word = wordAt((x % 8) ^ (turned ? 4 : 0), row);
      ASSERT_EQ(gs_layout::kColumn8[y * 16 + x], 64 * column + 4 * word + 2 * (x / 8) + row / 2) << x << "," << y;
    }
    for (std::uint32_t x = 0; x < 32; ++x) {
      const std::uint32_t word = wordAt((x % 8) ^ (turned ? 4 : 0), row);
      ASSERT_EQ(gs_layout::kColumn4[y * 32 + x], 128 * column + 8 * word + 2 * (x / 8) + row / 2) << x << "," << y;
    }
  }
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(gs_layout::kColumn32[y * 8 + x], 16 * (y / 2) + wordAt(x, y % 2));
}

TEST(Swizzle, DescriptorFields) {
  // 0x45 is 2 * 32 + 5: page 2, start block 5. Starting in mid-page is what makes a page of the
  // buffer span two.
  const GsSwizzle ct32 = GsSwizzle::make(GsPsm::CT32, 0x45, 10);
  EXPECT_EQ(ct32.basePage, 2u);
  EXPECT_EQ(ct32.widthInPages, 10u);
  EXPECT_EQ(ct32.spansTwoPages, 1);
  EXPECT_EQ(ct32.table, GsSwizzle::make(GsPsm::CT24, 5, 1).table);  // shared arrangement, start block 5
  // A T8 page is two width units across, so width 5 rounds down to 2 pages.
  const GsSwizzle t8 = GsSwizzle::make(GsPsm::T8, 0x40, 5);
  EXPECT_EQ(t8.widthInPages, 2u);
  EXPECT_EQ(t8.pageWidthLog2, 7);
  EXPECT_EQ(t8.pageHeightLog2, 6);
  EXPECT_EQ(t8.unitsPerPageLog2, 13);
  EXPECT_EQ(t8.bitsPerPixel, 8);
  EXPECT_EQ(t8.spansTwoPages, 0);
  // This is the size of the storage unit, not the 4 bits that the pixel owns.
  EXPECT_EQ(GsSwizzle::make(GsPsm::T4HH, 0, 1).bitsPerPixel, 32);
  EXPECT_EQ(GsSwizzle::make(GsPsm::T4, 0, 1).unitsPerPageLog2, 14);

  // An unknown format drops its base, though 0x123 would be page 9, and takes the page shape of a
  // 32-bit format. The null table is what marks it.
  const GsSwizzle none = GsSwizzle::make(0x09, 0x123, 7);
  EXPECT_EQ(none.table, nullptr);
  EXPECT_EQ(none.basePage, 0u);
  EXPECT_EQ(none.widthInPages, 1u);
  EXPECT_EQ(none.pageWidthLog2, 6);
  EXPECT_EQ(none.pageHeightLog2, 5);
  EXPECT_EQ(none.unitsPerPageLog2, 11);
  EXPECT_EQ(none.bitsPerPixel, 32);
  EXPECT_EQ(none.spansTwoPages, 0);
}

TEST(Swizzle, AddressesWrapAtFourMebibytes) {
  auto memory = freshMemory();
  // Page 511, one page wide: the next page row is page 512, which is page 0.
  gsPixelWriter(GsPsm::CT32)(memory->data(), 511 * 32, 1, 0, 32, 0xDEADBEEF);
  // Reads the raw bytes first: a writer and reader that wrapped wrongly in the same way would
  // still agree with each other.
  std::uint32_t word;
  std::memcpy(&word, memory->data(), 4);
  EXPECT_EQ(word, 0xDEADBEEFu);
  EXPECT_EQ(gsPixelReader(GsPsm::CT32)(memory->data(), 0, 1, 0, 0), 0xDEADBEEFu);
  // The start block spills past the last page into page 0 too.
  EXPECT_EQ(GsSwizzle::make(GsPsm::CT32, 511 * 32 + 1, 1).byteAddress(63, 31), 63u * 4);
  // Arguments are read in their low 16 bits.
  EXPECT_EQ(gsPixelReader(GsPsm::CT32)(memory->data(), 0x10000, 0x10001, 0x10000, 0x10000), 0xDEADBEEFu);
}

TEST(Swizzle, T8WithWidthOneRepeatsItsPageRow) {
  auto memory = freshMemory();
  gsPixelWriter(GsPsm::T8)(memory->data(), 0, 1, 5, 3, 0x77);
  // Width 1 halves to 0 pages, so the page row adds nothing to the address: rows 67 and 643 both
  // fall on row 3 of the base page.
  EXPECT_EQ(GsSwizzle::make(GsPsm::T8, 0, 1).widthInPages, 0u);
  EXPECT_EQ(gsPixelReader(GsPsm::T8)(memory->data(), 0, 1, 5, 64 + 3), 0x77u);
  EXPECT_EQ(gsPixelReader(GsPsm::T8)(memory->data(), 0, 1, 5, 640 + 3), 0x77u);
}

TEST(Swizzle, PartialFormatsKeepTheBitsTheyDoNotOwn) {
  struct Case {
    const char* name;
    std::uint8_t psm;
    std::uint32_t before, value, after;  // the 32-bit word that holds pixel (0, 0)
  };
  const Case cases[] = {
      {"CT24", GsPsm::CT24, 0xA1B2C3D4, 0x00123456, 0xA1123456},
      {"Z24", GsPsm::Z24, 0xA1B2C3D4, 0xFF123456, 0xA1123456},
      {"T8H", GsPsm::T8H, 0xA1B2C3D4, 0x5E, 0x5EB2C3D4},
      {"T4HL", GsPsm::T4HL, 0xA1B2C3D4, 0x7, 0xA7B2C3D4},
      {"T4HH", GsPsm::T4HH, 0xA1B2C3D4, 0x7, 0x71B2C3D4},
      {"CT16", GsPsm::CT16, 0xA1B2C3D4, 0xFFFF9876, 0xA1B29876},
      {"T8", GsPsm::T8, 0xA1B2C3D4, 0x1FF, 0xA1B2C3FF},
      {"T4", GsPsm::T4, 0xA1B2C3D4, 0xF9, 0xA1B2C3D9},
  };
  for (const Case& c : cases) {
    auto memory = freshMemory();
    // Rounds down to the word holding the pixel, so formats of any width can be compared as one
    // 32-bit value.
    const std::uint32_t at = GsSwizzle::make(c.psm, 0, 2).byteAddress(0, 0) & ~3u;
    std::memcpy(memory->data() + at, &c.before, 4);
    gsPixelWriter(c.psm)(memory->data(), 0, 2, 0, 0, c.value);
    std::uint32_t word;
    std::memcpy(&word, memory->data() + at, 4);
    EXPECT_EQ(word, c.after) << c.name;
    // Nothing else changed.
    std::memset(memory->data() + at, 0, 4);
    // With the target word cleared, any byte still set would be a stray write.
    EXPECT_TRUE(std::all_of(memory->begin(), memory->end(), [](std::uint8_t b) { return b == 0; })) << c.name;
  }
  // A T4 pixel in the high nibble leaves the low one.
  auto memory = freshMemory();
  (*memory)[32] = 0xAB;
  gsPixelWriter(GsPsm::T4)(memory->data(), 0, 2, 0, 2, 0x5);  // nibble 65: high nibble of byte 32
  EXPECT_EQ((*memory)[32], 0x5B);
  EXPECT_EQ(gsPixelReader(GsPsm::T4)(memory->data(), 0, 2, 0, 2), 0x5u);
}

TEST(Swizzle, FormatsWithoutArrangementReadZeroAndWriteNothing) {
  auto memory = freshMemory(0xEE);
  for (std::uint32_t psm : {0x03u, 0x09u, 0x12u, 0x3Fu}) {
    EXPECT_FALSE(gsHasArrangement(psm));
    gsPixelWriter(psm)(memory->data(), 0, 1, 3, 3, 0x12345678);
    EXPECT_EQ(gsPixelReader(psm)(memory->data(), 0, 1, 3, 3), 0u);
    auto cache = std::make_unique<GsPageCache>();
    EXPECT_EQ(gsCachedPixelReader(psm)(memory->data(), 0, 1, 3, 3, cache.get()), 0u);
    // The row starts non-zero, so the reader has to store zeros; leaving the buffer alone would
    // fail.
    std::uint32_t row[4] = {1, 2, 3, 4};
    gsRowWriter(psm)(memory->data(), 0, 1, 0, 0, 4, row);
    gsRowReader(psm)(memory->data(), 0, 1, 0, 0, 4, row);
    EXPECT_EQ(row[0] | row[1] | row[2] | row[3], 0u);
  }
  EXPECT_TRUE(std::all_of(memory->begin(), memory->end(), [](std::uint8_t b) { return b == 0xEE; }));
  // The function tables index by PSM modulo 64.
  EXPECT_EQ(gsPixelReader(0x40 | GsPsm::CT16), gsPixelReader(GsPsm::CT16));
}

// The cache keeps a copy of one page, keyed by the page's byte address, and does not notice writes
// to memory. Whoever writes to a cached page must invalidate it, or reads return the old value
// until another page is loaded.
TEST(Swizzle, CachedReaderServesItsPageUntilTold) {
  auto memory = freshMemory();
  auto cache = std::make_unique<GsPageCache>();
  GsCachedPixelReader read = gsCachedPixelReader(GsPsm::CT32);
  gsPixelWriter(GsPsm::CT32)(memory->data(), 0, 1, 1, 1, 111);
  EXPECT_EQ(read(memory->data(), 0, 1, 1, 1, cache.get()), 111u);
  EXPECT_EQ(cache->key, 0u);
  gsPixelWriter(GsPsm::CT32)(memory->data(), 0, 1, 1, 1, 222);
  EXPECT_EQ(read(memory->data(), 0, 1, 1, 1, cache.get()), 111u);  // stale
  EXPECT_EQ(read(memory->data(), 32, 1, 1, 1, cache.get()), 0u);   // another page reloads
  EXPECT_EQ(cache->key, 8192u);
  EXPECT_EQ(read(memory->data(), 0, 1, 1, 1, cache.get()), 222u);
  cache->invalidate();
  // Key 0 is a real page, so the empty state uses a value that is not a multiple of 8192 and can
  // match no page.
  EXPECT_EQ(cache->key, 0xFFFFFFFFu);
}

}  // namespace
