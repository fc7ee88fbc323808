// The GPU bridge with "gpu" drawing alone, over a renderer whose executor
// does nothing (the worker still takes every batch).
//
// Aims: draw records per second through drawPrimitive, at least 5 M for
// identical sprites (merged into one Draw) and 2 M for triangles whose
// records differ (BM_RecordSprites, BM_RecordTriangles); the cost of a GPU
// texture-cache hit (BM_TextureCacheHit against BM_RecordSprites: the same
// sprite, textured from local memory through the cache); the largest-alpha
// search over texels in GB/s (BM_LargestAlpha); pages read back per frame
// for scene (b) of the raster benchmarks, 8k bilinear blended textured
// triangles of about 150 px, drawn through drawPrimitive and synced at the
// frame's end (BM_SceneReadBack, counter pages_per_frame).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "gpu/gs_gpu_executor.h"
#include "gpu/gs_gpu_renderer.h"
#include "gs/gs_cpu_backend.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "tests/support/raster_scenes.h"

namespace {

using namespace raster_scenes;

// Times the calling side of the bridge by swapping the GPU for an executor whose calls do nothing.
// The benchmarks that draw build a Rig first, which switches process-wide settings, installs the
// renderer maker and shares one block of local memory; its destructor undoes this for the next
// benchmark. Primitives then go from drawPrimitive through the bridge to a renderer made here, and
// results come from the loop's time and the bridge's counters. The largest-alpha search needs none
// of this and runs on a plain array.
class NullExecutor final : public GSGpu::Executor {
 public:
  bool start() override { return true; }
  void stop() override {}
  void beginBatch(const GSGpu::Vertex*, std::size_t) override {}
  void endBatch() override {}
  void defineSurface(std::uint32_t, const GSGpu::SurfaceDesc&) override {}
  void resizeSurface(std::uint32_t, const GSGpu::SurfaceDesc&, const GSGpu::SurfaceDesc&) override {}
  void destroySurface(std::uint32_t) override {}
  void uploadSurface(std::uint32_t, std::int32_t, std::int32_t, bool, const std::uint8_t*) override {}
  void writeSurfaceRows(std::uint32_t, const GSGpu::SurfaceDesc&, bool, std::int32_t, std::int32_t, std::int32_t,
                        std::int32_t, const std::uint8_t*) override {}
  void copyToScratch(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                     std::int32_t) override {}
  void draw(const GSGpu::DrawCall&) override {}
  // The destination is left untouched, as in the other two reads, so what comes back holds no
  // drawing. Only counts and times mean anything here, not pixels.
  void readPixels(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::uint8_t*,
                  std::int32_t) override {}
  void readScaledRows(std::uint32_t, const GSGpu::SurfaceDesc&, std::int32_t, std::int32_t, std::int32_t,
                      std::int32_t, std::uint8_t*) override {}
  void readDepth(std::uint32_t, const GSGpu::SurfaceDesc&, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                 std::uint32_t*) override {}
  void presentCopy(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t) override {}
};

std::unique_ptr<GSGpu::Renderer> makeNullRenderer() {
  return GSGpu::Renderer::startWith([] { return std::make_unique<NullExecutor>(); });
}

// Changes process-wide state, so only one may live at a time.
struct Rig {
  Rig() : vram(noiseMemory(1)) {
    // The setting and the maker are both in place before memory is attached and before the first
    // draw, so a bridge made at either point finds them.
    zant::settings::set("display.renderer", "gpu");
    gs_settings::testing::reset();
    gs_gpu_bridge::testing::setRendererMaker(&makeNullRenderer);
    gsPublishLocalMemory(vram.data());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
  }
  ~Rig() {
    // Members would otherwise be destroyed after this body. Resetting here ends the backend while
    // its memory is still published and the maker is still installed.
    backend.reset();
    gsPublishLocalMemory(nullptr);
    gs_gpu_bridge::testing::setRendererMaker(nullptr);
    zant::settings::testing::reset();
    gs_settings::testing::reset();
  }
  std::vector<std::uint8_t> vram;
  // Built by this initializer before the constructor's body runs, so it exists before "gpu" is
  // set.
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

// An 8 x 8 sprite, from (100, 100) to (108, 108), with depth writes masked. Colour goes on the
// second vertex because a sprite takes its flat colour from there.
GsPrimitive smallSprite() {
  GsPrimitive p = basePrimitive(6);
  p.context.zbuf.zmsk = 1;
  p.vertices[0].x = 100;
  p.vertices[0].y = 100;
  p.vertices[1].x = 108;
  p.vertices[1].y = 108;
  p.vertices[1].r = p.vertices[1].a = 0x80;
  return p;
}

void BM_RecordSprites(benchmark::State& state) {
  Rig rig;
  const GsPrimitive p = smallSprite();
  // No sync in the loop: the time is what the caller of drawPrimitive sees.
  for (auto _ : state) rig.backend->drawPrimitive(p);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSprites);

void BM_RecordTriangles(benchmark::State& state) {
  Rig rig;
  GsPrimitive p[2] = {basePrimitive(4), basePrimitive(4)};
  for (GsPrimitive& t : p) {
    t.context.zbuf.zmsk = 1;
    t.prim.iip = 1;
    const float v[3][2] = {{100, 100}, {116, 104}, {104, 116}};
    for (int k = 0; k < 3; ++k) {
      t.vertices[k].x = v[k][0];
      t.vertices[k].y = v[k][1];
      t.vertices[k].r = static_cast<std::uint8_t>(40 * k);
      t.vertices[k].a = 0x80;
    }
  }
  p[1].context.fba = 1;  // every other record differs
  std::size_t i = 0;
  // Starts with p[1] (i becomes 1), then p[0] (i becomes 2), so no two neighbouring records are
  // equal.
  for (auto _ : state) rig.backend->drawPrimitive(p[++i & 1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordTriangles);

void BM_TextureCacheHit(benchmark::State& state) {
  Rig rig;
  GsPrimitive p = smallSprite();
  texture(p, GsPsm::CT32, 6, 6, true);
  // Texel coordinates have four fraction bits: 8 * 16 = 128 is texel 8, matching the sprite's
  // 8-pixel side.
  p.vertices[1].u = 8 * 16;
  p.vertices[1].v = 8 * 16;
  rig.backend->drawPrimitive(p);  // decoded and sent once
  for (auto _ : state) rig.backend->drawPrimitive(p);
  state.SetItemsProcessed(state.iterations());
  // Shows whether the loop measured hits: a count that grows with the iterations means texels were
  // decoded again.
  state.counters["decoded"] = static_cast<double>(rig.backend->gpuBridgeIfMade()->counters().decoded);
}
BENCHMARK(BM_TextureCacheHit);

void BM_LargestAlpha(benchmark::State& state) {
  std::vector<std::uint32_t> texels(std::size_t{1} << 18);
  std::mt19937 rng(5);
  // Alpha is the top byte, so clearing bit 31 keeps it within 0 to 127 and no texel reaches 0x80.
  for (std::uint32_t& t : texels) t = static_cast<std::uint32_t>(rng()) & 0x7FFFFFFFu;
  for (auto _ : state) benchmark::DoNotOptimize(gsLargestAlpha(texels.data(), texels.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * std::int64_t(texels.size() * 4));
}
BENCHMARK(BM_LargestAlpha);

void BM_SceneReadBack(benchmark::State& state) {
  Rig rig;
  std::vector<GsPrimitive> scene;
  std::mt19937 rng(10);
  // Whole numbers from 0 to range - 1. With the fixed seed the scene is the same on each run.
  auto at = [&](int range) { return static_cast<float>(rng() % static_cast<std::uint32_t>(range)); };
  for (int i = 0; i < 8000; ++i) {
    GsPrimitive p = basePrimitive(4);
    p.prim.iip = 1;
    // The ranges keep triangles inside 640 x 448: at most 609 + 17 = 626 across and 417 + 17 = 434
    // down.
    const float x = at(610), y = at(418), size = 17;
    const float v[3][2] = {{x, y}, {x + size, y + size * 0.25f}, {x + size * 0.3f, y + size}};
    for (int k = 0; k < 3; ++k) {
      p.vertices[k].x = v[k][0];
      p.vertices[k].y = v[k][1];
      p.vertices[k].z = 1000.0 + k * 100;
      p.vertices[k].r = static_cast<std::uint8_t>(40 * k + 10);
      p.vertices[k].a = 0x80;
      // Stretches the 256-texel texture over the whole screen: x = 320 gives 320 / 640 * 256 * 16
      // = 2048, texel 128. The largest x, 626, gives 4006, well within 16 bits.
      p.vertices[k].u = static_cast<std::uint16_t>(v[k][0] / 640 * 256 * 16);
      p.vertices[k].v = static_cast<std::uint16_t>(v[k][1] / 448 * 256 * 16);
    }
    texture(p, GsPsm::CT32, 8, 8, true);
    p.linearFilter = 1;
    p.prim.abe = 1;
    // Selects A = source, B = destination, C = source alpha, D = destination: (Cs - Cd) * As + Cd,
    // the usual mix, which needs the destination's pixels.
    p.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
    scene.push_back(p);
  }
  std::uint64_t pages = 0;
  for (auto _ : state) {
    for (const GsPrimitive& p : scene) rig.backend->drawPrimitive(p);
    // The counter runs on across frames, so each frame adds a difference. It is sampled after the
    // draws: pages read back while drawing are left out, and only those of the sync count.
    const std::uint64_t before = rig.backend->gpuBridgeIfMade()->counters().backPages;
    rig.backend->sync(4);
    pages += rig.backend->gpuBridgeIfMade()->counters().backPages - before;
  }
  state.counters["pages_per_frame"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(scene.size()));
}
BENCHMARK(BM_SceneReadBack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
