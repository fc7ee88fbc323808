#pragma once

// The software back end over the 4 MiB GS local memory.

#include <cstdint>
#include <mutex>
#include <vector>

#include "gs/gs_backend.h"
#include "gs/gs_change_tracking.h"
#include "gs/gs_swizzle.h"
#include "gs/gs_types.h"

// The runtime's GS local memory, published while the runtime has it attached
// (null otherwise). A back end over other memory (frame output's copy) tells
// itself apart by it.
void gsPublishLocalMemory(std::uint8_t* memory);
std::uint8_t* gsPublishedLocalMemory();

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

  // What the frame has handed on so far.
  struct Activity {
    std::uint64_t primitivesDrawn = 0;  // primitives that reached the drawing road
    std::uint64_t handOvers = 0;        // queued work handed over without waiting
    std::uint64_t fullFlushes = 0;      // waits until all queued work is in local memory
  };
  Activity activity();

  // The change stamps. Read and written under the lock by the back end's own
  // operations; tests read them between operations.
  GsChangeTracker& changeTracking() { return changes; }
  std::uint8_t* memory() const { return localMemory; }
  std::uint32_t memorySize() const { return localMemorySize; }
  bool pageCacheEmpty() const { return pageCache.key == 0xFFFFFFFFu; }

 private:
  friend struct GsViewAdjust;

  struct ClutSlot {
    std::uint64_t key = 0;
    std::uint64_t stamp = 0;
  };

  void internalReset();
  void handOverLocked();
  void flushGpuPagesToVram(const char* reason);
  void drawOnRoad(const GsPrimitive& primitive);

  std::mutex mutex;
  std::uint8_t* localMemory = nullptr;
  std::uint32_t localMemorySize = 0;
  GsPixelReader pixelReaders[64] = {};
  GsPixelWriter pixelWriters[64] = {};

  std::uint16_t clut[512] = {};
  std::uint32_t cbp0 = 0, cbp1 = 0;
  ClutSlot clutSlots[32] = {};
  std::uint64_t clutGeneration = 0;

  GsChangeTracker changes;
  GsPageCache pageCache;

  GsPrimitive adjustedPrimitive;
  std::uint8_t adjustedIsSprite = 0;

  TransferSetup transfer;
  std::uint32_t transferX = 0, transferY = 0, transferPixels = 0, transferDone = 0;
  std::uint32_t transferState = 3;
  std::uint64_t readBackPending = 0;
  std::vector<std::uint8_t> readBackBytes;
  std::uint64_t readBackPosition = 0;

  Activity counters;
};
