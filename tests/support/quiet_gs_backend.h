#pragma once

// A GS back end that draws nothing and answers every query with nothing:
// tests and benchmarks derive from it to supply only the picture
// (outputFrame) or the calls they count.

#include <cstdint>
#include <vector>

#include "gs/gs_backend.h"

namespace zant::test {

class QuietGsBackend : public GSRasterBackend {
 public:
  void attachMemory(std::uint8_t*, std::uint32_t) override {}
  void reset() override {}
  void drawPrimitive(const GsPrimitive&) override {}
  void loadClut(const GsTex0State&, const GsTexClutState&) override {}
  void startTransfer(const TransferSetup&) override {}
  void upload(const std::uint8_t*, std::uint32_t) override {}
  void finish() override {}
  void textureFlush() override {}
  void sync(std::uint8_t) override {}
  FrameImage outputFrame(const DisplayParams&) override { return FrameImage{}; }
  std::uint32_t fillRect(const GsContextRegs&, std::uint32_t) override { return 0; }
  std::uint32_t readBack(std::uint8_t*, std::uint32_t) override { return 0; }
  std::uint32_t readPixel(std::uint8_t, std::uint32_t, std::uint32_t, std::int32_t, std::int32_t) override {
    return 0;
  }
  void writePixel(std::uint8_t, std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::uint32_t) override {}
  void snapshotMemory(std::vector<std::uint8_t>& out) override { out.clear(); }
  TransferStatus transferStatus() override { return TransferStatus{}; }
};

}  // namespace zant::test
