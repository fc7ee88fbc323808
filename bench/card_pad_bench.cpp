// The card listing's entries per second for card folders of 10 and 1,000
// entries (the folder is read and sorted at every call), and one pad read
// through scePad2Read with the host pad unbound (aim: under 1 us a call).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/host_paths.h"
#include "runtime/r5900_context.h"
#include "stubs/memory_card.h"
#include "stubs/memory_card_stubs.h"
#include "stubs/pad_stubs.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kRdram = 0x2000000;
constexpr uint32_t kName = 0x100000;
constexpr uint32_t kTable = 0x200000;

uint8_t* rdram() {
  static uint8_t* memory = [] {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, kRdram));
    std::memset(p, 0, kRdram);
    return p;
  }();
  return memory;
}

// A boot folder under the temporary folder with a card holding one save
// folder of `entries` files.
fs::path makeCard(int entries) {
  const fs::path base = fs::temp_directory_path() / ("zant_card_bench_" + std::to_string(getpid()) + "_" +
                                                     std::to_string(entries));
  fs::remove_all(base);
  const fs::path save = base / "mc0" / "BASAVE";
  fs::create_directories(save);
  for (int i = 0; i < entries; ++i) std::ofstream(save / ("file" + std::to_string(i * 7919 % 10007))) << "data";
  HostPaths& paths = HostPaths::instance();
  paths.elfDirectory = base;
  paths.elfPath = base / "BOOT.ELF";
  paths.mcRoot = base / "mc0";
  return base;
}

void BM_CardGetDir(benchmark::State& state) {
  const auto entries = int(state.range(0));
  const fs::path base = makeCard(entries);
  R5900Context ctx;
  ps2_stubs::memoryCardInit(rdram(), &ctx, nullptr);
  std::strcpy(reinterpret_cast<char*>(rdram() + kName), "/BASAVE/*");
  // The listing's log line goes to standard output: away while timing.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  for (auto _ : state) {
    ctx.r[4].u64[0] = 0;
    ctx.r[5].u64[0] = 0;
    ctx.r[6].u64[0] = kName;
    ctx.r[8].u64[0] = uint64_t(entries + 2);
    ctx.r[9].u64[0] = kTable;
    ps2_stubs::memoryCardGetDir(rdram(), &ctx, nullptr);
  }
  benchmark::DoNotOptimize(rdram()[kTable]);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
  state.SetItemsProcessed(int64_t(state.iterations()) * (entries + 2));
  if (ps2_stubs::snapshotMemoryCardState().lastResult != entries + 2) state.SkipWithError("listing failed");
  fs::remove_all(base);
}
BENCHMARK(BM_CardGetDir)->Arg(10)->Arg(1000);

void BM_Pad2Read(benchmark::State& state) {
  R5900Context ctx;
  ps2_stubs::padInit(rdram(), &ctx, nullptr);
  ctx.r[4].u64[0] = 0;
  ctx.r[5].u64[0] = 0x40000;
  ps2_stubs::padCreateSocket(rdram(), &ctx, nullptr);
  const auto socket = uint32_t(ctx.r[2].u32[0]);
  for (auto _ : state) {
    ctx.r[4].u64[0] = socket;
    ctx.r[5].u64[0] = 0x42000;
    ps2_stubs::scePad2Read(rdram(), &ctx, nullptr);
    benchmark::DoNotOptimize(ctx.r[2].u32[0]);
  }
  if (ctx.r[2].u32[0] != 18) state.SkipWithError("read failed");
}
BENCHMARK(BM_Pad2Read);

}  // namespace

BENCHMARK_MAIN();
