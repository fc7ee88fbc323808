#pragma once

// Decoded texture copies and palettes of the software back end: arrays of
// 32-bit texels and CLUT colours with TEXA and the CLUT already applied, which
// raster jobs read directly. Everything here runs on the thread that draws for
// the back end, under its lock; raster threads only read finished copies and
// palettes, which are freed only after all queued raster work has finished.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gs/gs_change_tracking.h"

class GSCpuBackend;
struct RasterJob;
struct UploadRecord;

// Key mixing with the golden-ratio multiplier: h ^= x, h *= G, h ^= h >> 29.
// (gsHashMix is the other step the keys use: times G, then folded.)
inline std::uint64_t gsMix29(std::uint64_t h, std::uint64_t x) {
  h = (h ^ x) * kGsHashGolden;
  return h ^ (h >> 29);
}

// The keys of the decoded-copy and palette maps are mixed hashes already, so
// their buckets take the key as it is (the upload maps' FNV-1a would only
// hash it again).
struct GsMixedKeyHash {
  std::size_t operator()(std::uint64_t key) const noexcept { return static_cast<std::size_t>(key ^ (key >> 32)); }
};

// One decoded copy: width x rows texels, row-major.
struct GsDecodedCopy {
  std::uint64_t lastUse = 0;  // the use counter at its last lookup
  std::uint32_t width = 0, rows = 0;
  std::vector<std::uint32_t> texels;
  std::uint64_t bytes = 0;        // counted in the cache's total
  std::uint32_t gpuSurface = 0;   // the GPU surface mirroring it, 0 = none
  std::uint8_t gpuMaxAlpha = 0;   // the largest alpha byte, found when that surface is made
};

// The decoded-copy cache: copies by key, their total size, the use counter
// and a generation that trims and resets move on (so remembered texture
// sources made before no longer match).
struct GsDecodedCopyCache {
  std::unordered_map<std::uint64_t, std::unique_ptr<GsDecodedCopy>, GsMixedKeyHash> copies;
  std::uint64_t totalBytes = 0;
  std::uint64_t uses = 0;
  std::uint64_t generation = 0;
  void clear() {
    copies.clear();
    totalBytes = 0;
  }
};

// The palettes of indexed textures read from local memory, by the CLUT and
// TEXA key, at most kGsPaletteMapLimit of them.
inline constexpr std::size_t kGsPaletteMapLimit = 2048;
struct GsPaletteMap {
  std::unordered_map<std::uint64_t, std::unique_ptr<std::uint32_t[]>, GsMixedKeyHash> palettes;
};

// The hash of the whole 1024-byte CLUT buffer, recomputed only when the
// buffer's generation moved.
std::uint64_t gsWholeClutHash(GSCpuBackend& backend);

// The part of a decoded copy's key (and the palette key) that depends on the
// CLUT and TEXA: a constant for non-indexed textures, the CLUT settings with
// the whole CLUT (8-bit textures) or the 16 entries at CSA (4-bit textures),
// then TEXA for every class but 32-bit colour.
std::uint64_t textureDecodeKey(GSCpuBackend& backend, const RasterJob& job);

// The decoded palette of the job's indexed texture (256 colours, 16 for 4-bit
// textures), found or built in the palette map. A full map is emptied first,
// after all queued raster work that may read its palettes has finished.
const std::uint32_t* findOrBuildPalette(GSCpuBackend& backend, const RasterJob& job);

// Keeps the decoded copies bounded: past 256 MiB all queued raster work is
// finished, the cache generation moves on, and copies unused for 2,000,000,
// then 200,000, 20,000 and 2,000 lookups are removed while more than 128 MiB
// remain.
void trimDecodedCopies(GSCpuBackend& backend);

// One of the last few texture sources the draw dispatch used.
struct GsTextureSource {
  std::uint64_t textureKey = 0;
  std::uint64_t paletteHash = 0;
  std::uint64_t textureFlagGeneration = 0;
  std::uint64_t copyGeneration = 0;
  const GsDecodedCopy* copy = nullptr;  // null: an empty entry
  std::int32_t u0 = 0, v0 = 0, u1 = -1, v1 = -1;
  std::uint32_t originU = 0, originV = 0;
  std::uint8_t fromBlocks = 0;
};
struct GsTextureSourceRing {
  GsTextureSource entries[8];
  std::uint32_t next = 0;  // filled in turn
  void clear() { *this = GsTextureSourceRing{}; }
};

// Whole uploads whose pages a texture copy last found unchanged, by the
// upload's format key (direct-mapped, 16 of them), with their record in the
// back end's map while that keeps its records. Finding them unchanged marks
// their pages as texture pages; any later write to one of those pages clears
// its flag and moves the texture-flag generation on. So while the generation
// and the upload record are the same, the pages are still unchanged and still
// marked, and the checks need not visit them again.
struct GsUploadCheck {
  UploadRecord* record = nullptr;
  std::uint64_t recordsCleared = 0;  // the map's clear count for `record`
  std::uint64_t formatKey = 0, contentHash = 0, geometry = 0, stamp = 0;
  std::uint64_t textureFlagGeneration = 0;  // 0: empty (the generation starts at 1)
  std::uint32_t tbw = 0;  // the texture's own width (the format key counts 0 as 1)
  std::int32_t width = 0, rows = 0;
  // The decoded copy the checks last led to, by its key, while the cache's
  // generation (which trims and resets move on) is the same.
  std::uint64_t copyKey = 0, copyGeneration = 0;
  GsDecodedCopy* copy = nullptr;
  void rememberCopy(std::uint64_t key, GsDecodedCopy* found, std::uint64_t generation) {
    copyKey = key;
    copy = found;
    copyGeneration = generation;
  }
};
struct GsUploadChecks {
  GsUploadCheck entries[16];
  GsUploadCheck& slotFor(std::uint64_t formatKey) { return entries[(formatKey * kGsHashGolden) >> 60]; }
};

// What the block-copy builder remembers of one region of local memory: the
// key of the uploaded content of its blocks (0: not all of them still hold
// uploaded data), the change stamp and texture-flag generation it was
// computed at, and how many copies were built for it.
struct GsBlockRegion {
  std::uint64_t contentKey = 0;
  std::uint64_t stamp = 0;
  std::uint64_t flagGeneration = 0;
  std::uint32_t builds = 0;
  bool computed = false;
};
// The region table is emptied when it would hold more than this many.
inline constexpr std::size_t kGsBlockRegionLimit = 16384;
// A region of more texels than this is not copied.
inline constexpr std::uint64_t kGsBlockCopyTexels = 0x100000;
using GsBlockRegionTable = std::unordered_map<std::uint64_t, GsBlockRegion, GsMixedKeyHash>;

// The copy of one region (texels uMin..uMax, vMin..vMax of the job's
// texture) built from uploaded blocks, found or decoded; `built` is set when
// it was decoded now. With minBuilds, a region that already had that many
// copies built only finds existing ones. Null when the region's blocks do
// not all hold uploaded content.
const GsDecodedCopy* makeBlockCopy(GSCpuBackend& backend, const RasterJob& job, std::int32_t uMin, std::int32_t vMin,
                                   std::int32_t uMax, std::int32_t vMax, bool& built, std::uint32_t minBuilds);

// A copy of the job's texture built from uploaded blocks (the whole texture,
// else an aligned power-of-two window around the texels it reads), recorded
// in the texture-source ring under the caller's keys with its origin in the
// job; null with a miss counted in missCounter otherwise.
const GsDecodedCopy* findBlockCopy(GSCpuBackend& backend, RasterJob& job, std::uint64_t textureKey,
                                   std::uint64_t paletteHash, std::atomic<std::uint64_t>& missCounter);
