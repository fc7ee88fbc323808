/*
 * Gives raster jobs 32-bit decoded texels and palettes in place of reads through the swizzle and
 * the CLUT. findBlockCopy tries the whole texture first, then an aligned window around the texels
 * the job reads; makeBlockCopy does the work for both. It derives a key from the hashes of the
 * region's uploaded blocks, mixes in textureDecodeKey, and finds the copy under that key or
 * decodes it. The maps in the back end own the results and callers get raw pointers, so queued
 * raster work is flushed before a palette or copy is freed.
 */
#include "gs/gs_texture_copies.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_dispatch.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_reference.h"
#include "gs/gs_settings.h"

namespace {

constexpr std::uint64_t kDecodeKeyConstant = 0x243F6A8885A308D3ull;
constexpr std::uint64_t kClutHashSeed = 0x13198A2E03707344ull;

bool isIndexedClass(std::uint8_t texelClass) { return texelClass >= 3 && texelClass <= 7; }
bool isFourBitClass(std::uint8_t texelClass) { return texelClass >= 5 && texelClass <= 7; }
bool isClut16(std::uint8_t cpsm) { return cpsm == GsPsm::CT16 || cpsm == GsPsm::CT16S; }

// Reads four 16-bit entries as one word, which is why the hash loops step by 4. The caller must
// keep firstEntry + 3 inside the 512 entries.
std::uint64_t clutWord(const std::uint16_t* clut, std::uint32_t firstEntry) {
  std::uint64_t word;
  std::memcpy(&word, clut + firstEntry, sizeof word);
  return word;
}

}  // namespace

// Takes 128 mixing steps over the 512 entries, then reuses the result while clutGeneration stands
// still. Code that changes the CLUT must therefore move that generation, or 8-bit textures keep
// finding palettes and copies of the old colours.
std::uint64_t gsWholeClutHash(GSCpuBackend& backend) {
  if (backend.wholeClutHashGeneration != backend.clutGeneration) {
    std::uint64_t c = kClutHashSeed;
    for (std::uint32_t entry = 0; entry < 512; entry += 4) c = gsMix29(c, clutWord(backend.clut, entry));
    backend.wholeClutHash = c;
    backend.wholeClutHashGeneration = backend.clutGeneration;
  }
  return backend.wholeClutHash;
}

std::uint64_t textureDecodeKey(GSCpuBackend& backend, const RasterJob& job) {
  std::uint64_t result = kDecodeKeyConstant;
  if (isIndexedClass(job.texelClass)) {
    // Packs CPSM from bit 16, CSM from bit 8 and CSA from bit 0. The 4-bit classes also get bit
    // 32, so a 16-colour key starts from a different value than a 256-colour one with the same
    // settings.
    std::uint64_t d = (std::uint64_t{job.cpsm} << 8 | job.csm) << 8 | job.csa;
    if (isFourBitClass(job.texelClass)) {
      d += std::uint64_t{1} << 32;
      // The 16 entries at CSA: 32 bytes, and for a 32-bit CLUT the 32 bytes
      // of their upper halves 512 bytes further on.
      const std::uint16_t* clut = backend.clutEntries();
      // A 16-bit CLUT has 32 groups of 16 entries, a 32-bit one only 16, its upper halves lying
      // 256 entries on. CSA 17 thus starts at entry 272 for 16-bit colours, but at entry 16 with
      // upper halves at 272 for 32-bit ones. Neither case reaches past entry 511.
      const std::uint32_t first = isClut16(job.cpsm) ? (job.csa % 32u) * 16 : (job.csa % 16u) * 16;
      for (std::uint32_t e = 0; e < 16; e += 4) d = gsMix29(d, clutWord(clut, first + e));
      if (!isClut16(job.cpsm))
        for (std::uint32_t e = 0; e < 16; e += 4) d = gsMix29(d, clutWord(clut, 256 + first + e));
    } else {
      d = gsHashMix(d ^ gsWholeClutHash(backend));
    }
    result = gsHashMix(d ^ kDecodeKeyConstant);
  }
  if (job.texelClass != 0) {
    const std::uint64_t texa = (std::uint64_t{job.ta0} << 8 | job.ta1) << 8 | job.aem;
    result = gsHashMix(result ^ texa);
  }
  return result;
}

// The returned array belongs to the map and stays at its address while the map grows, since the
// map holds only a pointer to it. It lives until a later call finds the map full and clears it.
const std::uint32_t* findOrBuildPalette(GSCpuBackend& backend, const RasterJob& job) {
  const std::uint64_t key = textureDecodeKey(backend, job);
  auto& palettes = backend.paletteMap.palettes;
  if (auto it = palettes.find(key); it != palettes.end()) return it->second.get();
  if (palettes.size() >= kGsPaletteMapLimit) {
    // Queued jobs may still read these palettes on raster threads: they are
    // finished before the map lets go of them.
    backend.flushRasterPool("sync");
    palettes.clear();
  }
  const std::uint32_t count = isFourBitClass(job.texelClass) ? 16 : 256;
  auto colours = std::make_unique<std::uint32_t[]>(count);
  for (std::uint32_t i = 0; i < count; ++i)
    colours[i] = referenceClutLookup(backend, *job.context, i, job.cpsm, job.csm, job.csa, job.texturePsm);
  const std::uint32_t* result = colours.get();
  palettes.emplace(key, std::move(colours));
  return result;
}

void trimDecodedCopies(GSCpuBackend& backend) {
  GsDecodedCopyCache& cache = backend.decodedCopies;
  constexpr std::uint64_t kLimit = 0x10000000, kKeep = 0x8000000;
  if (cache.totalBytes <= kLimit) return;
  backend.flushRasterPool("sync");
  // Remembered texture sources hold raw pointers to copies. Moving the generation on before
  // anything is erased keeps them from matching afterwards.
  ++cache.generation;
  for (const std::uint64_t age : {2000000ull, 200000ull, 20000ull, 2000ull}) {
    // Checked between passes only: a pass removes every copy older than its age, even if the total
    // falls well below the limit on the way. If all copies are recent, the total can stay above
    // it.
    if (cache.totalBytes <= kKeep) break;
    for (auto it = cache.copies.begin(); it != cache.copies.end();) {
      // Adding the age on the left avoids an unsigned subtraction that would wrap while fewer
      // lookups than that have been counted. A copy just made has lastUse equal to uses, so no
      // pass can remove it; makeBlockCopy relies on this when it returns one after trimming.
      if (it->second->lastUse + age < cache.uses) {
        if (it->second->gpuSurface != 0 && backend.gpuBridge) backend.gpuBridge->destroySurface(it->second->gpuSurface);
        cache.totalBytes -= it->second->bytes;
        it = cache.copies.erase(it);
      } else {
        ++it;
      }
    }
  }
}

namespace {

// A multiplication carries bits only upwards, so the high half is the better mixed one. This
// brings it down into the low bits.
std::uint64_t fold(std::uint64_t h) { return h ^ (h >> 32); }

// ZANT_GS_BLOCKS_WHY as a decimal number N (1 stands for 2,000,000; 0 or
// unset: off), read once.
std::uint64_t blocksWhyEvery() {
  static const std::uint64_t every = [] {
    const char* text = std::getenv("ZANT_GS_BLOCKS_WHY");
    const unsigned long long n = text ? std::strtoull(text, nullptr, 10) : 0;
    return n == 1 ? std::uint64_t{2000000} : static_cast<std::uint64_t>(n);
  }();
  return every;
}

// Regions whose blocks were not all uploaded data, process-wide, for the
// "[gs-blocks]" report.
struct BlocksWhyEntry {
  std::uint64_t count = 0;
  std::uint32_t tbp0 = 0, tbw = 0, psm = 0;
  std::int32_t u0 = 0, v0 = 0, u1 = 0, v1 = 0;
  int total = 0, neverUploaded = 0, drawnOver = 0, notKnown = 0;
};
struct BlocksWhy {
  std::mutex lock;
  std::unordered_map<std::uint64_t, BlocksWhyEntry, GsMixedKeyHash> regions;
  std::uint64_t events = 0;
};

// Counts each refusal of a region and now and then prints the most frequent ones. The static table
// is shared by all back ends, hence the lock, which also keeps the entry pointers valid while they
// are sorted and printed.
void noteRegionNotCopied(const GsChangeTracker& changes, const RasterJob& job, std::uint64_t regionKey,
                         std::int32_t u0, std::int32_t v0, std::int32_t u1, std::int32_t v1) {
  const std::uint64_t every = blocksWhyEvery();
  if (every == 0) return;
  static BlocksWhy why;
  std::lock_guard<std::mutex> hold(why.lock);
  BlocksWhyEntry& e = why.regions[regionKey];
  // The blocks are examined at a region's first refusal and again after every 65,536 more, which
  // keeps the usual call cheap. The count is carried over when the entry is rewritten.
  if (e.count % 65536 == 0) {
    e = {e.count, job.tbp0, job.tbw, job.texturePsm, u0, v0, u1, v1, 0, 0, 0, 0};
    gsForEachBlock(job.texture, u0, v0, u1, v1, [&](std::uint32_t block, std::uint32_t, std::uint32_t) {
      ++e.total;
      const std::uint64_t uploaded = changes.blockUploadStamp[block];
      if (uploaded == 0)
        ++e.neverUploaded;
      else if (changes.pageContentStamp[block / kGsBlocksPerPage] >= uploaded)
        ++e.drawnOver;
      else if (changes.blockContentHash[block] == 0)
        ++e.notKnown;
      return false;
    });
  }
  ++e.count;
  if (++why.events % every != 0) return;
  std::vector<const BlocksWhyEntry*> sorted;
  for (const auto& [key, entry] : why.regions) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const BlocksWhyEntry* a, const BlocksWhyEntry* b) { return a->count > b->count; });
  std::fprintf(stderr, "[gs-blocks] %llu times %zu textures or parts of one were not all uploaded images:\n",
               static_cast<unsigned long long>(why.events), why.regions.size());
  for (std::size_t i = 0; i < sorted.size() && i < 12; ++i) {
    const BlocksWhyEntry& r = *sorted[i];
    std::fprintf(stderr,
                 "[gs-blocks]   %9llu  tbp0=%04x tbw=%u psm=%02x (%d,%d)-(%d,%d): of %d blocks %d never uploaded, %d "
                 "drawn over, %d not known (cut short, or part of a block)\n",
                 static_cast<unsigned long long>(r.count), r.tbp0, r.tbw, r.psm, r.u0, r.v0, r.u1, r.v1, r.total,
                 r.neverUploaded, r.drawnOver, r.notKnown);
  }
}

// One axis of the window a region is copied through: the texture's size
// when the texels lie inside a texture narrower than a page, else the page
// size, doubled until both ends fall into one aligned window.
void windowOf(std::int32_t lower, std::int32_t upper, std::int32_t size, std::int32_t pageSize, std::int32_t& start,
              std::int32_t& length) {
  // Masking with -s rounds down to a multiple of s, which holds only for powers of two. With
  // 64-texel pages, texels 60 to 70 start in windows 0 and 64, so s doubles to 128 and the window
  // is 0 to 127. Texels 3 to 20 of a 32-texel texture keep s at 32. Coordinates must not be
  // negative, or the two ends might never meet.
  std::int32_t s = upper < size && size < pageSize ? size : pageSize;
  while ((lower & -s) != (upper & -s)) s *= 2;
  start = lower & -s;
  length = s;
}

}  // namespace

const GsDecodedCopy* makeBlockCopy(GSCpuBackend& backend, const RasterJob& job, std::int32_t uMin, std::int32_t vMin,
                                   std::int32_t uMax, std::int32_t vMax, bool& built, std::uint32_t minBuilds) {
  const std::int64_t width = std::int64_t{uMax} - uMin + 1, height = std::int64_t{vMax} - vMin + 1;
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width * height) > kGsBlockCopyTexels) return nullptr;
  GsChangeTracker& changes = backend.changes;
  // The region and the key of its uploaded content.
  const std::uint64_t rect = std::uint64_t(static_cast<std::uint32_t>(uMin)) << 48 |
                             std::uint64_t(static_cast<std::uint32_t>(vMin)) << 32 |
                             std::uint64_t(static_cast<std::uint32_t>(uMax) & 0xFFFF) << 16 |
                             (static_cast<std::uint32_t>(vMax) & 0xFFFF);
  const std::uint64_t regionKey =
      fold((((std::uint64_t{job.tbp0} << 24 | job.tbw) << 8 | job.texturePsm) ^ rect) * kGsHashGolden);
  GsBlockRegionTable& regions = backend.blockRegions;
  // Must come before the reference below is taken, since clearing would leave it dangling.
  // Emptying the table also forgets the build counts, so each region gets its full allowance of
  // builds again.
  if (regions.size() > kGsBlockRegionLimit) regions.clear();
  GsBlockRegion& region = regions[regionKey];
  // While the flag generation is unchanged, no marked texture page has been written, so the
  // content key still holds and the blocks need no visit. When it has moved, the write may have
  // hit another texture's page; the page checks then let an untouched region keep its key.
  if (region.flagGeneration != changes.textureFlagGeneration) {
    if (!region.computed || region.contentKey == 0 ||
        changes.pagesWrittenSince(job.texture, uMin, vMin, uMax, vMax, region.stamp) ||
        changes.pagesChangedSince(job.texture, uMin, vMin, uMax, vMax, region.stamp)) {
      region.computed = true;
      region.stamp = changes.changeStamp;
      std::uint64_t key = 0x6A09E667F3BCC908ull;
      const bool missing = gsForEachBlock(job.texture, uMin, vMin, uMax, vMax,
                                          [&](std::uint32_t block, std::uint32_t, std::uint32_t) {
                                            if (!changes.blockContentKnown(block)) return true;
                                            // Each step mixes in the result so far, so the same
                                            // blocks in another order give another key.
                                            key = fold((key ^ changes.blockContentHash[block]) * kGsHashGolden);
                                            return false;
                                          });
      // Zero is reserved for a region with an unknown block, so a real hash that comes out as zero
      // is stored as 1.
      region.contentKey = missing ? 0 : key == 0 ? 1 : key;
    }
    // Regions without a content key are marked too. Otherwise a later upload that completes one
    // would not move the generation, and the region would go on being refused. The generation is
    // read after the marking.
    changes.markTexturePages(job.texture, uMin, vMin, uMax, vMax);
    region.flagGeneration = changes.textureFlagGeneration;
  }
  if (region.contentKey == 0) {
    noteRegionNotCopied(changes, job, regionKey, uMin, vMin, uMax, vMax);
    return nullptr;
  }
  // The copy: the content, the CLUT and TEXA, the format and the size.
  std::uint64_t m = (region.contentKey ^ textureDecodeKey(backend, job)) * kGsHashGolden;
  // Neither the base address nor the region's corner enters the key, so equal content uploaded at
  // another place shares one copy. Width and height do: the same texels in rows of another length
  // are a different array.
  m = m ^ ((std::uint64_t{job.texturePsm} << 16 | job.tbw) << 32 | std::uint64_t(width) << 16 |
           std::uint64_t(height) | std::uint64_t{1} << 63) ^
      (m >> 32);
  const std::uint64_t copyKey = fold(m * kGsHashGolden);
  GsDecodedCopyCache& cache = backend.decodedCopies;
  // A region whose content or palette keeps changing would be decoded again and again. Once it has
  // used up its builds, only an existing copy is returned. The lookup uses find because indexing
  // the map would leave an empty slot behind.
  if (minBuilds != 0 && region.builds >= minBuilds) {
    const auto found = cache.copies.find(copyKey);
    if (found == cache.copies.end()) return nullptr;
    found->second->lastUse = ++cache.uses;
    return found->second.get();
  }
  std::unique_ptr<GsDecodedCopy>& slot = cache.copies[copyKey];
  if (slot) {
    slot->lastUse = ++cache.uses;
    return slot.get();
  }
  built = true;
  ++region.builds;
  // Raster work still writing these pages lands first.
  settleRect(backend, job.texture, uMin, vMin, uMax, vMax, false, "texture");
  auto copy = std::make_unique<GsDecodedCopy>();
  copy->width = static_cast<std::uint32_t>(width);
  copy->rows = static_cast<std::uint32_t>(height);
  copy->texels.resize(static_cast<std::size_t>(width * height));
  // The decoder is a copy of the job without its decoded sources, so that fetchTexel does not take
  // texels from an earlier copy or palette.
  RasterJob decoder = job;
  decoder.decodedCopy = nullptr;
  decoder.decodedOwner = nullptr;
  decoder.decodedPalette = nullptr;
  // Texel (u, v) lands at (v - vMin) * width + (u - uMin). In a 64-wide copy starting at (64, 32),
  // texel (70, 33) is element 70.
  std::uint32_t* out = copy->texels.data();
  for (std::int32_t v = vMin; v <= vMax; ++v)
    for (std::int32_t u = uMin; u <= uMax; ++u)
      *out++ = decoder.fetchTexel(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
  copy->bytes = copy->texels.size() * sizeof(std::uint32_t);
  cache.totalBytes += copy->bytes;
  copy->lastUse = ++cache.uses;
  // The slot has to be filled before the trim below, which reads through every entry of the map
  // and would meet a null pointer here.
  slot = std::move(copy);
  GsDecodedCopy* made = slot.get();
  trimDecodedCopies(backend);
  return made;
}

const GsDecodedCopy* findBlockCopy(GSCpuBackend& backend, RasterJob& job, std::uint64_t textureKey,
                                   std::uint64_t paletteHash, std::atomic<std::uint64_t>& missCounter) {
  auto miss = [&]() -> const GsDecodedCopy* {
    missCounter.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  };
  if (!gsBlockCopiesEnabled() || !job.texture.table || job.texWidth <= 0 || job.texHeight <= 0) return miss();
  if (job.texelU0 < 0 || job.texelV0 < 0 || job.texelU1 < job.texelU0 || job.texelV1 < job.texelV0 ||
      job.texelU1 > 2047 || job.texelV1 > 2047)
    return miss();
  // Only texels inside the texture: the sampler's wrapped coordinates stay
  // inside the texel rectangle there, so inside the copy.
  if (job.texelU1 >= job.texWidth || job.texelV1 >= job.texHeight) return miss();
  bool built = false;
  std::int32_t originU = 0, originV = 0;
  // The whole texture is preferred because one copy then serves every draw from it, but it is
  // decoded at most 16 times per region entry. After that, a texture that keeps changing falls
  // through to the smaller window.
  const GsDecodedCopy* copy =
      makeBlockCopy(backend, job, 0, 0, job.texWidth - 1, job.texHeight - 1, built, 16);
  if (!copy) {
    std::int32_t lengthU = 0, lengthV = 0;
    windowOf(job.texelU0, job.texelU1, job.texWidth, 1 << job.texture.pageWidthLog2, originU, lengthU);
    windowOf(job.texelV0, job.texelV1, job.texHeight, 1 << job.texture.pageHeightLog2, originV, lengthV);
    // A window equal to the whole texture was refused just above. Trying it again with no build
    // limit would get round the limit of 16.
    if (originU == 0 && originV == 0 && lengthU == job.texWidth && lengthV == job.texHeight) return miss();
    copy = makeBlockCopy(backend, job, originU, originV, originU + lengthU - 1, originV + lengthV - 1, built, 0);
    if (!copy) return miss();
  }
  job.decodedOriginU = static_cast<std::uint32_t>(originU);
  job.decodedOriginV = static_cast<std::uint32_t>(originV);
  GsTextureCounters& counters = gsTextureCounters();
  counters.fromBlocks.fetch_add(1, std::memory_order_relaxed);
  if (built) counters.blocksDecoded.fetch_add(1, std::memory_order_relaxed);
  GsTextureSourceRing& ring = backend.textureSources;
  GsTextureSource& entry = ring.entries[ring.next];
  ring.next = (ring.next + 1) % 8;
  // Both generations are read after the copy was made, because building it may have marked pages
  // or trimmed the cache. Values taken earlier could make the entry stale from the start. The
  // bounds are inclusive: origin 64 and width 128 give 64 to 191.
  entry = {textureKey,
           paletteHash,
           backend.changes.textureFlagGeneration,
           backend.decodedCopies.generation,
           copy,
           originU,
           originV,
           originU + static_cast<std::int32_t>(copy->width) - 1,
           originV + static_cast<std::int32_t>(copy->rows) - 1,
           static_cast<std::uint32_t>(originU),
           static_cast<std::uint32_t>(originV),
           1};
  return copy;
}
