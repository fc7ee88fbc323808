/*
 * Builds, resets and tears down the software back end and holds its short entry points. The public
 * operations take `mutex`, which is not recursive, so code already holding it must use the
 * internal methods, such as internalReset and handOverLocked, or the raw and cached pixel
 * accessors. Draws pass through the view adjustment to rasterisePrimitive and may stay queued.
 * Work is therefore either handed over without waiting or, before local memory is read directly,
 * brought back with flushGpuPagesToVram.
 */
#include "gs/gs_cpu_backend.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_view_adjust.h"

namespace {
// Constant initialisation makes this null before any other static object's constructor can ask for
// it.
constinit std::atomic<std::uint8_t*> gPublishedLocalMemory{nullptr};
}  // namespace

// The release store pairs with the acquire load below: a thread that sees the pointer also sees
// what was written before it was published.
void gsPublishLocalMemory(std::uint8_t* memory) { gPublishedLocalMemory.store(memory, std::memory_order_release); }

std::uint8_t* gsPublishedLocalMemory() { return gPublishedLocalMemory.load(std::memory_order_acquire); }

GSCpuBackend::GSCpuBackend() {
  gsBuildAddressingTables();
  // The tables cover all 64 values that `psm & 63` can give, so the masked lookups below stay in
  // range.
  for (std::uint32_t psm = 0; psm < 64; ++psm) {
    pixelReaders[psm] = gsPixelReader(psm);
    pixelWriters[psm] = gsPixelWriter(psm);
  }
  for (GsVertex& v : adjustedPrimitive.vertices) v.q = 1.0f;
  std::lock_guard<std::mutex> lock(mutex);
  internalReset();
}

// The raster pool goes first: its threads stop before anything they read.
// Then the bridge, which lets the renderer replay what it was given.
GSCpuBackend::~GSCpuBackend() {
  rasterPool.reset();
  gpuBridge.reset();
}

// The check and the creation are not atomic; the held lock keeps two callers from making two
// pools.
GsRasterPool& GSCpuBackend::rasterPoolMade() {
  if (!rasterPool) rasterPool = std::make_unique<GsRasterPool>();
  return *rasterPool;
}

// Expects the lock to be held. It forgets state derived from local memory but leaves the memory's
// bytes and the attachment alone.
void GSCpuBackend::internalReset() {
  // Queued drawing lands before anything is forgotten.
  if (rasterPool) rasterPool->flush("reset");
  // The CLUT.
  std::fill(std::begin(clut), std::end(clut), std::uint16_t{0});
  cbp0 = cbp1 = 0;
  // Counted up rather than zeroed, so that colours decoded under an earlier generation cannot
  // match again.
  ++clutGeneration;
  // An empty slot has key 0, which no load can match because loadClutEntries sets bit 62 in every
  // key.
  std::fill(std::begin(clutSlots), std::end(clutSlots), ClutSlot{});
  // Texture surfaces go; the GPU's newer pages are not read back.
  forgetGpuState();
  // Decoded copies, remembered uploads and upload contents.
  decodedCopies.clear();
  uploadHistory.clear();
  originUploads.clear();
  ++originUploadsCleared;
  std::fill(std::begin(changes.blockContentHash), std::end(changes.blockContentHash), std::uint64_t{0});
  std::fill(std::begin(changes.blockGpuWordMask), std::end(changes.blockGpuWordMask), std::uint64_t{0});
  std::fill(std::begin(changes.blockGpuMaskStamp), std::end(changes.blockGpuMaskStamp), std::uint64_t{0});
  blockRegions.clear();
  // The CLUT-source cache.
  clutSourceRecords.clear();
  // These flags mirror the block lists of the records just dropped and have to be cleared with
  // them.
  std::fill(std::begin(clutSourceBlock), std::end(clutSourceBlock), std::uint8_t{0});
  clutBlockHits.clear();
  clutEntriesStale = 0;
  // The last texture sources, the copies' generation, the palettes.
  textureSources.clear();
  ++decodedCopies.generation;
  paletteMap.palettes.clear();
  // Every cache over local memory sees all of it as changed.
  changes.stampAllPages();
  // No transfer open.
  transfer = TransferSetup{};
  transferState = 3;
  transferPixels = 0;
  transferDone = 0;
  readBackBytes.clear();
  readBackPosition = 0;
  readBackPending = 0;
  pieceHashActive = false;
  transferCarryCount = 0;
  pageCache.invalidate();
}

void GSCpuBackend::attachMemory(std::uint8_t* memory, std::uint32_t size) {
  // Thrown before anything changes, so a refused call leaves the earlier memory attached. Null is
  // accepted with any size and detaches.
  if (memory && size < kGsLocalMemorySize)
    throw std::invalid_argument("GS CPU backend requires at least 4 MiB of VRAM");
  std::lock_guard<std::mutex> lock(mutex);
  localMemory = memory;
  localMemorySize = memory ? size : 0;
  internalReset();
}

void GSCpuBackend::reset() {
  std::lock_guard<std::mutex> lock(mutex);
  internalReset();
}

void GSCpuBackend::drawPrimitive(const GsPrimitive& primitive) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!localMemory || primitive.vertexCount == 0) return;
  if (GsViewAdjust::apply(*this, primitive)) {
    // Set only around this one draw. tryChannelShuffle refuses while it is set, so an adjusted
    // sprite is never split into pieces.
    adjustedIsSprite = adjustedPrimitive.prim.type == 6 ? 1 : 0;
    rasterisePrimitive(adjustedPrimitive);
    adjustedIsSprite = 0;
  } else {
    rasterisePrimitive(primitive);
  }
  // A back end over memory other than the runtime's draws synchronously.
  if (rasterPool && localMemory != gsPublishedLocalMemory()) rasterPool->flush("direct");
}

// Image transfers are in gs/gs_transfer.cpp, CLUT loading in gs/gs_clut.cpp,
// frame output in gs/gs_frame_output.cpp, rectangle fill in gs/gs_fill.cpp.

void GSCpuBackend::handOverLocked() {
  ++counters.handOvers;
  if (rasterPool) rasterPool->handOver(nullptr, 0);
  if (gpuBridge) gpuBridge->gpu().submitBatch();
}

// flushGpuPagesToVram is with the GPU bridge's page operations
// (gs/gs_gpu_bridge.cpp).

void GSCpuBackend::flushRasterPool(const char* reason) {
  ++counters.fullFlushes;
  if (rasterPool) rasterPool->flush(reason);
}

void GSCpuBackend::finish() {
  std::lock_guard<std::mutex> lock(mutex);
  handOverLocked();
}

// Drops the one-page cache, so the next cached read fetches its page from local memory again.
void GSCpuBackend::textureFlush() {
  std::lock_guard<std::mutex> lock(mutex);
  pageCache.invalidate();
}

void GSCpuBackend::sync(std::uint8_t mode) {
  std::lock_guard<std::mutex> lock(mutex);
  // Any bit other than bit 1 asks for the full write-back: modes 0 and 2 only hand work over,
  // while 1 and 3 bring the pages back.
  if (mode & ~std::uint8_t{0x02})
    flushGpuPagesToVram("sync");
  else
    handOverLocked();
}

std::uint32_t GSCpuBackend::readPixel(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::int32_t x,
                                      std::int32_t y) {
  std::lock_guard<std::mutex> lock(mutex);
  // Must come before the read, since the newest value of the pixel may still be queued or on the
  // GPU.
  flushGpuPagesToVram("vram");
  if (!localMemory) return 0;
  return pixelReaders[psm & 63](localMemory, bp, bw, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
}

void GSCpuBackend::writePixel(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::int32_t x, std::int32_t y,
                              std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  // Earlier drawing lands first; landing later, it could overwrite this pixel. The stamp then
  // tells caches over local memory that the page changed. Width 0 counts as 1 for the stamp.
  flushGpuPagesToVram("vram");
  const GsSwizzle buffer = GsSwizzle::make(psm, bp, bw == 0 ? 1 : bw);
  changes.markPixelWritten(buffer, x, y);
  if (localMemory)
    pixelWriters[psm & 63](localMemory, bp, bw, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), value);
}

void GSCpuBackend::snapshotMemory(std::vector<std::uint8_t>& out) {
  std::lock_guard<std::mutex> lock(mutex);
  // Brings outstanding drawing into local memory before the copy. Without memory the caller's
  // vector is emptied, not left with old bytes.
  flushGpuPagesToVram("snapshot");
  if (!localMemory || localMemorySize == 0) {
    out.clear();
    return;
  }
  out.assign(localMemory, localMemory + localMemorySize);
}

TransferStatus GSCpuBackend::transferStatus() {
  std::lock_guard<std::mutex> lock(mutex);
  TransferStatus s;
  s.destX = transferX;
  s.destY = transferY;
  s.pixels = transferPixels;
  s.done = transferDone;
  s.state = transferState;
  // The comparison keeps the unsigned subtraction from wrapping: 100 bytes with position 40 leave
  // 60, and a position at or past the end gives 0.
  s.bytesLeftToRead =
      readBackBytes.size() > readBackPosition ? readBackBytes.size() - readBackPosition : std::uint64_t{0};
  return s;
}

std::uint32_t GSCpuBackend::readPixelCached(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                                            std::uint32_t y) {
  // Unlike readPixel, this neither locks nor flushes, so the caller must have ordered pending
  // drawing already.
  if (!localMemory || !gsHasArrangement(psm & 63)) return 0;
  return gsCachedPixelReader(psm)(localMemory, bp, bw, x, y, &pageCache);
}

std::uint32_t GSCpuBackend::readPixelRaw(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                                         std::uint32_t y) const {
  if (!localMemory) return 0;
  return pixelReaders[psm & 63](localMemory, bp, bw, x, y);
}

// Stamps no change, unlike writePixel; a caller that needs caches to notice the write has to mark
// it itself.
void GSCpuBackend::writePixelRaw(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                                 std::uint32_t y, std::uint32_t value) {
  if (localMemory) pixelWriters[psm & 63](localMemory, bp, bw, x, y, value);
}

// Returns a copy taken under the lock, so the counters belong to one moment between operations.
GSCpuBackend::Activity GSCpuBackend::activity() {
  std::lock_guard<std::mutex> lock(mutex);
  return counters;
}
