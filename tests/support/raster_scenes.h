#pragma once

// Raster jobs made straight from primitives, standing in for the draw
// dispatch: random primitives that cover every class-key bit, the job set-up
// by kind, and drawing a job directly or queueing it in a back end's raster
// pool. Shared by the band, pool and reference comparisons and the
// benchmarks.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"

namespace raster_scenes {

// Where the scenes keep their buffers (pages): the frame at 0 (640 wide),
// depth at page 160, textures from block 0x3000 (page 384).
inline constexpr std::uint32_t kDepthPage = 160;
inline constexpr std::uint32_t kTextureBlock = 0x3000;

// A primitive on a 640-wide frame with a depth buffer at kDepthPage,
// scissor 0..639 x 0..447, depth test ALWAYS.
inline GsPrimitive basePrimitive(std::uint8_t type, std::uint8_t framePsm = GsPsm::CT32,
                                 std::uint8_t depthPsm = GsPsm::Z32) {
  GsPrimitive p;
  p.prim.type = type;
  p.vertexCount = type == 6 || type <= 2 ? 2 : 3;
  p.context.frame = {0, 10, framePsm, 0};
  p.context.zbuf = {kDepthPage, depthPsm, 0};
  p.context.scissor = {0, 639, 0, 447};
  p.context.test = 1u << 17;
  for (GsVertex& v : p.vertices) v.q = 1.0f;
  return p;
}

inline void texture(GsPrimitive& p, std::uint8_t psm, std::uint8_t log2Width, std::uint8_t log2Height, bool fst) {
  p.prim.tme = 1;
  p.prim.fst = fst ? 1 : 0;
  p.context.tex0.psm = psm;
  p.context.tex0.tbp0 = kTextureBlock;
  p.context.tex0.tbw = static_cast<std::uint8_t>(std::max(1, (1 << log2Width) / 64));
  p.context.tex0.tw = log2Width;
  p.context.tex0.th = log2Height;
  p.texWidth = static_cast<std::uint16_t>(1u << log2Width);
  p.texHeight = static_cast<std::uint16_t>(1u << log2Height);
}

// The job of a primitive by its kind (type 1 or 2 a line, 6 a sprite, else a
// triangle); false when set-up refuses it.
inline bool makeJob(GSCpuBackend& backend, const GsPrimitive& p, RasterJob& job) {
  job = RasterJob{};
  if (p.prim.type <= 2) return RasterJob::setupLine(backend, p, job);
  if (p.prim.type == 6) return RasterJob::setupSprite(backend, p, job, false);
  return RasterJob::setupTriangle(backend, p, job);
}

// What the draw dispatch leaves for the caches over local memory when it
// queues a job: its frame (and written depth) pages stamped.
inline void stampJobPages(GSCpuBackend& backend, const RasterJob& job) {
  if (job.empty()) return;
  backend.changeTracking().markPagesWritten(job.frame, job.x0, job.y0, job.x1, job.y1, true);
  if (!job.zmsk) backend.changeTracking().markPagesWritten(job.depth, job.x0, job.y0, job.x1, job.y1, true);
}

// Draws a job's whole rectangle on this thread.
inline void drawJob(const RasterJob& job, bool onePixelRoad, GsBandCounters* counters = nullptr) {
  if (job.empty()) return;
  if (onePixelRoad && !job.line)
    job.drawRowsScalar(job.y0, job.y1, counters);
  else
    job.drawRows(job.y0, job.y1, counters);
}

// Random primitives over every class-key bit, small enough for spans of 1 to
// about 17 pixels.
class RandomPrimitives {
 public:
  explicit RandomPrimitives(std::uint32_t seed) : rng(seed) {}

  std::uint32_t bits(int n) { return static_cast<std::uint32_t>(rng()) & ((1u << n) - 1); }
  bool coin(int percent = 50) { return static_cast<int>(rng() % 100) < percent; }
  float coordinate(float lo, float hi) {
    const int steps = static_cast<int>((hi - lo) * 16);
    return lo + static_cast<float>(rng() % static_cast<std::uint32_t>(steps + 1)) / 16.0f;
  }

  // A primitive; textures from kTextureBlock, frame format and depth format
  // picked among the three classes each.
  GsPrimitive next() {
    static const std::uint8_t kFrames[] = {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::CT16S};
    static const std::uint8_t kDepths[] = {GsPsm::Z32, GsPsm::Z24, GsPsm::Z16, GsPsm::Z16S};
    static const std::uint8_t kTextures[] = {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::T8,
                                             GsPsm::T8H,  GsPsm::T4,   GsPsm::T4HL, GsPsm::T4HH};
    const bool sprite = coin(40);
    GsPrimitive p = basePrimitive(sprite ? 6 : 4, kFrames[bits(2)], kDepths[bits(2)]);
    GsContextRegs& c = p.context;
    c.frame.fbmsk = coin(15) ? static_cast<std::uint32_t>(rng()) : 0;
    c.zbuf.zmsk = coin(30) ? 1 : 0;
    std::uint64_t test = std::uint64_t{bits(2)} << 17;  // ZTST
    if (coin(40)) test |= 1 | std::uint64_t{bits(3)} << 1 | std::uint64_t{bits(8)} << 4 | std::uint64_t{bits(2)} << 12;
    if (coin(20)) test |= std::uint64_t{1} << 14 | std::uint64_t{bits(1)} << 15;
    c.test = test;
    c.alpha = bits(8) | std::uint64_t{bits(8)} << 32;
    c.fba = bits(1);
    p.prim.iip = coin() ? 1 : 0;
    p.prim.fge = coin(30) ? 1 : 0;
    p.prim.abe = coin() ? 1 : 0;
    p.pabe = coin(20) ? 1 : 0;
    p.fogColour = {static_cast<std::uint8_t>(bits(8)), static_cast<std::uint8_t>(bits(8)),
                   static_cast<std::uint8_t>(bits(8))};
    if (coin(60)) {
      const std::uint8_t lw = static_cast<std::uint8_t>(5 + bits(2)), lh = static_cast<std::uint8_t>(5 + bits(2));
      texture(p, kTextures[bits(3)], lw, lh, coin());
      c.tex0.tfx = static_cast<std::uint8_t>(bits(2));
      c.tex0.tcc = static_cast<std::uint8_t>(bits(1));
      c.tex0.cpsm = coin() ? GsPsm::CT32 : GsPsm::CT16;
      c.tex0.csa = static_cast<std::uint8_t>(bits(4));
      p.texa = {static_cast<std::uint8_t>(bits(8)), static_cast<std::uint8_t>(bits(1)),
                static_cast<std::uint8_t>(bits(8))};
      const std::uint64_t minU = bits(5), maxU = bits(6), minV = bits(5), maxV = bits(6);
      c.clamp = bits(2) | std::uint64_t{bits(2)} << 2 | minU << 4 | maxU << 14 | minV << 24 | maxV << 34;
      p.linearFilter = coin() ? 1 : 0;
    }
    const float cx = coordinate(20, 600), cy = coordinate(20, 420);
    const int vertices = sprite ? 2 : 3;
    for (int i = 0; i < vertices; ++i) {
      GsVertex& v = p.vertices[i];
      v.x = cx + coordinate(-9, 9);
      v.y = cy + coordinate(-9, 9);
      v.z = c.zbuf.psm == GsPsm::Z32 ? static_cast<double>(static_cast<std::uint32_t>(rng()))
                                     : static_cast<double>(bits(16) << bits(3));
      v.r = static_cast<std::uint8_t>(bits(8));
      v.g = static_cast<std::uint8_t>(bits(8));
      v.b = static_cast<std::uint8_t>(bits(8));
      v.a = static_cast<std::uint8_t>(bits(8));
      v.f = static_cast<std::uint8_t>(bits(8));
      v.u = static_cast<std::uint16_t>(rng() % (std::uint32_t{p.texWidth ? p.texWidth : 1u} * 20));
      v.v = static_cast<std::uint16_t>(rng() % (std::uint32_t{p.texHeight ? p.texHeight : 1u} * 20));
      v.s = static_cast<float>(rng() % 1000) / 700.0f;
      v.t = static_cast<float>(rng() % 1000) / 700.0f;
      v.q = 0.5f + static_cast<float>(rng() % 1000) / 600.0f;
    }
    return p;
  }

  std::mt19937 rng;
};

// Local memory filled with noise, reproducibly.
inline std::vector<std::uint8_t> noiseMemory(std::uint32_t seed) {
  std::vector<std::uint8_t> m(kGsLocalMemorySize);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < m.size(); i += 4) {
    const std::uint32_t v = static_cast<std::uint32_t>(rng());
    std::memcpy(m.data() + i, &v, 4);
  }
  return m;
}

}  // namespace raster_scenes
