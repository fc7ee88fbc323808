#pragma once

// The drawing back end behind the GS front end: everything that reads or
// writes GS local memory goes through it. The operations are declared in
// their fixed slot order.

#include <cstdint>
#include <vector>

#include "gs/gs_types.h"

class GSRasterBackend {
 public:
  virtual ~GSRasterBackend() = default;

  // Binds GS local memory (null detaches), then resets.
  virtual void attachMemory(std::uint8_t* memory, std::uint32_t size) = 0;
  // Back to the initial state.
  virtual void reset() = 0;
  // Draws one assembled primitive.
  virtual void drawPrimitive(const GsPrimitive& primitive) = 0;
  // CLUT load by TEX0's CLD (TEX0 and TEX2 writes).
  virtual void loadClut(const GsTex0State& tex0, const GsTexClutState& texclut) = 0;
  // TRXDIR was written.
  virtual void startTransfer(const TransferSetup& setup) = 0;
  // Host-to-local data (IMAGE data and HWREG).
  virtual void upload(const std::uint8_t* data, std::uint32_t length) = 0;
  // Starts all queued drawing work.
  virtual void finish() = 0;
  // TEXFLUSH was written.
  virtual void textureFlush() = 0;
  // Any mode bit other than bit 1 set: waits until every queued drawing is in
  // local memory; else as finish.
  virtual void sync(std::uint8_t mode) = 0;
  // Builds the displayed picture.
  virtual FrameImage outputFrame(const DisplayParams& params) = 0;
  // Fills the context's scissor rectangle; 1 when filled, 0 when nothing was written.
  virtual std::uint32_t fillRect(const GsContextRegs& context, std::uint32_t colour) = 0;
  // Local-to-host data: copies up to `capacity` bytes, returns the count.
  virtual std::uint32_t readBack(std::uint8_t* destination, std::uint32_t capacity) = 0;
  // One pixel of a buffer.
  virtual std::uint32_t readPixel(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::int32_t x,
                                  std::int32_t y) = 0;
  virtual void writePixel(std::uint8_t psm, std::uint32_t bp, std::uint32_t bw, std::int32_t x, std::int32_t y,
                          std::uint32_t value) = 0;
  // A copy of all local memory (empty without memory).
  virtual void snapshotMemory(std::vector<std::uint8_t>& out) = 0;
  // State of the current transfer.
  virtual TransferStatus transferStatus() = 0;
};
