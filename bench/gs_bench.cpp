// GS local-memory addressing, GIF parsing and the content hash.
//
// Targets: a 640 x 448 CT32 frame written through the swizzle in under
// 0.5 ms (BM_WriteFrame/CT32: the time per iteration); pixel, qword and byte
// rates are reported as items or bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_change_tracking.h"
#include "gs/gs_cpu_backend.h"
#include "gs/gs_front_end.h"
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
// drawn into the software back end (whose drawing road only takes them yet).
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

}  // namespace

int main(int argc, char** argv) {
  registerFormats();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
