// The band rasteriser and the raster pool at 640 x 448.
//
// Aims: fill rate on one thread by class (BM_FillRate, pixels per second):
// flat 400 Mpx/s, Gouraud with a depth test 250 Mpx/s, bilinear blended from a
// decoded copy 100 Mpx/s; T8 CLUT sprites and a 16-bit frame alongside.
// BM_SetupAndDraw: set-up plus drawing of one 8 to 32 pixel triangle. Frame
// times (BM_Frame, median and p99 counters in ms) at 1, 2, 4 and 8 raster
// threads for (a) 20k Gouraud triangles of about 50 px, (b) 8k bilinear
// blended textured triangles of about 150 px, (c) 4 full-screen feedback-blend
// sprites, (d) 2k HUD sprites: (a) and (b) each under 8 ms with 8 threads.
// Scaling T(1)/T(n) of at least 0.7 n up to 8 on (a) and (b): BM_FrameWorkers,
// the same frames at n workers, the setting's own count (n - 1 raster threads
// and the GS thread, which draws whenever it waits). Counted in raster threads
// alone, T(1) has two workers already, and no pool could reach 0.7 n from 4
// threads on: the ratio is at most (n + 1) / 2. BM_FrameHandOversOnly: scene
// (a) handed over without drawing, the GS thread's own share of the frame.
// BM_TinyHandOver: the cost of handing over a batch of one small job.
// BM_ScaledFrame: the same scenes through drawPrimitive at resolution scales
// 1 to 4 (the scaled shadow from 2 on); aim at most N x N + 1 times the time
// at 1; cpu_ms is the process's processor time per frame (waiting raster
// threads spin, so cpu_ms / median_ms is the cores the frame had).
// BM_ScaledFrameOneThread: the same on the GS thread alone, the work's own
// growth. BM_ShadowRefreshPage: one stale page enlarged into the shadow at 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "tests/support/raster_scenes.h"

namespace {

using namespace raster_scenes;

struct Rig {
  explicit Rig(const char* threads = "1") : vram(noiseMemory(1)) {
    zant::settings::set("performance.raster_threads", threads);
    gsPublishLocalMemory(vram.data());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
    decoded.resize(256 * 256);
    std::mt19937 rng(3);
    for (std::uint32_t& t : decoded) t = static_cast<std::uint32_t>(rng());
    palette.resize(256);
    for (std::uint32_t& t : palette) t = static_cast<std::uint32_t>(rng());
  }
  ~Rig() {
    backend.reset();
    gsPublishLocalMemory(nullptr);
    zant::settings::testing::reset();
  }
  RasterJob job(const GsPrimitive& p) {
    RasterJob j;
    makeJob(*backend, p, j);
    if (j.tme && j.texelClass >= 3) j.decodedPalette = palette.data();
    // The primitive is the caller's temporary: the job keeps no pointer to it.
    j.context = nullptr;
    return j;
  }
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
  std::vector<std::uint32_t> decoded, palette;
};

GsPrimitive fullScreenSprite(std::uint8_t framePsm = GsPsm::CT32) {
  GsPrimitive p = basePrimitive(6, framePsm);
  p.vertices[1].x = 640;
  p.vertices[1].y = 448;
  p.vertices[1].r = 0x80;
  p.vertices[1].g = 0x40;
  p.vertices[1].b = 0x20;
  p.vertices[1].a = 0x80;
  return p;
}

GsPrimitive triangle(float x, float y, float size, bool gouraud) {
  GsPrimitive p = basePrimitive(4);
  p.prim.iip = gouraud ? 1 : 0;
  const float v[3][2] = {{x, y}, {x + size, y + size * 0.25f}, {x + size * 0.3f, y + size}};
  for (int k = 0; k < 3; ++k) {
    p.vertices[k].x = v[k][0];
    p.vertices[k].y = v[k][1];
    p.vertices[k].z = 1000.0 + k * 100;
    p.vertices[k].r = static_cast<std::uint8_t>(40 * k + 10);
    p.vertices[k].g = static_cast<std::uint8_t>(200 - 50 * k);
    p.vertices[k].b = 90;
    p.vertices[k].a = 0x80;
    p.vertices[k].u = static_cast<std::uint16_t>(v[k][0] / 640 * 256 * 16);
    p.vertices[k].v = static_cast<std::uint16_t>(v[k][1] / 448 * 256 * 16);
  }
  return p;
}

void bilinearBlended(GsPrimitive& p) {
  texture(p, GsPsm::CT32, 8, 8, true);
  p.linearFilter = 1;
  p.prim.abe = 1;
  p.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
}

// One full-screen draw of a class on this thread: 0 flat, 1 Gouraud with Z
// test (two triangles), 2 bilinear blended from a decoded copy, 3 T8 CLUT
// sprite, 4 flat on a 16-bit frame.
void BM_FillRate(benchmark::State& state) {
  Rig rig;
  std::vector<RasterJob> jobs;
  switch (state.range(0)) {
    case 0: jobs.push_back(rig.job(fullScreenSprite())); break;
    case 1:
      for (int half = 0; half < 2; ++half) {
        GsPrimitive p = basePrimitive(4);
        p.prim.iip = 1;
        p.context.test = 2u << 17;
        const float v[2][3][2] = {{{0, 0}, {640, 0}, {0, 448}}, {{640, 0}, {640, 448}, {0, 448}}};
        for (int k = 0; k < 3; ++k) {
          p.vertices[k].x = v[half][k][0];
          p.vertices[k].y = v[half][k][1];
          p.vertices[k].z = 1e9 + k * 1e6;
          p.vertices[k].r = static_cast<std::uint8_t>(80 * k);
          p.vertices[k].g = 90;
          p.vertices[k].b = static_cast<std::uint8_t>(255 - 80 * k);
          p.vertices[k].a = 0x80;
        }
        jobs.push_back(rig.job(p));
      }
      break;
    case 2: {
      GsPrimitive p = fullScreenSprite();
      bilinearBlended(p);
      p.vertices[1].u = 255 * 16;
      p.vertices[1].v = 255 * 16;
      RasterJob j = rig.job(p);
      j.decodedCopy = rig.decoded.data();
      j.decodedStride = 256;
      jobs.push_back(j);
      break;
    }
    case 3: {
      GsPrimitive p = fullScreenSprite();
      texture(p, GsPsm::T8, 8, 8, true);
      p.vertices[1].u = 640 * 16;
      p.vertices[1].v = 448 * 16;
      jobs.push_back(rig.job(p));
      break;
    }
    default: jobs.push_back(rig.job(fullScreenSprite(GsPsm::CT16))); break;
  }
  for (auto _ : state)
    for (const RasterJob& j : jobs) j.drawRows(j.y0, j.y1, nullptr);
  state.SetItemsProcessed(state.iterations() * 640 * 448);
}
BENCHMARK(BM_FillRate)->DenseRange(0, 4)->ArgName("flat_gouraudZ_bilinear_t8_ct16");

void BM_SetupAndDraw(benchmark::State& state) {
  Rig rig;
  const float size = static_cast<float>(state.range(0));
  std::mt19937 rng(5);
  std::vector<GsPrimitive> prims;
  for (int i = 0; i < 256; ++i)
    prims.push_back(triangle(static_cast<float>(rng() % 560), static_cast<float>(rng() % 380), size, true));
  std::size_t i = 0;
  for (auto _ : state) {
    RasterJob j;
    RasterJob::setupTriangle(*rig.backend, prims[i++ & 255], j);
    if (!j.empty()) j.drawRows(j.y0, j.y1, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetupAndDraw)->Arg(8)->Arg(16)->Arg(32)->ArgName("size");

// Scene primitives: (a) 20k Gouraud triangles of about 50 px, (b) 8k
// bilinear blended textured triangles of about 150 px, (c) 4 full-screen
// feedback-blend sprites, (d) 2k HUD sprites.
std::vector<GsPrimitive> scenePrimitives(int scene) {
  std::vector<GsPrimitive> primitives;
  std::mt19937 rng(static_cast<std::uint32_t>(scene) + 9);
  auto at = [&](int range) { return static_cast<float>(rng() % static_cast<std::uint32_t>(range)); };
  switch (scene) {
    case 0:
      for (int i = 0; i < 20000; ++i) {
        GsPrimitive p = triangle(at(620), at(428), 10, true);
        p.context.test = 2u << 17;
        primitives.push_back(p);
      }
      break;
    case 1:
      for (int i = 0; i < 8000; ++i) {
        GsPrimitive p = triangle(at(610), at(418), 17, true);
        bilinearBlended(p);
        primitives.push_back(p);
      }
      break;
    case 2:
      for (int i = 0; i < 4; ++i) {
        GsPrimitive p = fullScreenSprite();
        bilinearBlended(p);
        p.vertices[1].u = 640 * 16 / 3;
        p.vertices[1].v = 448 * 16 / 3;
        primitives.push_back(p);
      }
      break;
    default:
      for (int i = 0; i < 2000; ++i) {
        GsPrimitive p = basePrimitive(6);
        texture(p, GsPsm::T8, 6, 6, true);
        p.prim.abe = 1;
        p.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
        p.vertices[0].x = at(600);
        p.vertices[0].y = at(420);
        p.vertices[1].x = p.vertices[0].x + 24;
        p.vertices[1].y = p.vertices[0].y + 16;
        p.vertices[1].u = 24 * 16;
        p.vertices[1].v = 16 * 16;
        p.vertices[1].r = p.vertices[1].g = p.vertices[1].b = p.vertices[1].a = 0x80;
        primitives.push_back(p);
      }
      break;
  }
  return primitives;
}

// The scenes' jobs, made past the dispatch: (b) and (c) read a decoded copy.
std::vector<RasterJob> sceneJobs(Rig& rig, int scene) {
  std::vector<RasterJob> jobs;
  for (const GsPrimitive& p : scenePrimitives(scene)) {
    RasterJob j = rig.job(p);
    if (scene == 1 || scene == 2) {
      j.decodedCopy = rig.decoded.data();
      j.decodedStride = 256;
    }
    jobs.push_back(j);
  }
  return jobs;
}

// Frame times of a scene at the setting's worker count.
void frameTimes(benchmark::State& state, int scene, const std::string& workers) {
  Rig rig(workers.c_str());
  const std::vector<RasterJob> jobs = sceneJobs(rig, scene);
  GsRasterPool& pool = rig.backend->rasterPoolMade();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const RasterJob& j : jobs) pool.addJob(j);
    pool.flush("sync");
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  state.counters["threads"] = static_cast<double>(pool.threadCount());
}

// Arg: the scene, and the raster threads beside the GS thread.
void BM_Frame(benchmark::State& state) {
  frameTimes(state, static_cast<int>(state.range(0)), std::to_string(state.range(1) + 1));
}
BENCHMARK(BM_Frame)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 4, 8}})
    ->ArgNames({"scene", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arg: the scene, and the workers with the GS thread among them.
void BM_FrameWorkers(benchmark::State& state) {
  frameTimes(state, static_cast<int>(state.range(0)), std::to_string(state.range(1)));
}
BENCHMARK(BM_FrameWorkers)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->ArgNames({"scene", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Scene (a) with its batches completed undrawn: what handing 20k jobs to the
// pool costs the GS thread (adding, hand-overs, waking raster threads), the
// part of a frame no raster thread can share.
void BM_FrameHandOversOnly(benchmark::State& state) {
  const std::string threads = std::to_string(state.range(0) + 1);
  Rig rig(threads.c_str());
  const std::vector<RasterJob> jobs = sceneJobs(rig, 0);
  GsRasterPool& pool = rig.backend->rasterPoolMade();
  pool.skipDrawingForBenchmarks(true);
  for (auto _ : state) {
    for (const RasterJob& j : jobs) pool.addJob(j);
    pool.flush("sync");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(jobs.size()));
}
BENCHMARK(BM_FrameHandOversOnly)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// A scene's frame through drawPrimitive at resolution scale N (arg), the
// shadow drawn beside local memory from N = 2 on, at the setting's worker
// count. Aim: at most N x N + 1 times the frame time at N = 1.
void scaledFrameTimes(benchmark::State& state, const char* workers) {
  const std::string scale = std::to_string(state.range(1));
  zant::settings::set("display.resolution", scale.c_str());
  gs_settings::testing::reset();
  {
    Rig rig(workers);
    const std::vector<GsPrimitive> primitives = scenePrimitives(static_cast<int>(state.range(0)));
    // One frame first: the shadow is made and its pages enlarged once.
    for (const GsPrimitive& p : primitives) rig.backend->drawPrimitive(p);
    rig.backend->sync(4);
    std::vector<double> times, cpu;
    auto processMs = [] {
      timespec t{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = processMs();
      for (const GsPrimitive& p : primitives) rig.backend->drawPrimitive(p);
      rig.backend->sync(4);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      cpu.push_back(processMs() - cpuStart);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["cpu_ms"] = cpu[cpu.size() / 2];
  }
  gs_settings::testing::reset();
}

// 4 raster threads beside the GS thread.
void BM_ScaledFrame(benchmark::State& state) { scaledFrameTimes(state, "5"); }
BENCHMARK(BM_ScaledFrame)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 3, 4}})
    ->ArgNames({"scene", "scale"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The GS thread alone: the work itself, which no load on the machine's
// other cores changes.
void BM_ScaledFrameOneThread(benchmark::State& state) { scaledFrameTimes(state, "1"); }
BENCHMARK(BM_ScaledFrameOneThread)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 3, 4}})
    ->ArgNames({"scene", "scale"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Enlarging one stale 8 KiB page into the shadow at N = 2 (32-bit frame).
void BM_ShadowRefreshPage(benchmark::State& state) {
  zant::settings::set("display.resolution", "2");
  gs_settings::testing::reset();
  {
    Rig rig("1");
    rig.backend->drawPrimitive(fullScreenSprite());  // makes the shadow
    rig.backend->sync(4);
    const GsSwizzle frame = GsSwizzle::make(GsPsm::CT32, 0, 10);
    for (auto _ : state) {
      rig.backend->changeTracking().markPagesWritten(frame, 0, 0, 63, 31, true);
      rig.backend->copyPagesToShadow(frame, GsPsm::CT32, {2, 2}, 0, 0, 63, 31);
    }
    state.SetItemsProcessed(state.iterations());
  }
  gs_settings::testing::reset();
}
BENCHMARK(BM_ShadowRefreshPage);

void BM_TinyHandOver(benchmark::State& state) {
  const std::string threads = std::to_string(state.range(0) + 1);
  Rig rig(threads.c_str());
  GsPrimitive p = basePrimitive(6);
  p.vertices[1].x = p.vertices[1].y = 4;
  const RasterJob job = rig.job(p);
  GsRasterPool& pool = rig.backend->rasterPoolMade();
  for (auto _ : state) {
    pool.addJob(job);
    pool.handOver("sync", 0);
  }
  pool.flush("sync");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TinyHandOver)->Arg(0)->Arg(2)->Arg(8)->ArgName("threads")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
