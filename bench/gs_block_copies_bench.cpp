// Copies of textures built from uploaded blocks.
//
// Aims: a lookup that finds its copy (BM_BlockCopyHit, ns; the region's
// content key trusted while no drawing touched its pages), and decoding a
// 256 x 256 region into a new copy by texel class (BM_BlockCopyDecode,
// texels per second; arguments 0 CT32, 1 CT24, 2 CT16, 3 T8, 5 T4).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_texture_copies.h"
#include "tests/support/raster_scenes.h"

namespace {

using namespace raster_scenes;

struct Rig {
  explicit Rig(std::uint8_t psm) : vram(kGsLocalMemorySize, 0) {
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
    // 24-bit transfers leave no block content known (their packing is not
    // their storage): a CT24 texture's words come as CT32.
    const std::uint8_t uploaded = psm == GsPsm::CT24 ? GsPsm::CT32 : psm;
    const std::uint32_t bits = gsTransferBitDepth(uploaded);
    TransferSetup t;
    t.destBase = kTextureBlock;
    t.destWidth = 4;
    t.destFormat = uploaded;
    t.width = t.height = 256;
    std::vector<std::uint8_t> bytes(std::size_t{256} * 256 * bits / 8);
    std::mt19937 rng(7);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    backend->startTransfer(t);
    backend->upload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    backend->sync(4);
    GsPrimitive p = basePrimitive(6);
    texture(p, psm, 8, 8, true);
    p.context.tex0.tbw = 4;
    p.context.tex0.cpsm = GsPsm::CT32;
    p.context.zbuf.zmsk = 1;
    p.vertices[1].x = p.vertices[1].y = 256;
    p.vertices[1].u = p.vertices[1].v = 256 * 16;
    primitive = p;
    makeJob(*backend, primitive, job);
  }
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
  GsPrimitive primitive;
  RasterJob job;
};

void BM_BlockCopyHit(benchmark::State& state) {
  Rig rig(GsPsm::CT32);
  std::atomic<std::uint64_t> misses{0};
  RasterJob job = rig.job;
  if (!findBlockCopy(*rig.backend, job, 1, 2, misses)) state.SkipWithError("no copy");
  for (auto _ : state) {
    job = rig.job;
    benchmark::DoNotOptimize(findBlockCopy(*rig.backend, job, 1, 2, misses));
  }
  state.counters["misses"] = static_cast<double>(misses.load());
}
BENCHMARK(BM_BlockCopyHit);

void BM_BlockCopyDecode(benchmark::State& state) {
  const std::uint8_t psms[] = {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::T8, 0, GsPsm::T4};
  Rig rig(psms[state.range(0)]);
  for (auto _ : state) {
    state.PauseTiming();
    rig.backend->decodedCopyCache().clear();
    state.ResumeTiming();
    bool built = false;
    benchmark::DoNotOptimize(makeBlockCopy(*rig.backend, rig.job, 0, 0, 255, 255, built, 0));
    if (!built) state.SkipWithError("not decoded");
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_BlockCopyDecode)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->ArgName("class");

}  // namespace

BENCHMARK_MAIN();
