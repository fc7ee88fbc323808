#pragma once

// The software back end over the 4 MiB GS local memory.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gs/gs_backend.h"
#include "gs/gs_change_tracking.h"
#include "gs/gs_swizzle.h"
#include "gs/gs_texture_copies.h"
#include "gs/gs_types.h"
#include "gs/gs_view_adjust.h"

// The runtime's GS local memory, published while the runtime has it attached
// (null otherwise). A back end over other memory (frame output's copy) tells
// itself apart by it.
void gsPublishLocalMemory(std::uint8_t* memory);
std::uint8_t* gsPublishedLocalMemory();

// An allocator whose resize leaves new elements as they are (default-
// initialised): for buffers that are written whole before they are read.
template <typename T>
struct GsUnclearedAllocator : std::allocator<T> {
  GsUnclearedAllocator() = default;
  template <typename U>
  GsUnclearedAllocator(const GsUnclearedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The texture sampler's decoded CLUT colours: each index is decoded at most
// once per generation; job setup moves the generation on when the CLUT
// settings or the CLUT buffer change.
struct GsClutColourCache {
  std::uint64_t decodedForGeneration = ~std::uint64_t{0};  // the back end's clutGeneration
  std::uint64_t key = ~std::uint64_t{0};                   // the CLUT settings
  std::uint32_t generation = 1;
  std::uint32_t colours[256] = {};
  std::uint32_t stamps[256] = {};
};

// Job setup's last decoded drawing state: the bytes of the primitive's
// registers it was decoded from (as job setup selects them), the memory, and
// the job's leading fields, from its memory pointers to its wrap fields, as
// they were decoded. Its two parts are kept apart: `filled` says the fields
// up to the texture switch hold what the other registers and the memory
// give, `textureFilled` that the texture fields after it hold what the
// texture registers give, so a change of texture decodes only those. Owned
// like the CLUT colours.
struct GsJobStateSlot {
  alignas(32) std::uint8_t registers[192] = {};
  const std::uint8_t* memory = nullptr;
  bool filled = false;
  bool textureFilled = false;
  alignas(32) std::uint8_t fields[256] = {};
};

// A copy of a palette's pixels taken from an upload, so a CLUT load can read
// them without local memory; valid while no later write changed them.
struct ClutSourceRecord {
  std::uint64_t key = 0;  // CBP << 16 | CPSM << 8 | fourBit
  std::uint32_t cbp = 0;
  std::uint8_t cpsm = 0;
  std::uint8_t fourBit = 0;  // a 16-entry palette (T4, T4HL, T4HH textures)
  std::uint8_t blockCount = 0;
  std::uint16_t blocks[16] = {};  // the blocks holding the palette's pixels
  std::uint8_t valid = 0;
  std::uint64_t stamp = 0;  // changeStamp when the copy was made
  // 16 pixels a row, 2 or 16 rows; 2 bytes a pixel (16-bit), 3 (CT24) or 4.
  std::uint8_t pixels[16 * 16 * 4] = {};
};

// A whole upload remembered for finding the same data sent to the same place
// again.
struct UploadRecord {
  std::uint64_t contentHash = 0;  // hashBytes of the transfer's bytes
  std::uint64_t byteCount = 0;
  std::uint64_t geometry = 0;       // destX << 48 | destY << 32 | width << 16 | height
  std::uint64_t formatKey = 0;      // destBase << 32 | destWidth (0 as 1) << 8 | destFormat
  std::uint64_t stamp = 0;          // changeStamp right after the upload was written
  std::uint64_t uploadStamp = 0;    // lastUploadStamp at the same moment
  std::vector<std::uint8_t> bytes;  // a copy, for small 16- to 32-bit uploads to (0, 0) only
};

// The format key of an upload's buffer, and of the buffer a texture or
// palette is read from: base << 32 | width (0 as 1) << 8 | format.
inline std::uint64_t gsUploadFormatKey(std::uint32_t base, std::uint32_t width, std::uint8_t format) {
  return std::uint64_t{base} << 32 | std::uint64_t{width ? width : 1u} << 8 | format;
}

// Upload records by a 64-bit key.
using GsUploadMap = std::unordered_map<std::uint64_t, UploadRecord, GsUploadKeyHash>;

// Bits per pixel of a transfer in a format (its packing, not its storage);
// 0 for formats that take no host-to-local transfer.
std::uint32_t gsTransferBitDepth(std::uint32_t psm);

// A buffer that frame output reads, with the rows of it to bring into the
// page copy.
struct GsDisplaySource {
  std::uint32_t base = 0;   // pages when baseInPages, else blocks
  std::uint32_t width = 0;  // units of 64 pixels
  std::uint8_t format = 0;
  std::uint32_t rows = 0;
  bool baseInPages = true;
};

class GsRasterPool;
class GsGpuBridge;
struct GsPageSet;
// The horizontal and vertical resolution scale of a buffer in the shadow.
struct GsShadowScale {
  std::uint32_t x = 1, y = 1;
};
// The scale pair of a 64-bit scale key (horizontal low, vertical high).
GsShadowScale gsShadowScaleOf(std::uint64_t scaleKey);
struct GsGpuSurface;
// The CLUT-source cache holds at most this many records; one more drops them all.
inline constexpr std::size_t kGsClutSourceLimit = 512;

class alignas(64) GSCpuBackend final : public GSRasterBackend {
 public:
  GSCpuBackend();
  ~GSCpuBackend() override;
  GSCpuBackend(const GSCpuBackend&) = delete;
  GSCpuBackend& operator=(const GSCpuBackend&) = delete;

  // Throws std::invalid_argument when memory is given with less than 4 MiB.
  void attachMemory(std::uint8_t* memory, std::uint32_t size) override;
  void reset() override;
  void drawPrimitive(const GsPrimitive& primitive) override;
  void loadClut(const GsTex0State& tex0, const GsTexClutState& texclut) override;
  void startTransfer(const TransferSetup& setup) override;
  void upload(const std::uint8_t* data, std::uint32_t length) override;
  void finish() override;
  void textureFlush() override;
  void sync(std::uint8_t mode) override;
  FrameImage outputFrame(const DisplayParams& params) override;
  std::uint32_t fillRect(const GsContextRegs& context, std::uint32_t colour) override;
  std::uint32_t readBack(std::uint8_t* destination, std::uint32_t capacity) override;
  std::uint32_t readPixel(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::int32_t x,
                          std::int32_t y) override;
  void writePixel(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::int32_t x, std::int32_t y,
                  std::uint32_t value) override;
  void snapshotMemory(std::vector<std::uint8_t>& out) override;
  TransferStatus transferStatus() override;

  // Reads through the back end's one-page cache (0 for formats without an
  // arrangement or without memory). For callers that hold the lock.
  std::uint32_t readPixelCached(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                                std::uint32_t y);
  // The per-format reader and writer on local memory, without lock or
  // synchronisation (0 or nothing without memory).
  std::uint32_t readPixelRaw(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                             std::uint32_t y) const;
  void writePixelRaw(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::uint32_t x, std::uint32_t y,
                     std::uint32_t value);

  // Writes transfer pixels firstPixel up to (not including) endPixel of a
  // width-pixel-wide rectangle at (destX, destY) of `dest`, pixel p taken from
  // `bytes` at the place of pixel p - bytesStartPixel, as far as `bytes`
  // holds whole pixels. Returns the index of the first pixel not written.
  static std::uint32_t writeTransferPixels(std::uint8_t* memory, const GsSwizzle& dest, std::uint8_t format,
                                           std::uint32_t bitsPerPixel, std::uint32_t destX, std::uint32_t destY,
                                           std::uint32_t width, std::uint32_t firstPixel, std::uint32_t endPixel,
                                           const std::uint8_t* bytes, std::uint64_t byteCount,
                                           std::uint32_t bytesStartPixel);

  // Brings a page copy of local memory up to date for the listed buffers
  // (under the lock): the copy gets local memory's size (zeros when that
  // changes) and every page the buffers' rows occupy; other pages keep what
  // an earlier call copied. Emptied without memory.
  void copyDisplayPages(const std::vector<GsDisplaySource>& sources, std::vector<std::uint8_t>& pageCopy);

  // The raster pool, made on first use (the first draw or the first upload
  // queued as an image batch). For callers that hold the lock.
  GsRasterPool& rasterPoolMade();
  GsRasterPool* rasterPoolIfMade() { return rasterPool.get(); }

  // What the frame has handed on so far.
  struct Activity {
    std::uint64_t primitivesDrawn = 0;  // primitives that reached the drawing road
    std::uint64_t handOvers = 0;        // queued work handed over without waiting
    std::uint64_t fullFlushes = 0;      // waits until all queued work is in local memory
    std::uint64_t poolWaits = 0;        // waits for queued work on pages about to be written
    std::uint64_t clutMemoryLoads = 0;  // CLUT loads that read local memory
  };
  Activity activity();

  // The change stamps. Read and written under the lock by the back end's own
  // operations; tests read them between operations.
  GsChangeTracker& changeTracking() { return changes; }
  std::uint8_t* memory() const { return localMemory; }
  std::uint32_t memorySize() const { return localMemorySize; }
  bool pageCacheEmpty() const { return pageCache.key == 0xFFFFFFFFu; }
  // The remembered whole uploads, by upload key and by format key of uploads
  // to a buffer's top-left corner. Read under the lock; tests read them
  // between operations.
  const GsUploadMap& uploadRecords() const { return uploadHistory; }
  const GsUploadMap& originUploadRecords() const { return originUploads; }
  // The CLUT buffer (512 16-bit entries) and the sampler's colour cache. For
  // callers that hold the lock; tests set the CLUT between operations.
  std::uint16_t* clutEntries() { return clut; }
  GsClutColourCache& clutColourCache() { return clutColours; }
  // Job setup's kept frame, depth and texture swizzles (lock held, like the
  // CLUT colours).
  GsSwizzleSlot& jobSwizzle(int which) { return jobSwizzles[which]; }
  GsJobStateSlot& jobState() { return jobStateSlot; }
  std::uint64_t clutBufferGeneration() const { return clutGeneration; }
  // The CLUT-source copies and how many of them hold no valid copy. Read
  // under the lock; tests read them between operations.
  const std::vector<ClutSourceRecord>& clutSources() const { return clutSourceRecords; }
  std::uint32_t clutSourcesStale() const { return clutEntriesStale; }
  bool clutSourceListsBlock(std::uint32_t block) const { return clutSourceBlock[block % kGsBlockCount] != 0; }
  // The buffer frame output last showed as a single field (base -1: none).
  // Frame output's scaled road records it; tests inject it.
  void setDisplayedFrame(std::int32_t base, std::int32_t width) {
    displayedFrameBase = base;
    displayedFrameWidth = width;
  }
  std::int32_t displayedBase() const { return displayedFrameBase; }
  // The view adjustment's last adjusted copy and what it remembers; tests
  // read them between operations.
  const GsPrimitive& adjustedCopy() const { return adjustedPrimitive; }
  const GsViewAdjustState& viewAdjustState() const { return viewState; }
  // The decoded copies, palettes and texture sources. For callers that hold
  // the lock; tests fill and read them between operations.
  GsDecodedCopyCache& decodedCopyCache() { return decodedCopies; }
  const GsPaletteMap& palettes() const { return paletteMap; }
  GsTextureSourceRing& textureSourceRing() { return textureSources; }
  const GsBlockRegionTable& blockCopyRegions() const { return blockRegions; }
  std::int32_t displayedWidth() const { return displayedFrameWidth; }

  // The GPU bridge (null while the GPU renderer is not in use) and the pages
  // it holds; for callers that hold the lock, tests between operations.
  GsGpuBridge* gpuBridgeIfMade() { return gpuBridge.get(); }
  bool drawsOnGpuAlone() const { return gpuOnly; }
  std::uint64_t gpuPageOwner(std::uint32_t page) const { return pageOwner[page % kGsPageCount]; }
  bool gpuPageNewer(std::uint32_t page) const { return pageGpuNewer[page % kGsPageCount] != 0; }
  std::uint32_t gpuNewerPages() const { return gpuNewerCount; }
  // Frame output: reads back what the GPU holds newer for the displayed
  // buffers (rows 0..rows-1 over FBW x 64 columns each, FBW 0 as 10); true
  // when anything came back. Takes the lock.
  bool bringDisplayBack(const std::vector<GsDisplaySource>& sources);

  // What the draw dispatch handed to the branches that come with the GPU
  // bridge, the channel shuffle and the scaled shadow; tests read it
  // between operations.
  struct DispatchActivity {
    std::uint64_t shuffleOffers = 0;   // CT16 sprites offered to the channel shuffle
    std::uint64_t shadowPrepared = 0;  // draws whose shadow pages were to be prepared
    std::uint64_t shadowQueued = 0;    // jobs to be queued again at the shadow resolution
    std::uint64_t drawnAtOnce = 0;     // feedback draws drawn on the dispatching thread
    std::uint64_t shadowRefreshed = 0; // shadow pages enlarged from their 1:1 pages
  };
  const DispatchActivity& dispatchActivity() const { return dispatched; }
  // The 64-bit scale key of a primitive: the horizontal resolution scale in
  // the low half, the vertical one (twice it for the displayed buffer) in the
  // high half. For callers that hold the lock.
  std::uint64_t scaleKeyOf(const GsPrimitive& primitive);

  // The scaled shadow; for callers that hold the lock, tests between
  // operations. The layout of a buffer in it, its pages' currency, their
  // refresh from 1:1 (16- and 32-bit storage only), and a job retargeted to
  // draw into it.
  GsSwizzle shadowLayoutOf(const GsSwizzle& layout, GsShadowScale scale) const;
  static std::uint64_t shadowLayoutKey(const GsSwizzle& layout, GsShadowScale scale);
  bool shadowPagesStale(const GsSwizzle& layout, GsShadowScale scale, std::int32_t x0, std::int32_t y0,
                        std::int32_t x1, std::int32_t y1);
  void markShadowPagesCurrent(const GsSwizzle& layout, GsShadowScale scale, std::int32_t x0, std::int32_t y0,
                              std::int32_t x1, std::int32_t y1);
  void copyPagesToShadow(const GsSwizzle& layout, std::uint8_t psm, GsShadowScale scale, std::int32_t x0,
                         std::int32_t y0, std::int32_t x1, std::int32_t y1);
  RasterJob scaleJobForShadow(const RasterJob& job, GsShadowScale scale);
  // Turns a scaled DECAL sprite that reads a 32-bit texture into one that
  // samples the shadow (or 1:1 memory when the texture's shadow pages are
  // stale) with 16.16 bilinear steps; false when it does not qualify.
  bool setupShadowSample(RasterJob& job);
  std::vector<std::uint8_t>& shadow() { return shadowMemory; }

  // The reference rasteriser's pixel and texture sample (lock held).
  void referencePixel(const GsPrimitive& context, std::int32_t x, std::int32_t y, std::uint32_t z, std::uint32_t r,
                      std::uint32_t g, std::uint32_t b, std::uint32_t a, std::uint32_t fog);
  std::uint32_t referenceSample(const GsPrimitive& context, float u, float v, float q, std::uint32_t uFixed,
                                std::uint32_t vFixed);

 private:
  friend struct GsViewAdjust;
  friend class GsGpuBridge;
  friend struct RasterJob;
  friend std::uint64_t gsWholeClutHash(GSCpuBackend&);
  friend const std::uint32_t* findOrBuildPalette(GSCpuBackend&, const RasterJob&);
  friend void trimDecodedCopies(GSCpuBackend&);
  friend const GsDecodedCopy* findBlockCopy(GSCpuBackend&, RasterJob&, std::uint64_t, std::uint64_t,
                                            std::atomic<std::uint64_t>&);
  friend const GsDecodedCopy* makeBlockCopy(GSCpuBackend&, const RasterJob&, std::int32_t, std::int32_t,
                                            std::int32_t, std::int32_t, bool&, std::uint32_t);

  struct ClutSlot {
    std::uint64_t key = 0;
    std::uint64_t stamp = 0;
  };

  void internalReset();
  void handOverLocked();
  void flushGpuPagesToVram(const char* reason);
  // Hands the raster pool over with that name and waits until all its queued
  // work is in local memory.
  void flushRasterPool(const char* reason);
  // Writes a whole host-to-local transfer after the raster work queued on
  // its pages: at once, or as an image batch of the raster pool when it is
  // large or pool work on its pages is still pending.
  void writeWholeUpload(const GsSwizzle& dest, std::uint32_t depth, const std::uint8_t* data, std::uint64_t total);
  // The CLUT load after the CLD decision: the skip test, the source of the
  // colours and the copy into `clut`.
  void loadClutEntries(const GsTex0State& tex0, const GsTexClutState& texclut);
  // The CLUT-source record of a palette, created when missing; null for a
  // CLUT format or buffer that cannot have one.
  ClutSourceRecord* findClutSource(const GsTex0State& tex0, bool fourBit);
  // Refreshes (or invalidates) the CLUT-source copies whose blocks the
  // current transfer's upload hit (`clutBlockHits`), from the upload's bytes
  // when given; `written` says whether the upload wrote local memory.
  void updateClutSources(const GsSwizzle& dest, const std::uint8_t* data, std::uint64_t length, bool written);
  // Orders a read of a palette's pages in local memory after the raster work
  // that writes them ("clut"), counting the load; pages whose newest content
  // is on the GPU come back first.
  void settleClutSource(const GsSwizzle& source, int x0, int y0, int x1, int y1);
  // Every primitive's road: the draw dispatch, else the reference rasteriser.
  void rasterisePrimitive(const GsPrimitive& primitive);
  // The draw dispatch (gs/gs_dispatch.cpp): where a triangle (class 0),
  // sprite (1) or line (2) is drawn, from which texture source, with which
  // palette, and which pages it stamps. False only when the job set-up
  // refuses the primitive.
  bool dispatchPrimitive(const GsPrimitive& primitive, int primitiveClass);
  // Whether the GPU renderer draws: made on the first call, later calls
  // report whether the bridge exists.
  bool ensureGpuRenderer();
  bool hasGpuBridge() const;
  // Page ownership (gs/gs_gpu_bridge.cpp). A page is current for a surface
  // key when that surface holds it and its copy matches local memory.
  bool pageCurrent(std::uint32_t page, std::uint64_t key);
  bool anyPageStale(const GsSwizzle& layout, std::uint64_t key, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                    std::int32_t y1);
  void markPagesCurrent(const GsSwizzle& layout, std::uint64_t key, std::int32_t x0, std::int32_t y0,
                        std::int32_t x1, std::int32_t y1);
  void markGpuNewer(const GsSwizzle& layout, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1);
  bool anyPageGpuNewer(const GsSwizzle& layout, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                       std::int32_t y1) const;
  static bool surfaceCompatible(const GsGpuSurface& a, const GsGpuSurface& b);
  // Makes the rectangle's pages current in the layout's surface: pages of
  // compatible owners read back first, the rest uploaded (whole pages taken
  // without upload with takeWhole).
  void prepareGpuTarget(const GsSwizzle& layout, std::uint64_t key, std::uint64_t scaleKey, std::int32_t depthClass,
                        bool takeWhole, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1);
  // Reads back the GPU-newer pages of a rectangle held by surfaces other
  // than `key` (with onlyCompatible, by surfaces of a compatible layout).
  void bringPagesBack(const GsSwizzle& layout, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                      int reason, std::uint64_t key, bool onlyCompatible);
  // Reads the listed pages back from their owners (the list is used up).
  void readPagesBack(std::vector<std::uint32_t>& pages);
  // An image overwrites a GPU-newer page: read back first (a part of a page
  // of a compatible colour surface) or given up.
  void dropGpuPage(std::uint32_t page, bool wholePage, const GsSwizzle& image);
  // Every page an image's rectangle touches, through dropGpuPage, then the
  // collected read-back ("an image").
  void dropGpuPagesForImage(const GsSwizzle& dest, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                            std::int32_t y1);
  // An upload found already in local memory over GPU-newer pages: the words
  // it covers keep their uploaded values through the next read-back.
  void noteUploadCoverage(const GsSwizzle& dest, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1);
  // The reset's GPU part: texture surfaces destroyed, no page GPU-newer.
  void forgetGpuState();
  // Records the draw for the GPU (gs/gs_gpu_record.cpp).
  // frameKey and depthKey: the surface keys of the job's buffers (the
  // depth key only read when depth is used).
  void drawOnGpu(const GsPrimitive& primitive, RasterJob& job, std::uint64_t scaleKey, std::uint64_t frameKey,
                 std::uint64_t depthKey);
  // A sprite into a 16-bit frame from a 16-bit texture redrawn as 32-bit
  // pieces that copy halves of pixels (gs/gs_channel_shuffle.cpp).
  bool tryChannelShuffle(const GsPrimitive& primitive, const RasterJob& setUp);
  // The resolution scale, read at the first dispatch.
  std::int32_t resolutionScaleRead();
  // The CPU texture source of a textured job that is no feedback draw: a
  // remembered one, a copy of a whole upload, a copy from uploaded blocks, or
  // local memory (the job then keeps no copy).
  void chooseTextureSource(RasterJob& job);
  // The copy of the whole upload at the texture's base, or null with the
  // counter of why not.
  const GsDecodedCopy* uploadCopy(RasterJob& job, std::uint64_t paletteHash,
                                  std::atomic<std::uint64_t>*& missCounter);
  // A feedback draw reading local memory, after the "direct" hand-over.
  void drawFeedback(const GsPrimitive& primitive, RasterJob& job, bool indexed, bool shadowPath, bool gpu,
                    std::uint64_t scaleKey, std::uint64_t frameKey, std::uint64_t depthKey);
  // A feedback job on the pool, split only where no part reads what another
  // draws.
  void queueFeedbackJob(const RasterJob& job);
  // The channel shuffle's offer (counted).
  bool offerToChannelShuffle(const GsPrimitive& primitive, const RasterJob& job);
  // The scaled shadow (gs/gs_shadow.cpp): the draw's stale shadow pages
  // refreshed, and its job again at the shadow's scale, queued with the 1:1
  // job's page sets; for a feedback draw handed over alone behind the 1:1
  // job (drawn at once, after a flush, when it samples the shadow it draws).
  void prepareShadowPages(const RasterJob& job, std::uint64_t scaleKey);
  void queueShadowJob(const RasterJob& job, std::uint64_t scaleKey, const GsPageSet& writes, const GsPageSet& reads,
                      bool atOnce);
  bool ensureShadow();
  void referencePoint(const GsPrimitive& p);
  void referenceLine(const GsPrimitive& p);
  void referenceSprite(const GsPrimitive& p);
  void referenceTriangle(const GsPrimitive& p);
  void copyLocalToLocal();
  // Frame output: the calling thread's own back end over the page copy reads
  // and merges the circuits.
  FrameImage mergeCircuits(const DisplayParams& params);
  // The scaled picture of the one displayed buffer: from the GPU renderer's
  // surface (a present copy, or read back) or from the scaled shadow; false
  // with the picture unchanged when that road does not apply.
  bool outputScaledFrame(const DisplayParams& params, FrameImage& picture);
  // ZANT_GPU_COMPARE: every Nth GPU frame the GPU's 1:1 colour surfaces
  // against local memory on the pages both hold, with the "[gpu-compare]"
  // line and, when a surface's share of wrong pixels grows, its pictures.
  void compareGpuSurfaces();
  bool readCircuitBuffer(const DisplayParams& params, const GsFrameReg& buffer, std::uint32_t x0, std::uint32_t y0,
                         std::uint32_t width, std::uint32_t height, bool tryFeedback, bool withAlpha,
                         GsFrameReg& chosenBuffer, std::vector<std::uint8_t>& picture, bool& usedFeedback);
  bool readBufferRgba(const GsFrameReg& buffer, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& picture, bool withAlpha, bool baseInPages, std::uint32_t x0,
                      std::uint32_t y0);
  void packForHost();
  // Whole-upload bookkeeping of a finished host-to-local transfer.
  void rememberUpload(std::uint64_t key, const UploadRecord& record, const std::uint8_t* data);

  std::mutex mutex;
  std::uint8_t* localMemory = nullptr;
  std::uint32_t localMemorySize = 0;
  GsPixelReader pixelReaders[64] = {};
  GsPixelWriter pixelWriters[64] = {};

  std::uint16_t clut[512] = {};
  std::uint32_t cbp0 = 0, cbp1 = 0;
  ClutSlot clutSlots[32] = {};
  std::uint64_t clutGeneration = 0;
  GsClutColourCache clutColours;
  GsSwizzleSlot jobSwizzles[3];
  GsJobStateSlot jobStateSlot;
  std::int32_t displayedFrameBase = -1;
  std::int32_t displayedFrameWidth = -1;

  GsChangeTracker changes;

  GsUploadMap uploadHistory{8};
  GsUploadMap originUploads{8};
  std::uint64_t originUploadsCleared = 0;  // moves on whenever originUploads lets go of its records
  bool pieceHashActive = false;
  std::uint64_t pieceHash = 0;

  std::vector<ClutSourceRecord> clutSourceRecords;   // at most kGsClutSourceLimit
  std::uint8_t clutSourceBlock[kGsBlockCount] = {};  // 1 when a CLUT-source record lists the block
  std::vector<GsClutBlockHit> clutBlockHits;
  std::uint32_t clutEntriesStale = 0;

  std::unique_ptr<GsRasterPool> rasterPool;
  std::unique_ptr<GsGpuBridge> gpuBridge;
  std::vector<std::uint8_t> shadowMemory;  // empty until the first scaled draw
  std::uint64_t shadowGeneration[kGsPageCount] = {};
  std::uint64_t shadowLayout[kGsPageCount] = {};
  std::uint64_t pageOwner[kGsPageCount] = {};
  std::uint64_t pageCopyStamp[kGsPageCount] = {};
  std::uint8_t pageGpuNewer[kGsPageCount] = {};
  std::uint32_t gpuNewerCount = 0;

  bool displayFallback = false;  // the last merge showed another buffer than an empty buffer 0

  GsPageCache pageCache;

  // Decoded copies and palettes, the CLUT buffer's hash, the last texture
  // sources, the uploads last found unchanged.
  GsDecodedCopyCache decodedCopies;
  GsPaletteMap paletteMap;
  std::uint64_t wholeClutHash = 0;
  std::uint64_t wholeClutHashGeneration = ~std::uint64_t{0};
  GsTextureSourceRing textureSources;
  GsUploadChecks uploadChecks;
  GsBlockRegionTable blockRegions;

  // Draw dispatch: the resolution scale (0 = not read yet), the renderer
  // choice, the channel shuffle's mode (non-zero while its pieces draw).
  std::int32_t resolutionScale = 0;
  bool gpuTried = false;
  bool gpuOnly = false;
  std::uint8_t shuffleMode = 0;
  DispatchActivity dispatched;

  GsPrimitive adjustedPrimitive;
  std::uint8_t adjustedIsSprite = 0;
  GsViewAdjustState viewState;

  TransferSetup transfer;
  std::uint32_t transferX = 0, transferY = 0, transferPixels = 0, transferDone = 0;
  std::uint32_t transferState = 3;
  std::uint64_t readBackPending = 0;
  std::vector<std::uint8_t, GsUnclearedAllocator<std::uint8_t>> readBackBytes;  // packed whole, never cleared first
  std::uint64_t readBackPosition = 0;
  // The first bytes of a pixel that the last piece of a transfer ended inside.
  std::uint8_t transferCarry[4] = {};
  std::uint32_t transferCarryCount = 0;

  Activity counters;
};
