// The button prompts' costs: one pad read's step of the walk over guest
// memory (aim < 150 us), the pad read of a player who keeps the PlayStation
// style (aim < 50 ns), and drawing the icons (one < 2 ms, all 17 x 3 < 100 ms).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gamemodule/button_prompts.h"
#include "gamemodule/game_attach.h"

namespace {

using namespace skorvanhel2;

const char* benchLabel(uint16_t) { return "Q"; }
int noDevice() { return -2; }

// Guest memory of random bytes, as a game's working set looks to the walk.
std::vector<uint8_t>& guestMemory() {
  static std::vector<uint8_t> memory = [] {
    std::vector<uint8_t> m(0x2000000);
    std::mt19937 random(7);
    for (size_t i = 0; i < m.size(); i += 4) {
      const uint32_t v = random();
      std::memcpy(&m[i], &v, 4);
    }
    return m;
  }();
  return memory;
}

void BM_PromptScanStep(benchmark::State& state) {
  skorvanhel2::testing::setPromptInputs({&noDevice, nullptr, &benchLabel});
  skorvanhel2::testing::resetPrompts();
  uint8_t* rdram = guestMemory().data();
  for (auto _ : state) {
    scanPromptTextures(rdram);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPromptScanStep);
}
BENCHMARK(BM_PromptScanStep)->Unit(benchmark::kMicrosecond);

// The same step over one megabyte the cache already holds: the test's own
// cost without the trip to main memory.
void BM_PromptScanStepWarm(benchmark::State& state) {
  skorvanhel2::testing::setPromptInputs({&noDevice, nullptr, &benchLabel});
  uint8_t* rdram = guestMemory().data();
  for (auto _ : state) {
    state.PauseTiming();
    skorvanhel2::testing::resetPrompts();  // the walk back at its first megabyte
    state.ResumeTiming();
    scanPromptTextures(rdram);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPromptScanStep);
}
BENCHMARK(BM_PromptScanStepWarm)->Unit(benchmark::kMicrosecond);

void BM_PromptPadReadPlayStation(benchmark::State& state) {
  skorvanhel2::testing::setPromptInputs({&noDevice, nullptr, &benchLabel});
  skorvanhel2::testing::resetPrompts();
  setPromptStyle("playstation");
  uint8_t* rdram = guestMemory().data();
  for (auto _ : state) {
    replacePromptTextures(rdram);
    benchmark::ClobberMemory();
  }
  setPromptStyle("auto");
}
BENCHMARK(BM_PromptPadReadPlayStation);

// One icon of each size and style: arg 0 the row, arg 1 the style.
void BM_BuildPromptIcon(benchmark::State& state) {
  skorvanhel2::testing::setPromptInputs({&noDevice, nullptr, &benchLabel});
  const PromptTexture& texture = promptTextures()[size_t(state.range(0))];
  const int style = int(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(buildPromptIcon(texture, style));
  state.SetLabel(texture.name);
}
BENCHMARK(BM_BuildPromptIcon)
    ->Args({3, 1})->Args({3, 3})->Args({6, 1})->Args({6, 3})->Args({12, 3})->Args({13, 3})
    ->Unit(benchmark::kMicrosecond);

void BM_BuildAllPromptIcons(benchmark::State& state) {
  skorvanhel2::testing::setPromptInputs({&noDevice, nullptr, &benchLabel});
  for (auto _ : state)
    for (const PromptTexture& texture : promptTextures())
      for (int style = 1; style <= 3; ++style) benchmark::DoNotOptimize(buildPromptIcon(texture, style));
}
BENCHMARK(BM_BuildAllPromptIcons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
