#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_texture_copies.h"

namespace {

constexpr std::uint64_t kP = 0x243F6A8885A308D3ull;

class TextureCopies : public ::testing::Test {
 protected:
  void SetUp() override { backend->attachMemory(vram.data(), kGsLocalMemorySize); }

  RasterJob job(std::uint8_t texelClass, std::uint8_t psm, std::uint8_t cpsm, std::uint8_t csa = 0) {
    RasterJob j;
    j.texelClass = texelClass;
    j.texturePsm = psm;
    j.cpsm = cpsm;
    j.csa = csa;
    j.context = &primitive;
    return j;
  }

  GsPrimitive primitive;
  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST_F(TextureCopies, DecodeKeyOfTrueColourAndTexa) {
  RasterJob ct32 = job(0, GsPsm::CT32, 0);
  EXPECT_EQ(textureDecodeKey(*backend, ct32), kP);
  ct32.ta0 = 0x80;  // TEXA plays no part for 32-bit colour
  EXPECT_EQ(textureDecodeKey(*backend, ct32), kP);
  RasterJob ct24 = job(1, GsPsm::CT24, 0);
  ct24.ta0 = 0x12;
  ct24.ta1 = 0x34;
  ct24.aem = 1;
  const std::uint64_t m = (kP ^ 0x123401ull) * kGsHashGolden;
  EXPECT_EQ(textureDecodeKey(*backend, ct24), m ^ (m >> 32));
}

TEST_F(TextureCopies, DecodeKeyOfEightBitTexturesFollowsTheWholeClut) {
  const RasterJob t8 = job(3, GsPsm::T8, GsPsm::CT32);
  const std::uint64_t first = textureDecodeKey(*backend, t8);
  // The CLUT hash is kept until the CLUT buffer's generation moves.
  backend->clutEntries()[511] = 1;
  EXPECT_EQ(textureDecodeKey(*backend, t8), first);
  backend->reset();  // a new generation over a zeroed CLUT: the same content
  EXPECT_EQ(textureDecodeKey(*backend, t8), first);
  // The CLUT settings are part of the key.
  RasterJob other = t8;
  other.csa = 1;
  EXPECT_NE(textureDecodeKey(*backend, other), first);
}

TEST_F(TextureCopies, DecodeKeyOfFourBitTexturesReadsTheSixteenEntriesAtCsa) {
  std::uint16_t* clut = backend->clutEntries();
  const struct {
    std::uint8_t cpsm;
    std::uint8_t csa;
    std::uint32_t inside;   // an entry of the 16 (or their upper halves)
    std::uint32_t outside;  // an entry that plays no part
  } cases[] = {
      {GsPsm::CT16, 3, 48 + 15, 64},
      {GsPsm::CT16, 35, 48, 47},       // CSA modulo 32
      {GsPsm::CT32, 2, 256 + 32 + 7, 256 + 48},
      {GsPsm::CT32, 18, 32, 288 + 16},  // CSA modulo 16
  };
  for (const auto& c : cases) {
    std::fill(clut, clut + 512, std::uint16_t{0});
    const RasterJob t4 = job(5, GsPsm::T4, c.cpsm, c.csa);
    const std::uint64_t before = textureDecodeKey(*backend, t4);
    clut[c.outside] = 0x1234;
    EXPECT_EQ(textureDecodeKey(*backend, t4), before) << int(c.csa);
    clut[c.inside] = 0x1234;
    EXPECT_NE(textureDecodeKey(*backend, t4), before) << int(c.csa);
  }
  // The 4-bit and 8-bit keys of one setting differ.
  std::fill(clut, clut + 512, std::uint16_t{0});
  EXPECT_NE(textureDecodeKey(*backend, job(5, GsPsm::T4, GsPsm::CT32)),
            textureDecodeKey(*backend, job(3, GsPsm::T8, GsPsm::CT32)));
}

TEST_F(TextureCopies, PalettesDecodeTheClutWithTexa) {
  std::uint16_t* clut = backend->clutEntries();
  // 32-bit CLUT: lower halves in the first 256 entries, upper halves after.
  clut[0x55] = 0x3322;
  clut[0x55 + 256] = 0x8044;
  clut[0x30 + 5] = 0x1111;
  RasterJob t8 = job(3, GsPsm::T8, GsPsm::CT32, 2);
  const std::uint32_t* p = findOrBuildPalette(*backend, t8);
  // CSM1 with an 8-bit texture: the high nibble of 0x35 moves the entry to
  // min(2 * 16 + 0x30, 240) | 5 = 0x55.
  EXPECT_EQ(p[0x35], 0x80443322u);
  EXPECT_EQ(findOrBuildPalette(*backend, t8), p);  // found again
  // 16-bit CLUT for a 4-bit texture, with TEXA.
  clut[16 * 3 + 2] = 0x8000 | 31;  // red, A bit
  clut[16 * 3 + 3] = 0;            // black
  primitive.texa = {0x11, 1, 0x77};
  RasterJob t4 = job(5, GsPsm::T4, GsPsm::CT16, 3);
  t4.ta0 = 0x11;
  t4.aem = 1;
  t4.ta1 = 0x77;
  const std::uint32_t* q = findOrBuildPalette(*backend, t4);
  EXPECT_EQ(q[2], 0x770000F8u);
  EXPECT_EQ(q[3], 0u);  // black with AEM
  EXPECT_EQ(backend->palettes().palettes.size(), 2u);
}

TEST_F(TextureCopies, AFullPaletteMapIsEmptiedOnlyAfterTheQueuedWorkFinished) {
  RasterJob t8 = job(3, GsPsm::T8, GsPsm::CT16);
  std::set<const std::uint32_t*> seen;
  for (std::uint32_t i = 0; i < kGsPaletteMapLimit; ++i) {
    t8.ta0 = static_cast<std::uint8_t>(i);
    t8.ta1 = static_cast<std::uint8_t>(i >> 8);
    seen.insert(findOrBuildPalette(*backend, t8));
  }
  EXPECT_EQ(seen.size(), kGsPaletteMapLimit);
  const std::uint64_t flushes = backend->activity().fullFlushes;
  t8.ta1 = 0xFF;
  findOrBuildPalette(*backend, t8);
  EXPECT_EQ(backend->activity().fullFlushes, flushes + 1);
  EXPECT_EQ(backend->palettes().palettes.size(), 1u);
}

TEST_F(TextureCopies, TrimRemovesTheOldestFirstAndStopsAtHalf) {
  GsDecodedCopyCache& cache = backend->decodedCopyCache();
  const std::uint64_t MiB = 1 << 20;
  auto add = [&](std::uint64_t key, std::uint64_t lastUse, std::uint64_t bytes) {
    auto copy = std::make_unique<GsDecodedCopy>();
    copy->lastUse = lastUse;
    copy->bytes = bytes;
    cache.copies.emplace(key, std::move(copy));
    cache.totalBytes += bytes;
  };
  cache.uses = 3000000;
  add(1, 100, 100 * MiB);         // older than 2,000,000 uses
  add(2, 2900000, 100 * MiB);     // 100,000 uses ago
  add(3, 2999999, 56 * MiB);      // just used
  // At 256 MiB exactly nothing happens.
  const std::uint64_t generation = cache.generation;
  trimDecodedCopies(*backend);
  EXPECT_EQ(cache.copies.size(), 3u);
  EXPECT_EQ(cache.generation, generation);
  add(4, 2999999, 1);
  const std::uint64_t flushes = backend->activity().fullFlushes;
  trimDecodedCopies(*backend);
  EXPECT_EQ(backend->activity().fullFlushes, flushes + 1);
  EXPECT_EQ(cache.generation, generation + 1);
  // The 2,000,000 pass leaves 156 MiB: still above 128, so the 200,000 pass
  // runs and finds nothing; 20,000 removes copy 2; the 2,000 pass is not
  // needed.
  EXPECT_EQ(cache.copies.count(1), 0u);
  EXPECT_EQ(cache.copies.count(2), 0u);
  EXPECT_EQ(cache.copies.count(3), 1u);
  EXPECT_EQ(cache.totalBytes, 56 * MiB + 1);

  // A source remembered before the trim no longer matches its generation, and
  // a reset empties the cache, the ring and the palettes.
  backend->textureSourceRing().entries[0].copyGeneration = generation;
  EXPECT_NE(backend->textureSourceRing().entries[0].copyGeneration, cache.generation);
  findOrBuildPalette(*backend, job(3, GsPsm::T8, GsPsm::CT32));
  backend->textureSourceRing().entries[0].copy = cache.copies.at(3).get();
  backend->reset();
  EXPECT_TRUE(cache.copies.empty());
  EXPECT_EQ(cache.totalBytes, 0u);
  EXPECT_EQ(cache.generation, generation + 2);
  EXPECT_EQ(backend->textureSourceRing().entries[0].copy, nullptr);
  EXPECT_TRUE(backend->palettes().palettes.empty());
}

}  // namespace
