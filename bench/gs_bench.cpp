// GS local-memory addressing, GIF parsing, the content hash, image
// transfers, raster job setup, the one-pixel pixel stage and the reference
// rasteriser.
//
// Raster targets: triangle setup at most 100 ns (BM_SetupTriangle, 8 to 32
// pixel triangles drawn with one drawing state, as a draw run is; sprites and
// lines alongside; BM_SetupTriangleNewState with the state changing each
// time); BM_ShadePixel gives the per-pixel baseline of the one-pixel stage
// for common classes, which the eight-lane road must beat;
// BM_ReferencePixels the reference rasteriser's pixels per second.
//
// Targets: a 640 x 448 CT32 frame written through the swizzle in under
// 0.5 ms (BM_WriteFrame/CT32: the time per iteration); transfer pixels written
// at 2 GB/s or more for CT32 and 300 MB/s or more for T4
// (BM_WriteTransferPixels: bytes of transfer data per second); an upload found
// already in local memory costing about a hash of its bytes
// (BM_UploadAlreadyInVram against BM_HashBytes). Pixel, qword and byte rates
// are reported as items or bytes per second.
//
// Draw dispatch: at most 250 ns a primitive without the drawing
// (BM_Dispatch: 8 x 8 sprites and 16-pixel triangles, untextured, through a
// texture-source ring hit and through a copy of a whole upload found in the
// decoded-copy map); BM_PaletteBuild the cost of decoding one new palette;
// BM_ViewAdjustApply the view adjustment's cost per primitive.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gs/gs_change_tracking.h"
#include "gs/gs_cpu_backend.h"
#include "gs/gs_dispatch.h"
#include "gs/gs_front_end.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_texture_copies.h"
#include "gs/gs_view_adjust.h"
#include "runtime/settings.h"
#include "gs/gs_swizzle.h"

namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 448;

struct NamedFormat {
  const char* name;
  std::uint8_t psm;
};
constexpr NamedFormat kFormats[] = {
    {"CT32", GsPsm::CT32}, {"CT24", GsPsm::CT24}, {"CT16", GsPsm::CT16}, {"CT16S", GsPsm::CT16S},
    {"T8", GsPsm::T8},     {"T4", GsPsm::T4},     {"T8H", GsPsm::T8H},   {"T4HL", GsPsm::T4HL},
    {"T4HH", GsPsm::T4HH}, {"Z32", GsPsm::Z32},   {"Z24", GsPsm::Z24},   {"Z16", GsPsm::Z16},
    {"Z16S", GsPsm::Z16S},
};

std::vector<std::uint32_t> framePixels() {
  std::vector<std::uint32_t> v(kWidth * kHeight);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint32_t>(i * 2654435761u);
  return v;
}

// A whole frame, row by row (the bulk form used by transfers and fills).
void BM_WriteFrame(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  const std::vector<std::uint32_t> pixels = framePixels();
  const GsRowWriter write = gsRowWriter(psm);
  for (auto _ : state) {
    for (std::uint32_t y = 0; y < kHeight; ++y) write(vram.data(), 0, 10, 0, y, kWidth, &pixels[y * kWidth]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}

void BM_ReadFrame(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0x5A);
  std::vector<std::uint32_t> pixels(kWidth * kHeight);
  const GsRowReader read = gsRowReader(psm);
  for (auto _ : state) {
    for (std::uint32_t y = 0; y < kHeight; ++y) read(vram.data(), 0, 10, 0, y, kWidth, &pixels[y * kWidth]);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}

// One call of the per-format pixel function per pixel (the back end's
// pixelReaders / pixelWriters road).
void BM_WritePixels(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  const GsPixelWriter write = gsPixelWriter(psm);
  for (auto _ : state) {
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) write(vram.data(), 0, 10, x, y, x ^ y);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}

void BM_ReadPixels(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0x5A);
  const GsPixelReader read = gsPixelReader(psm);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) sum += read(vram.data(), 0, 10, x, y);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}

// Scattered texel reads through the one-page cache.
void BM_ReadPixelsCached(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0x5A);
  auto cache = std::make_unique<GsPageCache>();
  const GsCachedPixelReader read = gsCachedPixelReader(GsPsm::T8);
  std::uint32_t seed = 1;
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (int i = 0; i < 4096; ++i) {
      seed = seed * 1664525u + 1013904223u;
      sum += read(vram.data(), 0, 2, (seed >> 8) & 127, (seed >> 20) & 63, cache.get());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ReadPixelsCached);

// Transfer pixels of a size x size rectangle written in one call.
void BM_WriteTransferPixels(benchmark::State& state, std::uint8_t psm, std::uint32_t size) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  const std::uint32_t depth = gsTransferBitDepth(psm);
  const std::uint32_t pixels = size * size;
  std::vector<std::uint8_t> data(std::uint64_t{depth} * pixels / 8);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  const GsSwizzle dest = GsSwizzle::make(psm, 0, size / 64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(GSCpuBackend::writeTransferPixels(vram.data(), dest, psm, depth, 0, 0, size, 0, pixels,
                                                               data.data(), data.size(), 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

TransferSetup benchTransfer(std::uint32_t direction, std::uint8_t psm, std::uint16_t size) {
  TransferSetup s;
  s.sourceFormat = s.destFormat = psm;
  s.sourceWidth = s.destWidth = static_cast<std::uint8_t>(size / 64);
  s.destBase = direction == 2 ? 0x2000 : 0;
  s.width = s.height = size;
  s.direction = direction;
  return s;
}

// A whole CT32 upload of range(0) KiB sent again to the same place: it is
// found already in local memory and writes nothing.
void BM_UploadAlreadyInVram(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  const std::uint32_t bytes = static_cast<std::uint32_t>(state.range(0)) * 1024;
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  TransferSetup s = benchTransfer(0, GsPsm::CT32, 64);
  s.destWidth = 1;
  s.height = static_cast<std::uint16_t>(bytes / 256);
  backend->startTransfer(s);
  backend->upload(data.data(), bytes);
  for (auto _ : state) {
    backend->startTransfer(s);
    backend->upload(data.data(), bytes);
  }
  if (backend->activity().poolWaits != 2) state.SkipWithError("the repeated uploads wrote local memory");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_UploadAlreadyInVram)->Arg(1)->Arg(16)->Arg(256)->Arg(1024);

// Local to host: a size x size rectangle packed and read back.
void BM_LocalToHost(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0x5A);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  const TransferSetup s = benchTransfer(1, psm, 256);
  std::vector<std::uint8_t> out(256 * 256 * 4);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    backend->startTransfer(s);
    bytes += backend->readBack(out.data(), static_cast<std::uint32_t>(out.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Local to local: a 256 x 256 rectangle moved to another buffer.
void BM_LocalToLocal(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0x5A);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  const TransferSetup s = benchTransfer(2, psm, 256);
  for (auto _ : state) backend->startTransfer(s);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * 256);
}

// Frame output of a 640 x 448 CT32 display: one circuit, two circuits
// merged, and an interlaced field picture (aim: 2 ms or less each).
void BM_OutputFrame(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  for (std::size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  DisplayParams p;
  const std::uint64_t display = std::uint64_t{639} << 32 | std::uint64_t{447} << 44;
  p.pmode = state.range(0) == 1 ? 3 : 1;
  p.smode2 = state.range(0) == 2 ? 3 : 0;
  p.dispfb1 = 40 | std::uint64_t{10} << 9;
  p.display1 = display;
  p.dispfb2 = 200 | std::uint64_t{10} << 9;
  p.display2 = display;
  for (auto _ : state) benchmark::DoNotOptimize(backend->outputFrame(p));
}
BENCHMARK(BM_OutputFrame)->Arg(0)->Arg(1)->Arg(2)->ArgName("one_two_field")->Unit(benchmark::kMicrosecond);

// The page copy of all 4 MiB (aim: 0.4 ms or less).
void BM_CopyDisplayPages(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0x5A);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  const std::vector<GsDisplaySource> all = {{0, 16, GsPsm::CT32, 1024, true}};
  std::vector<std::uint8_t> copy;
  for (auto _ : state) {
    backend->copyDisplayPages(all, copy);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kGsLocalMemorySize);
}
BENCHMARK(BM_CopyDisplayPages)->Unit(benchmark::kMicrosecond);

void registerTransfers() {
  constexpr NamedFormat kTransferFormats[] = {
      {"CT32", GsPsm::CT32}, {"CT24", GsPsm::CT24}, {"CT16", GsPsm::CT16}, {"T8", GsPsm::T8}, {"T4", GsPsm::T4}};
  for (const NamedFormat& f : kTransferFormats) {
    for (const std::uint32_t size : {256u, 1024u}) {
      benchmark::RegisterBenchmark(
          (std::string("BM_WriteTransferPixels/") + f.name + "/" + std::to_string(size)).c_str(),
          BM_WriteTransferPixels, f.psm, size)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark((std::string("BM_LocalToHost/") + f.name).c_str(), BM_LocalToHost, f.psm)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("BM_LocalToLocal/") + f.name).c_str(), BM_LocalToLocal, f.psm)
        ->Unit(benchmark::kMicrosecond);
  }
}

void registerFormats() {
  for (const NamedFormat& f : kFormats) {
    benchmark::RegisterBenchmark((std::string("BM_WriteFrame/") + f.name).c_str(), BM_WriteFrame, f.psm)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("BM_ReadFrame/") + f.name).c_str(), BM_ReadFrame, f.psm)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("BM_WritePixels/") + f.name).c_str(), BM_WritePixels, f.psm)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("BM_ReadPixels/") + f.name).c_str(), BM_ReadPixels, f.psm)
        ->Unit(benchmark::kMicrosecond);
  }
}

// A PACKED stream of Gouraud triangle strips: RGBAQ, ST and XYZ2 per vertex,
// handed to the software back end. The default context's scissor is one pixel
// and its depth test NEVER, so the drawing costs little beside the parsing.
void BM_GifPacked(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  auto fe = std::make_unique<GsFrontEnd>();
  std::uint64_t privileged[GsPriv::WORDS] = {};
  fe->backend = backend.get();
  fe->gsPrivileged = privileged;
  fe->setHistoryFrozen(true);

  constexpr std::uint32_t kVertices = 1024;
  std::vector<std::uint8_t> packet;
  auto put = [&](std::uint64_t low, std::uint64_t high) {
    const std::size_t at = packet.size();
    packet.resize(at + 16);
    std::memcpy(&packet[at], &low, 8);
    std::memcpy(&packet[at + 8], &high, 8);
  };
  // Tag: NLOOP vertices, PRE with a triangle strip, PACKED, NREG 3 (RGBAQ, ST, XYZ2).
  put(kVertices | (std::uint64_t{1} << 46) | (std::uint64_t{4 | (1 << 3)} << 47) | (std::uint64_t{3} << 60),
      0x1 | (0x2 << 4) | (0x5 << 8));
  for (std::uint32_t i = 0; i < kVertices; ++i) {
    put(0x00000080'00000080ull + i, 0x00000080'00000080ull);
    put(0x3F000000'3F000000ull, 0x3F800000);
    put((std::uint64_t{(i & 1) * 256 + 2048} << 32) | (2048 + i * 8), 0x1000);
  }
  const std::uint32_t qwords = static_cast<std::uint32_t>(packet.size() / 16);
  for (auto _ : state) fe->processGifPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * qwords);
}
BENCHMARK(BM_GifPacked);

void BM_HashBytes(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(hashBytes(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashBytes)->Arg(256)->Arg(64 * 1024)->Arg(1 << 20);

// A primitive on a 640 x 448 CT32 frame with a Z32 buffer, depth GEQUAL.
GsPrimitive benchPrimitive(std::uint8_t type) {
  GsPrimitive p;
  p.prim.type = type;
  p.vertexCount = type == 3 ? 3 : 2;
  p.context.frame = {0, 10, GsPsm::CT32, 0};
  p.context.zbuf = {256, GsPsm::Z32, 0};
  p.context.scissor = {0, 639, 0, 447};
  p.context.test = 2u << 17;
  for (GsVertex& v : p.vertices) v.q = 1.0f;
  return p;
}

void textureBench(GsPrimitive& p) {
  p.prim.tme = 1;
  p.prim.fst = 1;
  p.context.tex0.psm = GsPsm::CT32;
  p.context.tex0.tbp0 = 0x2000;
  p.context.tex0.tbw = 4;
  p.context.tex0.tw = 8;
  p.context.tex0.th = 8;
  p.texWidth = 256;
  p.texHeight = 256;
}

// A textured Gouraud right triangle of about `pixels` pixels whose corner
// is at (kBenchTriangleX, 50.5).
constexpr float kBenchTriangleX = 100.25f;

GsPrimitive benchTriangle(float pixels) {
  GsPrimitive p = benchPrimitive(3);
  p.prim.iip = 1;
  textureBench(p);
  const float leg = std::sqrt(2.0f * pixels);
  const float xs[3] = {kBenchTriangleX, kBenchTriangleX + leg, kBenchTriangleX}, ys[3] = {50.5f, 50.5f, 50.5f + leg};
  for (int i = 0; i < 3; ++i) {
    p.vertices[i].x = xs[i];
    p.vertices[i].y = ys[i];
    p.vertices[i].u = static_cast<std::uint16_t>(16 * (10 + i * 8));
    p.vertices[i].v = static_cast<std::uint16_t>(16 * (20 + i * 4));
    p.vertices[i].r = static_cast<std::uint8_t>(40 * i);
  }
  return p;
}


// Setup of Gouraud textured triangles covering about state.range(0) pixels
// (a right triangle of legs sqrt(2n)), offset by a fraction each time.
void BM_SetupTriangle(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p = benchTriangle(static_cast<float>(state.range(0)));
  std::uint32_t n = 0;
  for (auto _ : state) {
    p.vertices[0].x = kBenchTriangleX + static_cast<float>(n++ & 7) * 0.0625f;
    RasterJob job;
    benchmark::DoNotOptimize(RasterJob::setupTriangle(*backend, p, job));
    benchmark::DoNotOptimize(job.edgeC2);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SetupTriangle)->Arg(8)->Arg(16)->Arg(32);

// The same 16-pixel triangles with the drawing state changing every time (two
// frame masks in turn), so setup decodes the state instead of copying the
// kept one.
void BM_SetupTriangleNewState(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p = benchTriangle(16.0f);
  std::uint32_t n = 0;
  for (auto _ : state) {
    p.context.frame.fbmsk = (n & 1) ? 0xFF000000u : 0u;
    p.vertices[0].x = kBenchTriangleX + static_cast<float>(n++ & 7) * 0.0625f;
    RasterJob job;
    benchmark::DoNotOptimize(RasterJob::setupTriangle(*backend, p, job));
    benchmark::DoNotOptimize(job.edgeC2);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SetupTriangleNewState);

// Setup of 4 x 4 FST sprites, textured or not.
void BM_SetupSprite(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p = benchPrimitive(6);
  if (state.range(0)) textureBench(p);
  p.vertices[0].x = 64.0f;
  p.vertices[0].y = 32.0f;
  p.vertices[1].x = 68.0f;
  p.vertices[1].y = 36.0f;
  p.vertices[1].u = 64;
  p.vertices[1].v = 64;
  std::uint32_t n = 0;
  for (auto _ : state) {
    p.vertices[0].x = 64.0f + static_cast<float>(n++ & 7) * 0.0625f;
    RasterJob job;
    benchmark::DoNotOptimize(RasterJob::setupSprite(*backend, p, job, false));
    benchmark::DoNotOptimize(job.uRight);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SetupSprite)->Arg(0)->Arg(1)->ArgName("textured");

void BM_SetupLine(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p = benchPrimitive(1);
  p.vertices[1].x = 20.0f;
  p.vertices[1].y = 8.0f;
  std::uint32_t n = 0;
  for (auto _ : state) {
    p.vertices[0].x = static_cast<float>(n++ & 7);
    RasterJob job;
    benchmark::DoNotOptimize(RasterJob::setupLine(*backend, p, job));
    benchmark::DoNotOptimize(job.x1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SetupLine);

// The one-pixel stage along rows of 64 pixels for common classes:
// 0 opaque CT32/Z32 depth tested; 1 alpha-blended CT32; 2 CT16 frame with Z16
// and an alpha test; 3 blended with FBMSK and fog.
void BM_ShadePixel(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p = benchPrimitive(6);
  switch (state.range(0)) {
    case 1:
      p.prim.abe = 1;
      p.context.alpha = 0 | (1 << 2) | (0 << 4) | (1 << 6);
      break;
    case 2:
      p.context.frame.psm = GsPsm::CT16;
      p.context.zbuf.psm = GsPsm::Z16;
      p.context.test |= 1 | (5u << 1) | (0x40u << 4);
      break;
    case 3:
      p.prim.abe = 1;
      p.prim.fge = 1;
      p.context.alpha = 0 | (1 << 2) | (0 << 4) | (1 << 6);
      p.context.frame.fbmsk = 0xFF000000u;
      break;
    default: break;
  }
  RasterJob job;
  RasterJob::setup(job, *backend, p);
  constexpr std::int32_t kRow = 64;
  std::uint32_t n = 0;
  for (auto _ : state) {
    const std::int32_t y = static_cast<std::int32_t>(n++ & 255);
    const GsRowAddress frameRow = GsRowAddress::of(job.frame, y), depthRow = GsRowAddress::of(job.depth, y);
    for (std::int32_t x = 0; x < kRow; ++x)
      job.shadePixel(x, frameRow, depthRow, 0x1000u + static_cast<std::uint32_t>(x), 0x80, 0x40,
                     static_cast<std::uint32_t>(x), 0x60, 0x80);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRow);
}
BENCHMARK(BM_ShadePixel)->DenseRange(0, 3)->ArgName("class");

// The reference rasteriser's pixels per second: a 64 x 64 sprite, untextured
// or textured (nearest, bilinear), and a Gouraud triangle of the same box.
void BM_ReferencePixels(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  const bool triangle = state.range(0) == 3;
  GsPrimitive p = benchPrimitive(triangle ? 3 : 6);
  p.context.test = 1u << 17;
  if (state.range(0) == 1 || state.range(0) == 2) textureBench(p);
  p.linearFilter = state.range(0) == 2 ? 1 : 0;
  p.prim.iip = 1;
  p.vertices[1].x = 64.0f;
  p.vertices[1].y = triangle ? 0.0f : 64.0f;
  p.vertices[2].y = 64.0f;
  p.vertices[1].u = 64 * 16;
  p.vertices[1].v = 64 * 16;
  p.vertices[1].r = 200;
  for (auto _ : state) backend->drawPrimitive(p);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (triangle ? 64 * 65 / 2 : 64 * 64));
}
BENCHMARK(BM_ReferencePixels)->DenseRange(0, 3)->ArgName("plain_nearest_linear_triangle");

// CLUT loads of a 256-entry CT32 palette in CSM1: the same palette again
// (the skip test), or two palettes in turn read from local memory.
void BM_ClutLoad(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  for (std::size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<std::uint8_t>(i * 131);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsTex0State t;
  t.psm = GsPsm::T8;
  t.cpsm = GsPsm::CT32;
  t.cbp = 0x3000;
  t.cld = 1;
  const bool skip = state.range(0) == 0;
  backend->loadClut(t, {});
  std::uint32_t n = 0;
  for (auto _ : state) {
    if (!skip) t.cbp = 0x3000 + 4 * (n++ & 1);
    backend->loadClut(t, {});
  }
  benchmark::DoNotOptimize(backend->clutEntries()[17]);
}
BENCHMARK(BM_ClutLoad)->Arg(0)->Arg(1)->ArgName("skip_full");

// Texture samples with the texture function (MODULATE), by texture class,
// nearest or bilinear, one pixel at a time or eight lanes at once: rows of
// 64 samples stepping 0.71 texels across a 256 x 256 texture. Indexed
// classes read a decoded palette, "copy" a decoded copy of a CT32 texture.
struct SampleClass {
  const char* name;
  std::uint8_t psm;
  bool copy;
};
constexpr SampleClass kSampleClasses[] = {
    {"CT32", GsPsm::CT32, false}, {"CT24", GsPsm::CT24, false}, {"CT16", GsPsm::CT16, false},
    {"T8", GsPsm::T8, false},     {"T4", GsPsm::T4, false},     {"T8H", GsPsm::T8H, false},
    {"copy", GsPsm::CT32, true},
};

void BM_Sample(benchmark::State& state, SampleClass c, bool linear, bool lanes8) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  for (std::size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p = benchPrimitive(6);
  textureBench(p);
  p.context.tex0.psm = c.psm;
  p.context.tex0.cpsm = GsPsm::CT32;
  p.linearFilter = linear ? 1 : 0;
  RasterJob job;
  RasterJob::setup(job, *backend, p);
  std::vector<std::uint32_t> palette(256), copy(256 * 256);
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint32_t>(i * 0x01030507u);
  for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = static_cast<std::uint32_t>(i * 2654435761u);
  if (job.texelClass >= 3) job.decodedPalette = palette.data();
  if (c.copy) {
    job.decodedCopy = copy.data();
    job.decodedStride = 256;
  }
  // 128 rows of 64 samples, laid out before the timing (the band rasteriser
  // builds its groups with vector stores; lanes written one by one here
  // would stall the stage's vector loads).
  constexpr int kRow = 64, kRows = 128;
  std::vector<GsSpan8> groups(kRows * kRow / 8);
  for (int row = 0; row < kRows; ++row) {
    for (int x = 0; x < kRow; x += 8) {
      GsSpan8& group = groups[static_cast<std::size_t>(row * kRow + x) / 8];
      for (int i = 0; i < 8; ++i) {
        group.u[i] = static_cast<float>(x + i) * 0.71f + 5.2f;
        group.v[i] = static_cast<float>(row) * 1.37f + 3.3f;
        group.r[i] = group.g[i] = group.b[i] = 0x80;
        group.a[i] = 0x60;
      }
    }
  }
  std::uint32_t n = 0, sink = 0;
  for (auto _ : state) {
    GsSpan8* row = groups.data() + (n++ % kRows) * (kRow / 8);
    for (int g = 0; g < kRow / 8; ++g) {
      GsSpan8& group = row[g];
      if (lanes8) {
        job.textureSpan8(group, 8);
        sink += group.r[3] + group.a[7];
      } else {
        for (int i = 0; i < 8; ++i) sink += job.texturePixel(group.u[i], group.v[i], 0x60808080u);
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRow);
}

void registerSamples() {
  for (const SampleClass& c : kSampleClasses)
    for (int linear = 0; linear < 2; ++linear)
      for (int lanes8 = 0; lanes8 < 2; ++lanes8)
        benchmark::RegisterBenchmark((std::string("BM_Sample/") + c.name + (linear ? "/bilinear" : "/nearest") +
                                      (lanes8 ? "/lanes8" : "/one_pixel"))
                                         .c_str(),
                                     BM_Sample, c, linear != 0, lanes8 != 0);
}


// Draw dispatch per primitive, the raster pool completing its batches
// without drawing them. Arg: 0 untextured, 1 a texture the ring remembers,
// 2 nine whole uploads in turn (each found in the decoded-copy map, never in
// the 8-entry ring); the second arg 0 an 8 x 8 sprite, 1 a 16-pixel
// triangle.
void BM_Dispatch(benchmark::State& state) {
  zant::settings::set("performance.raster_threads", "1");
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  gsPublishLocalMemory(vram.data());
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  const int source = static_cast<int>(state.range(0));
  const bool triangle = state.range(1) != 0;
  constexpr std::uint32_t kTextures = 9;
  std::vector<std::uint8_t> texels(64 * 64 * 4, 0x5A);
  for (std::uint32_t t = 0; t < kTextures; ++t) {
    TransferSetup up;
    up.destBase = 0x2000 + t * 64;
    up.destWidth = 1;
    up.destFormat = GsPsm::CT32;
    up.width = up.height = 64;
    texels[0] = static_cast<std::uint8_t>(t);
    backend->startTransfer(up);
    backend->upload(texels.data(), static_cast<std::uint32_t>(texels.size()));
  }
  GsPrimitive p = benchPrimitive(triangle ? 4 : 6);
  p.vertexCount = triangle ? 3 : 2;
  p.context.zbuf.zmsk = 1;
  if (source != 0) {
    textureBench(p);
    p.context.tex0.tbw = 1;
    p.context.tex0.tw = p.context.tex0.th = 6;
    p.texWidth = p.texHeight = 64;
  }
  const float xs[3] = {0.0f, triangle ? 5.0f : 8.0f, 0.0f}, ys[3] = {0.0f, triangle ? 0.0f : 8.0f, 6.0f};
  for (int i = 0; i < 3; ++i) {
    p.vertices[i].x = xs[i];
    p.vertices[i].y = ys[i];
    p.vertices[i].u = static_cast<std::uint16_t>(xs[i] * 16);
    p.vertices[i].v = static_cast<std::uint16_t>(ys[i] * 16);
  }
  backend->rasterPoolMade().skipDrawingForBenchmarks(true);
  std::uint32_t n = 0;
  for (auto _ : state) {
    const float x = static_cast<float>((n * 24) % 608), y = static_cast<float>((n / 25 * 16) % 416);
    for (int i = 0; i < 3; ++i) {
      p.vertices[i].x = xs[i] + x;
      p.vertices[i].y = ys[i] + y;
    }
    if (source == 2) p.context.tex0.tbp0 = 0x2000 + (n % kTextures) * 64;
    ++n;
    backend->drawPrimitive(p);
  }
  backend->sync(4);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  const GsTextureFigures f = gsTextureFigures();
  state.counters["ring_hits"] = static_cast<double>(f.ringHits);
  state.counters["copies"] = static_cast<double>(f.fromUpload);
  backend.reset();
  gsPublishLocalMemory(nullptr);
  gs_dispatch::testing::resetTextureCounters();
  zant::settings::testing::reset();
}
BENCHMARK(BM_Dispatch)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"untextured_ring_copy", "triangle"});

// Decoding one new 256-colour palette (a CT16 CLUT under TEXA that changes
// every time), the map emptied when it is full.
void BM_PaletteBuild(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  for (int i = 0; i < 512; ++i) backend->clutEntries()[i] = static_cast<std::uint16_t>(i * 0x9E37u);
  GsPrimitive context;
  RasterJob job;
  job.texelClass = 3;
  job.texturePsm = GsPsm::T8;
  job.cpsm = GsPsm::CT16;
  job.context = &context;
  std::uint32_t n = 0;
  for (auto _ : state) {
    job.ta0 = static_cast<std::uint8_t>(n);
    job.ta1 = static_cast<std::uint8_t>(n >> 8);
    context.texa = {job.ta0, 0, job.ta1};
    ++n;
    benchmark::DoNotOptimize(findOrBuildPalette(*backend, job));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PaletteBuild);

// The view adjustment offered one 2D sprite after another: 0 off (factor
// 1), 1 a factor of 0.75 with one region rule anchoring groups at W.
void BM_ViewAdjustApply(benchmark::State& state) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsViewParams block;
  if (state.range(0)) {
    block.horizontalScale = 0.75f;
    block.screenWidth = 640.0f;
    block.regions[0] = {0.0f, 0.0f, 640.0f, 448.0f, 1, 1};
  }
  GsViewAdjust::set(block);
  GsPrimitive p = benchPrimitive(6);
  p.context.zbuf.zmsk = 1;
  std::uint32_t n = 0;
  for (auto _ : state) {
    const float x = static_cast<float>((n * 24) % 600), y = static_cast<float>((n / 25 * 16) % 400);
    ++n;
    p.vertices[0].x = x;
    p.vertices[0].y = y;
    p.vertices[1].x = x + 8;
    p.vertices[1].y = y + 8;
    benchmark::DoNotOptimize(GsViewAdjust::apply(*backend, p));
  }
  GsViewAdjust::set(GsViewParams{});
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ViewAdjustApply)->Arg(0)->Arg(1)->ArgName("adjusted");

}  // namespace

int main(int argc, char** argv) {
  registerFormats();
  registerTransfers();
  registerSamples();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
