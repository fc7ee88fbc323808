/*
 * Declares the OpenGL side of the interface that the renderer's worker thread drives. The worker
 * calls start() once, then for each batch beginBatch() with the batch's vertices, the surface,
 * draw and read calls in command order, and endBatch(); stop() comes last on the same thread.
 * Callers name surfaces by the renderer's own ids, which the class maps to OpenGL names.
 */
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "gpu/gs_gpu_executor.h"

// The executor over OpenGL 3.3 core, on the renderer's second context, which
// shares objects with the main window's. It hands the main thread only the
// present texture it publishes and the fence that guards it.
namespace GSGpu::gl {

class GlExecutor : public Executor {
 public:
  GlExecutor();
  ~GlExecutor() override;
  // False makes the renderer answer reads as failed and drop the other commands.
  bool start() override;
  // Also called after a start() that returned false, so it must cope with objects that were not
  // made.
  void stop() override;
  void beginBatch(const Vertex* vertices, size_t count) override;
  void endBatch() override;
  void defineSurface(uint32_t id, const SurfaceDesc& desc) override;
  void resizeSurface(uint32_t id, const SurfaceDesc& before, const SurfaceDesc& after) override;
  void destroySurface(uint32_t id) override;
  // The pixels lie in the batch's own byte store, which is emptied once the batch has run.
  void uploadSurface(uint32_t id, int32_t width, int32_t height, bool sameSize, const uint8_t* rgba) override;
  void writeSurfaceRows(uint32_t id, const SurfaceDesc& desc, bool depth, int32_t x, int32_t y, int32_t width,
                        int32_t height, const uint8_t* rows) override;
  void copyToScratch(uint32_t id, int32_t scratchWidth, int32_t scratchHeight, int32_t x0, int32_t y0, int32_t x1,
                     int32_t y1) override;
  void draw(const DrawCall& call) override;
  // rowLength counts pixels and can exceed width when a read was cut at the surface's edge: 80
  // pixels may go into rows 128 apart.
  void readPixels(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* destination,
                  int32_t rowLength) override;
  void readScaledRows(uint32_t id, const SurfaceDesc& desc, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint8_t* destination) override;
  void readDepth(uint32_t id, const SurfaceDesc& desc, int32_t x, int32_t y, int32_t width, int32_t height,
                 uint32_t* destination) override;
  void presentCopy(uint32_t id, int32_t x, int32_t y, int32_t copyWidth, int32_t copyHeight, int32_t presentWidth,
                   int32_t presentHeight) override;

  // The texture of the present target the next copy writes (tests).
  uint32_t nextPresentTexture() const { return present_[nextPresent_].texture; }

 private:
  struct Target {
    uint32_t texture = 0, framebuffer = 0;
    int32_t width = 0, height = 0;
  };
  struct Program {
    uint32_t name = 0;
    // The size matches the 32 entries of kDrawUniformNames.
    int32_t locations[32] = {};
    int32_t lastAlphaSplit = 0;
  };
  uint32_t texture(uint32_t id) const;
  uint32_t framebuffer(uint32_t colour, uint32_t depth);
  void dropFramebuffers(uint32_t id);
  uint32_t makeSurfaceTexture(const SurfaceDesc& desc);
  void clearSurface(uint32_t id, const SurfaceDesc& desc);

  std::unordered_map<uint32_t, uint32_t> surfaces_;  // id to texture name
  std::unordered_map<uint32_t, int32_t> kinds_;
  std::unordered_map<uint64_t, uint32_t> framebuffers_;
  Program draw_, frameBlend_;
  uint32_t fill_ = 0;
  // OpenGL reports a missing uniform as -1 and ignores writes to that location.
  int32_t fillRect_ = -1, fillSize_ = -1, fillSource_ = -1, fillDepth_ = -1;
  uint32_t vertexArray_ = 0, vertexBuffer_ = 0;
  uint32_t nearest_ = 0, linear_ = 0;
  uint32_t stagingColour_ = 0, stagingDepth_ = 0, stagingFramebuffer_ = 0;
  std::vector<float> depthRead_;
  Target present_[2];
  int nextPresent_ = 0;
  Target scratch_;
  bool current_ = false;
};

}  // namespace GSGpu::gl
