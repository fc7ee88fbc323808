#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "tests/support/subprocess.h"

namespace {

constexpr std::uint32_t kPalette = 0x3000;  // blocks
constexpr std::uint16_t kSentinel = 0xD00D;

class ClutLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
    fillClut(kSentinel);
  }

  void fillClut(std::uint16_t value) {
    std::uint16_t* clut = backend->clutEntries();
    for (int i = 0; i < 512; ++i) clut[i] = value;
  }
  static GsTex0State tex0(std::uint8_t psm, std::uint8_t cpsm, std::uint8_t csm, std::uint8_t csa,
                          std::uint32_t cbp = kPalette, std::uint8_t cld = 1) {
    GsTex0State t;
    t.psm = psm;
    t.cpsm = cpsm;
    t.csm = csm;
    t.csa = csa;
    t.cbp = cbp;
    t.cld = cld;
    return t;
  }
  // Palette entry k in CSM1 lies at column (k & 7) | (bit 4 of k) << 3 and
  // row (bit 3 of k) | (k >> 5) << 1.
  static std::uint32_t csm1X(std::uint32_t k) { return (k & 7) | (((k >> 4) & 1) << 3); }
  static std::uint32_t csm1Y(std::uint32_t k) { return ((k >> 3) & 1) | ((k >> 5) << 1); }
  static std::uint32_t colour32(std::uint32_t k) { return 0xA0000000u | (k << 12) | (k ^ 0x5A); }
  static std::uint32_t colour16(std::uint32_t k) { return (k * 0x9E37u + 1) & 0xFFFF; }

  // A CSM1 palette of `entries` colours in local memory.
  void writePalette(std::uint8_t cpsm, std::uint32_t entries, std::uint32_t cbp = kPalette) {
    for (std::uint32_t k = 0; k < entries; ++k)
      backend->writePixelRaw(cpsm, cbp, 1, csm1X(k), csm1Y(k), cpsm == GsPsm::CT16 ? colour16(k) : colour32(k));
  }
  // The 16 x 16 CT32 bytes of a palette, laid out as an upload gives them.
  static std::vector<std::uint8_t> paletteBytes(std::uint32_t salt) {
    std::vector<std::uint8_t> bytes(16 * 16 * 4);
    for (std::uint32_t k = 0; k < 256; ++k) {
      const std::uint32_t v = colour32(k) ^ salt;
      std::memcpy(bytes.data() + 4 * (csm1Y(k) * 16 + csm1X(k)), &v, 4);
    }
    return bytes;
  }
  void upload(std::uint32_t base, std::uint8_t width, std::uint8_t psm, std::uint16_t x, std::uint16_t y,
              std::uint16_t w, std::uint16_t h, const std::vector<std::uint8_t>& bytes) {
    TransferSetup s;
    s.destBase = base;
    s.destWidth = width;
    s.destFormat = psm;
    s.destX = x;
    s.destY = y;
    s.width = w;
    s.height = h;
    backend->startTransfer(s);
    backend->upload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  std::uint32_t entry32(std::uint32_t i) {
    const std::uint16_t* clut = backend->clutEntries();
    return clut[i] | std::uint32_t{clut[i + 256]} << 16;
  }

  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST_F(ClutLoad, CldDecidesWhetherToLoad) {
  writePalette(GsPsm::CT32, 256);
  struct Step {
    std::uint8_t cld;
    std::uint32_t cbp;
    bool loads;
  };
  // CBP registers start at 0.
  const Step steps[] = {
      {0, kPalette, false},     {6, kPalette, false},     {7, kPalette, false}, {4, kPalette, true},
      {4, kPalette, false},     {5, kPalette, true},      {5, kPalette, false}, {4, kPalette + 4, true},
      {2, kPalette + 4, true},  {4, kPalette + 4, false}, {3, kPalette, true},  {5, kPalette, false},
  };
  int n = 0;
  for (const Step& s : steps) {
    // A write to the palette's page makes every load that happens a real one.
    backend->writePixel(GsPsm::CT32, s.cbp, 1, 15, 15, colour32(255));
    const std::uint64_t before = backend->clutBufferGeneration();
    backend->loadClut(tex0(GsPsm::T8, GsPsm::CT32, 0, 0, s.cbp, s.cld), {});
    EXPECT_EQ(backend->clutBufferGeneration() != before, s.loads) << "step " << n;
    ++n;
  }
  // Non-indexed textures never load.
  const std::uint64_t before = backend->clutBufferGeneration();
  backend->loadClut(tex0(GsPsm::CT32, GsPsm::CT32, 0, 0), {});
  EXPECT_EQ(backend->clutBufferGeneration(), before);
}

TEST_F(ClutLoad, EntriesLandByFormatAndOffset) {
  struct Case {
    const char* name;
    std::uint8_t psm, cpsm, csa;
    std::uint32_t firstIndex, lastIndex;  // entries written (16-bit indexes; + 256 too for 32-bit)
    std::uint32_t firstEntry;             // palette entry that lands at firstIndex
  };
  const Case cases[] = {
      {"T4, CT16, CSA 17", GsPsm::T4, GsPsm::CT16, 17, 272, 287, 0},
      {"T4, CT32, CSA 3", GsPsm::T4, GsPsm::CT32, 3, 48, 63, 0},
      {"T4HH, CT32, CSA 18 (taken AND 15)", GsPsm::T4HH, GsPsm::CT32, 18, 32, 47, 0},
      {"T8, CT32, CSA 2", GsPsm::T8, GsPsm::CT32, 2, 32, 255, 32},
      {"T8, CT16, CSA 0", GsPsm::T8H, GsPsm::CT16, 0, 0, 255, 0},
  };
  for (const Case& c : cases) {
    backend->reset();
    fillClut(kSentinel);
    std::fill(vram.begin(), vram.end(), 0);
    writePalette(c.cpsm, 256);
    backend->loadClut(tex0(c.psm, c.cpsm, 0, c.csa), {});
    const std::uint16_t* clut = backend->clutEntries();
    const bool wide = c.cpsm == GsPsm::CT32;
    for (std::uint32_t i = 0; i < 512; ++i) {
      const bool low = i >= c.firstIndex && i <= c.lastIndex;
      const bool high = wide && i >= c.firstIndex + 256 && i <= c.lastIndex + 256;
      const std::uint32_t k = (low ? i : i - 256) - c.firstIndex + c.firstEntry;
      if (low)
        EXPECT_EQ(clut[i], static_cast<std::uint16_t>(wide ? colour32(k) : colour16(k))) << c.name << " " << i;
      else if (high)
        EXPECT_EQ(clut[i], static_cast<std::uint16_t>(colour32(k) >> 16)) << c.name << " " << i;
      else
        EXPECT_EQ(clut[i], kSentinel) << c.name << " " << i;
    }
  }
}

TEST_F(ClutLoad, TwentyFourBitPalettesHaveNoTopByte) {
  writePalette(GsPsm::CT32, 256);
  backend->loadClut(tex0(GsPsm::T8, GsPsm::CT24, 0, 0), {});
  for (std::uint32_t k = 0; k < 256; ++k) ASSERT_EQ(entry32(k), colour32(k) & 0x00FFFFFFu) << k;
}

TEST_F(ClutLoad, Csm2ReadsARowOfTheBuffer) {
  // A buffer 2 units (128 pixels) wide; the palette row starts at (COU x 16, COV).
  for (std::uint32_t x = 0; x < 128; ++x)
    for (std::uint32_t y = 0; y < 8; ++y) backend->writePixelRaw(GsPsm::CT32, kPalette, 2, x, y, y << 24 | x);
  GsTexClutState texclut;
  texclut.cbw = 2;
  texclut.cou = 3;
  texclut.cov = 5;
  backend->loadClut(tex0(GsPsm::T4, GsPsm::CT32, 1, 1), texclut);
  for (std::uint32_t k = 0; k < 16; ++k) EXPECT_EQ(entry32(16 + k), (5u << 24) | (48 + k)) << k;
  // 256 entries run past the buffer's width into the next row's pages.
  backend->loadClut(tex0(GsPsm::T8, GsPsm::CT32, 1, 0), texclut);
  for (std::uint32_t k = 0; k < 80; ++k) EXPECT_EQ(entry32(k), (5u << 24) | (48 + k)) << k;
  GsTex0State t = tex0(GsPsm::T8, GsPsm::CT32, 1, 0);
  for (std::uint32_t k = 80; k < 256; ++k)
    EXPECT_EQ(entry32(k), backend->readPixelRaw(GsPsm::CT32, t.cbp, 2, 48 + k, 5)) << k;
}

TEST_F(ClutLoad, AnUnchangedPaletteIsNotLoadedAgain) {
  writePalette(GsPsm::CT32, 256);
  const GsTex0State t = tex0(GsPsm::T8, GsPsm::CT32, 0, 0);
  backend->loadClut(t, {});
  ASSERT_EQ(entry32(7), colour32(7));
  backend->clutEntries()[7] = kSentinel;  // would be overwritten by a load
  const std::uint64_t generation = backend->clutBufferGeneration();
  backend->loadClut(t, {});
  EXPECT_EQ(backend->clutBufferGeneration(), generation);
  EXPECT_EQ(backend->clutEntries()[7], kSentinel);
  // Another CSA covers the same slots with another key: a load.
  backend->loadClut(tex0(GsPsm::T8, GsPsm::CT32, 0, 1), {});
  EXPECT_EQ(backend->clutBufferGeneration(), generation + 1);
  backend->loadClut(t, {});
  EXPECT_EQ(backend->clutBufferGeneration(), generation + 2);
  // A write to one of the palette's pages reloads it.
  backend->loadClut(t, {});
  EXPECT_EQ(backend->clutBufferGeneration(), generation + 2);
  backend->writePixel(GsPsm::CT32, kPalette, 1, 3, 0, 0x01020304);
  backend->loadClut(t, {});
  EXPECT_EQ(backend->clutBufferGeneration(), generation + 3);
  EXPECT_EQ(entry32(3), 0x01020304u);
  // So does an upload.
  upload(kPalette, 1, GsPsm::CT32, 0, 0, 16, 16, paletteBytes(0x77));
  backend->loadClut(t, {});
  EXPECT_EQ(backend->clutBufferGeneration(), generation + 4);
  EXPECT_EQ(entry32(3), colour32(3) ^ 0x77);
}

// 16-entry loads of both widths at CSA s and s + 16 share CLUT entries: a
// 32-bit one puts its high halves where the 16-bit palette of slot s + 16
// lies, a 16-bit one at s + 16 over the high halves of a 32-bit palette at
// s. Each sequence runs beside the same sequence in a back end that cannot
// skip (a write of a palette pixel's own value before every load makes its
// pages newer than any slot), and the CLUTs must be the same after every
// load; the loads that find every entry as they would leave it still skip.
TEST(ClutSkip, LoadsOfBothWidthsAtSAndSPlus16LeaveWhatRealLoadsLeave) {
  constexpr std::uint32_t kA = kPalette, kB = kPalette + 64, kC = kPalette + 128;  // pages of their own
  struct Palette {
    std::uint32_t cbp;
    std::uint8_t cpsm;
    std::uint32_t fill;  // entry k holds fill + k (a CT32 fill keeps its high half)
  };
  const Palette palettes[] = {{kA, GsPsm::CT16, 0x1111}, {kB, GsPsm::CT32, 0x22222200}, {kC, GsPsm::CT16, 0x3300}};
  struct Load {
    std::uint8_t psm;
    std::uint32_t cbp;
    std::uint8_t csa, cld;
    bool skips;  // the tested back end keeps its CLUT as it is
  };
  auto t4 = [](std::uint32_t cbp, std::uint8_t csa, std::uint8_t cld = 1, bool skips = false) {
    return Load{GsPsm::T4, cbp, csa, cld, skips};
  };
  auto t8 = [](std::uint32_t cbp, std::uint8_t csa, std::uint8_t cld = 1, bool skips = false) {
    return Load{GsPsm::T8, cbp, csa, cld, skips};
  };
  struct Sequence {
    const char* name;
    std::vector<Load> loads;
  };
  const Sequence sequences[] = {
      {"16-bit at 17, 32-bit at 1, the 16-bit again", {t4(kA, 17), t4(kB, 1), t4(kA, 17)}},
      {"32-bit at 1, 16-bit at 17, the 32-bit again", {t4(kB, 1), t4(kA, 17), t4(kB, 1)}},
      {"the same at 0 and 16", {t4(kA, 16), t4(kB, 0), t4(kA, 16), t4(kB, 0)}},
      {"the same at 15 and 31", {t4(kA, 31), t4(kB, 15), t4(kA, 31), t4(kB, 15)}},
      {"CLD 2", {t4(kA, 17, 2), t4(kB, 1, 2), t4(kA, 17, 2), t4(kB, 1, 2)}},
      {"CLD 3", {t4(kB, 1, 3), t4(kA, 17, 3), t4(kB, 1, 3), t4(kA, 17, 3)}},
      {"CLD 4 with the base changing every load", {t4(kA, 17, 4), t4(kB, 1, 4), t4(kA, 17, 4), t4(kB, 1, 4)}},
      {"CLD 5 with the base changing every load", {t4(kB, 1, 5), t4(kA, 17, 5), t4(kB, 1, 5), t4(kA, 17, 5)}},
      {"a load repeated after the other width skips",
       {t4(kB, 1), t4(kA, 17), t4(kA, 17, 1, true), t4(kB, 1), t4(kB, 1, 1, true)}},
      {"16-bit palettes at s and s + 16 keep each other",
       {t4(kC, 1), t4(kA, 17), t4(kC, 1, 1, true), t4(kA, 17, 1, true)}},
      {"a 32-bit palette and a 16-bit one beside its high halves",
       {t4(kB, 1), t4(kA, 18), t4(kB, 1, 1, true), t4(kA, 18, 1, true)}},
      {"a 16-bit palette under a 32-bit one at the same slot", {t4(kC, 1), t4(kB, 1), t4(kC, 1), t4(kB, 1)}},
      {"256 32-bit entries around a 16-bit palette at 17", {t8(kB, 0), t4(kA, 17), t8(kB, 0), t4(kA, 17)}},
      {"256 16-bit entries in the upper half around a 32-bit palette at 1",
       {t8(kA, 16), t4(kB, 1), t8(kA, 16), t4(kB, 1), t8(kA, 16, 1)}},
  };

  struct Side {
    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
    std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    Side tested, real;
    for (Side* side : {&tested, &real}) {
      side->backend->attachMemory(side->vram.data(), kGsLocalMemorySize);
      for (const Palette& p : palettes) {
        for (std::uint32_t k = 0; k < 256; ++k) {
          const std::uint32_t x = (k & 7) | (((k >> 4) & 1) << 3), y = ((k >> 3) & 1) | ((k >> 5) << 1);
          side->backend->writePixelRaw(p.cpsm, p.cbp, 1, x, y, p.fill + k);
        }
      }
    }
    int n = 0;
    for (const Load& load : sequence.loads) {
      SCOPED_TRACE(n++);
      const Palette& palette = load.cbp == kA ? palettes[0] : load.cbp == kB ? palettes[1] : palettes[2];
      GsTex0State t;
      t.psm = load.psm;
      t.cpsm = palette.cpsm;
      t.csa = load.csa;
      t.cbp = load.cbp;
      t.cld = load.cld;
      real.backend->writePixel(palette.cpsm, load.cbp, 1, 0, 0,
                               real.backend->readPixelRaw(palette.cpsm, load.cbp, 1, 0, 0));
      const std::uint64_t realBefore = real.backend->clutBufferGeneration();
      const std::uint64_t testedBefore = tested.backend->clutBufferGeneration();
      real.backend->loadClut(t, {});
      tested.backend->loadClut(t, {});
      ASSERT_EQ(real.backend->clutBufferGeneration(), realBefore + 1);
      EXPECT_EQ(tested.backend->clutBufferGeneration() == testedBefore, load.skips);
      const std::uint16_t* a = tested.backend->clutEntries();
      const std::uint16_t* b = real.backend->clutEntries();
      for (int i = 0; i < 512; ++i) ASSERT_EQ(a[i], b[i]) << "entry " << i;
    }
  }
}

TEST_F(ClutLoad, UploadRecordsAndCopiesGiveWhatLocalMemoryHolds) {
  const GsTex0State t = tex0(GsPsm::T8, GsPsm::CT32, 0, 0);
  const auto expectPalette = [&](std::uint32_t salt, const char* source) {
    for (std::uint32_t k = 0; k < 256; ++k) ASSERT_EQ(entry32(k), colour32(k) ^ salt) << source << " " << k;
  };
  // From the remembered upload to the buffer's corner.
  upload(kPalette, 1, GsPsm::CT32, 0, 0, 16, 16, paletteBytes(0x11));
  std::uint64_t memoryLoads = backend->activity().clutMemoryLoads;
  backend->loadClut(t, {});
  EXPECT_EQ(backend->activity().clutMemoryLoads, memoryLoads);
  expectPalette(0x11, "upload record");

  // An upload through a 2-unit-wide buffer at the same base has another
  // format key; the remembered one is now older than its blocks, and no
  // CLUT-source record listed them: local memory.
  upload(kPalette, 2, GsPsm::CT32, 0, 0, 16, 16, paletteBytes(0x22));
  backend->loadClut(t, {});
  EXPECT_EQ(backend->activity().clutMemoryLoads, ++memoryLoads);
  expectPalette(0x22, "local memory");
  ASSERT_EQ(backend->clutSources().size(), 1u);
  EXPECT_FALSE(backend->clutSources()[0].valid);

  // Now the record lists the blocks, and the next upload's bytes are its copy.
  upload(kPalette, 2, GsPsm::CT32, 0, 0, 16, 16, paletteBytes(0x33));
  EXPECT_TRUE(backend->clutSources()[0].valid);
  EXPECT_EQ(backend->clutSourcesStale(), 0u);
  fillClut(kSentinel);
  backend->loadClut(t, {});
  EXPECT_EQ(backend->activity().clutMemoryLoads, memoryLoads);
  expectPalette(0x33, "copy");

  // A draw over the palette leaves local memory as the only source.
  backend->writePixel(GsPsm::CT32, kPalette, 1, 0, 0, 0x12345678);
  backend->loadClut(t, {});
  EXPECT_EQ(backend->activity().clutMemoryLoads, memoryLoads + 1);
  EXPECT_EQ(entry32(0), 0x12345678u);
  for (std::uint32_t k = 1; k < 256; ++k) ASSERT_EQ(entry32(k), colour32(k) ^ 0x33) << k;
}

TEST_F(ClutLoad, CopiesFollowTheUploadsThatWriteTheirPalette) {
  const GsTex0State t = tex0(GsPsm::T8, GsPsm::CT32, 0, 0);
  backend->loadClut(t, {});
  upload(kPalette, 2, GsPsm::CT32, 0, 0, 16, 16, paletteBytes(0x33));
  ASSERT_TRUE(backend->clutSources()[0].valid);
  // The same upload again is found in local memory: the copy stays valid.
  backend->loadClut(tex0(GsPsm::T8, GsPsm::CT32, 0, 0, kPalette + 64), {});  // a second, stale record
  ASSERT_EQ(backend->clutSourcesStale(), 1u);
  upload(kPalette, 2, GsPsm::CT32, 0, 0, 16, 16, paletteBytes(0x33));
  EXPECT_TRUE(backend->clutSources()[0].valid);
  // An upload in another format supplies no copy and, writing, leaves none.
  upload(kPalette, 1, GsPsm::CT16, 0, 0, 16, 8, std::vector<std::uint8_t>(256, 0x44));
  EXPECT_FALSE(backend->clutSources()[0].valid);
  EXPECT_EQ(backend->clutSourcesStale(), 2u);
  upload(kPalette, 2, GsPsm::CT32, 0, 0, 16, 16, paletteBytes(0x55));
  ASSERT_TRUE(backend->clutSources()[0].valid);
  // An upload over part of the palette leaves no copy either.
  upload(kPalette, 2, GsPsm::CT32, 4, 4, 2, 2, std::vector<std::uint8_t>(16, 0x66));
  EXPECT_FALSE(backend->clutSources()[0].valid);
  // ... and the next load reads local memory, the new pixels included.
  backend->loadClut(t, {});
  EXPECT_EQ(entry32(0), colour32(0) ^ 0x55);
  const std::uint32_t k = 4 * 16 + 4;  // entry at (4, 4) has bits 3 and 4 exchanged: 0x44 -> 0x44
  EXPECT_EQ(entry32(k), 0x66666666u);
}

TEST_F(ClutLoad, TheCacheStartsAgainPastItsLimit) {
  for (std::uint32_t i = 0; i < kGsClutSourceLimit; ++i)
    backend->loadClut(tex0(GsPsm::T8, GsPsm::CT32, 0, 0, 4 * i), {});
  ASSERT_EQ(backend->clutSources().size(), kGsClutSourceLimit);
  EXPECT_EQ(backend->clutSourcesStale(), kGsClutSourceLimit);
  EXPECT_TRUE(backend->clutSourceListsBlock(0));
  backend->loadClut(tex0(GsPsm::T8, GsPsm::CT32, 0, 0, 4 * kGsClutSourceLimit), {});
  ASSERT_EQ(backend->clutSources().size(), 1u);
  EXPECT_EQ(backend->clutSources()[0].cbp, 4 * kGsClutSourceLimit);
  EXPECT_EQ(backend->clutSourcesStale(), 1u);
  EXPECT_FALSE(backend->clutSourceListsBlock(0));
  // The reset empties it.
  backend->reset();
  EXPECT_TRUE(backend->clutSources().empty());
  EXPECT_EQ(backend->clutSourcesStale(), 0u);
}

TEST(ClutBlockCopiesSwitch, LocalMemoryGivesTheSameColours) {
  const auto run = [](std::optional<std::string> value) {
    const zant::test::ProcessResult r =
        zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "clut"}, {{"ZANT_GS_BLOCK_COPIES", value}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  const std::string on = run(std::nullopt), off = run("0");
  ASSERT_EQ(on.substr(0, 8), "loads 1 ");
  ASSERT_EQ(off.substr(0, 8), "loads 2 ");
  EXPECT_EQ(on.substr(8), off.substr(8));
  EXPECT_EQ(run("1"), on);
}

}  // namespace
