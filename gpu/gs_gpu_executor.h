#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/gs_gpu_records.h"

// What the GPU renderer's worker asks of a graphics interface: surfaces under
// the renderer's ids, draws of triangle lists with the draw programs, copies,
// read-backs and present copies. One executor per renderer, created, used and
// stopped on the worker thread. Only `start` reports failure; every other
// operation on a surface it does not hold does nothing.
namespace GSGpu {

// The draw programs' uniform block (std140; the OpenGL executor sets the same
// names as plain uniforms).
struct DrawUniforms {
  float uToClip[4];
  float uFogColour[3];
  float uTa0;
  int32_t uRegion[4];
  int32_t uWrap[2];
  int32_t uTexSize[2];
  int32_t uTexOrigin[2];
  int32_t uTexExtent[2];
  float uSurfaceTexel[2];
  float uBlendSource[2];
  float uBlendDest[2];
  float uAref;
  float uFix;
  int32_t uTextureMode;
  int32_t uLinear;
  int32_t uTfx;
  int32_t uTcc;
  int32_t uTexAlphaFixed;
  int32_t uShuffle;
  int32_t uAem;
  int32_t uFog;
  int32_t uAlphaTest;
  int32_t uAtst;
  int32_t uOutput;
  int32_t uBlendAlpha;
  int32_t uPabe;
  int32_t uFba;
  int32_t uAlphaSplit;
  int32_t uDate;
  int32_t uFrameBlend;
  int32_t reserved[3];
};
static_assert(offsetof(DrawUniforms, uToClip) == 0);
static_assert(offsetof(DrawUniforms, uFogColour) == 16);
static_assert(offsetof(DrawUniforms, uTa0) == 28);
static_assert(offsetof(DrawUniforms, uRegion) == 32);
static_assert(offsetof(DrawUniforms, uWrap) == 48);
static_assert(offsetof(DrawUniforms, uTexSize) == 56);
static_assert(offsetof(DrawUniforms, uTexOrigin) == 64);
static_assert(offsetof(DrawUniforms, uTexExtent) == 72);
static_assert(offsetof(DrawUniforms, uSurfaceTexel) == 80);
static_assert(offsetof(DrawUniforms, uBlendSource) == 88);
static_assert(offsetof(DrawUniforms, uBlendDest) == 96);
static_assert(offsetof(DrawUniforms, uAref) == 104);
static_assert(offsetof(DrawUniforms, uFix) == 108);
static_assert(offsetof(DrawUniforms, uTextureMode) == 112);
static_assert(offsetof(DrawUniforms, uLinear) == 116);
static_assert(offsetof(DrawUniforms, uTfx) == 120);
static_assert(offsetof(DrawUniforms, uTcc) == 124);
static_assert(offsetof(DrawUniforms, uTexAlphaFixed) == 128);
static_assert(offsetof(DrawUniforms, uShuffle) == 132);
static_assert(offsetof(DrawUniforms, uAem) == 136);
static_assert(offsetof(DrawUniforms, uFog) == 140);
static_assert(offsetof(DrawUniforms, uAlphaTest) == 144);
static_assert(offsetof(DrawUniforms, uAtst) == 148);
static_assert(offsetof(DrawUniforms, uOutput) == 152);
static_assert(offsetof(DrawUniforms, uBlendAlpha) == 156);
static_assert(offsetof(DrawUniforms, uPabe) == 160);
static_assert(offsetof(DrawUniforms, uFba) == 164);
static_assert(offsetof(DrawUniforms, uAlphaSplit) == 168);
static_assert(offsetof(DrawUniforms, uDate) == 172);
static_assert(offsetof(DrawUniforms, uFrameBlend) == 176);
static_assert(sizeof(DrawUniforms) == 192);

// Blend factor codes of a pass; any other code counts as one.
enum BlendFactor : uint8_t { kFactorZero = 0, kFactorOne = 1, kFactorSrc1Colour = 2, kFactorDstColour = 3, kFactorDstAlpha = 4 };

// One drawing of the call's vertex range with its own blend state.
struct DrawCallPass {
  uint8_t blend = 0;
  uint8_t equation = 0;  // 0 add, 1 subtract, 2 reverse subtract (alpha: add)
  uint8_t srcColour = kFactorOne, dstColour = kFactorZero, srcAlpha = kFactorOne, dstAlpha = kFactorZero;
  uint8_t colourMask = 15;  // bit 0 red .. bit 3 alpha
  uint8_t depthWrite = 0;
  int32_t uAlphaTest = 0;
  int32_t uOutput = 0;
  int32_t uAlphaSplit = 0;
  float uBlendSource[2] = {1, 0};
  float uBlendDest[2] = {0, 0};
};

struct DrawCall {
  uint32_t target = 0;
  uint32_t depth = 0;
  SurfaceDesc targetDesc;
  int32_t scissorX = 0, scissorY = 0, scissorWidth = 0, scissorHeight = 0;  // scaled pixels
  uint8_t frameBlend = 0;
  uint8_t depthTest = 0;  // 0 off, 1 always, 2 greater or equal, 3 greater
  uint8_t textured = 0;
  uint32_t texture = 0;
  uint8_t sampleScratch = 0;
  uint8_t linear = 0;
  uint8_t frameCopy = 0;
  DrawUniforms uniforms{};
  uint64_t firstVertex = 0;
  uint64_t vertexCount = 0;
  DrawCallPass passes[4];
  int32_t passCount = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void beginBatch(const Vertex* vertices, size_t count) = 0;
  virtual void endBatch() = 0;
  virtual void defineSurface(uint32_t id, const SurfaceDesc& desc) = 0;
  virtual void resizeSurface(uint32_t id, const SurfaceDesc& before, const SurfaceDesc& after) = 0;
  virtual void destroySurface(uint32_t id) = 0;
  virtual void uploadSurface(uint32_t id, int32_t width, int32_t height, bool sameSize, const uint8_t* rgba) = 0;
  // Surface pixels; width at most 1024.
  virtual void writeSurfaceRows(uint32_t id, const SurfaceDesc& desc, bool depth, int32_t x, int32_t y,
                                int32_t width, int32_t height, const uint8_t* rows) = 0;
  // Scaled pixels.
  virtual void copyToScratch(uint32_t id, int32_t scratchWidth, int32_t scratchHeight, int32_t x0, int32_t y0,
                             int32_t x1, int32_t y1) = 0;
  virtual void draw(const DrawCall& call) = 0;
  // Scaled pixels; the destination's rows are rowLength pixels apart.
  virtual void readPixels(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* destination,
                          int32_t rowLength) = 0;
  // Surface pixels.
  virtual void readScaledRows(uint32_t id, const SurfaceDesc& desc, int32_t x, int32_t y, int32_t width,
                              int32_t height, uint8_t* destination) = 0;
  virtual void readDepth(uint32_t id, const SurfaceDesc& desc, int32_t x, int32_t y, int32_t width, int32_t height,
                         uint32_t* destination) = 0;
  // Scaled pixels of the surface into a present target of the present size.
  virtual void presentCopy(uint32_t id, int32_t x, int32_t y, int32_t copyWidth, int32_t copyHeight,
                           int32_t presentWidth, int32_t presentHeight) = 0;
};

}  // namespace GSGpu
