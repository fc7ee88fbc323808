// The sound processor's mixer: one 48 kHz frame with 0 to 48 voices playing a
// looping tone, reverb off or on, and with noise and pitch modulation.

#include <benchmark/benchmark.h>

#include <memory>

#include "tests/support/spu2_rig.h"

namespace {

using zant::test::Spu2Rig;

// Bits that can be combined with |, as the last case below does.
enum Extras { kPlain = 0, kReverb = 1, kNoiseAndModulation = 2 };

std::unique_ptr<Spu2Rig> makeRig(int voices, int extras) {
  auto rig = std::make_unique<Spu2Rig>();
  // One flag byte for each ADPCM block: 336 samples at 28 a block make 12. The first block marks
  // the loop start, the last one the loop end with repeat.
  std::vector<uint8_t> flags(12, 0);
  flags[0] = 0x04;
  flags[11] = 0x03;
  rig->upload(0x10000, zant::test::encodeAdpcm(zant::test::sine(336, 48, 12000), flags));
  for (int c = 0; c < 2; ++c) {
    // Core 0 fills up first: 8 voices give 8 and 0, 48 give 24 and 24. The lower bound catches 8 -
    // 24 for core 1.
    const int count = std::min(24, std::max(0, voices - 24 * c));
    const uint32_t bits = (1u << count) - 1;
    for (int v = 0; v < count; ++v) rig->playVoice(c, v, 0x10000, static_cast<uint16_t>(0x0C00 + v * 0x40));
    for (uint32_t busMask : {0x188u, 0x190u, 0x18Cu, 0x194u}) rig->mask(c, busMask, bits);
    if (extras & kNoiseAndModulation) {
      // The masks share no bit: of 24 voices, every fourth goes to this one and the other 18 to
      // the next.
      rig->mask(c, 0x184, bits & 0x111111);
      rig->mask(c, 0x180, bits & 0xEEEEEE);
    }
    if (extras & kReverb) {
      // The cores get separate areas, 0x40000 to 0x5FFFF and 0x60000 to 0x7FFFF, both clear of the
      // tone at 0x10000.
      const uint32_t start = 0x40000 + 0x20000 * c;
      rig->core(c, 0x2E0, static_cast<uint16_t>(start >> 16));
      rig->core(c, 0x2E2, 0);
      rig->core(c, 0x33C, static_cast<uint16_t>((start + 0x1FFFF) >> 16));
      for (uint32_t n = 0; n < 22; ++n) {
        const uint32_t address = 0x100 + n * 0x5A3;
        rig->core(c, 0x2E4 + n * 4, static_cast<uint16_t>(address >> 16));
        rig->core(c, 0x2E6 + n * 4, static_cast<uint16_t>(address));
      }
      const uint32_t globals = c ? 0x788 : 0x760;
      for (uint32_t r = 0x14; r <= 0x26; r += 2) rig->global(globals + r, 0x3000);
      rig->global(globals + 4, 0x4000);
      rig->global(globals + 6, 0x4000);
    }
    rig->core(c, 0x19A, (extras & kReverb) ? 0x0080 : 0x0000);
    // Keyed on last, when the core's voices, masks and reverb are set.
    rig->keyOn(c, bits);
  }
  rig->routeCore0Dry((1u << std::min(voices, 24)) - 1);
  rig->core(0, 0x198, 0x0F00);
  rig->core(1, 0x198, 0x0F0F);
  return rig;
}

void BM_MixFrame(benchmark::State& state) {
  auto rig = makeRig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto& spu = rig->memory.spu2();
  int16_t left = 0, right = 0;
  int32_t sum = 0;
  for (auto _ : state) {
    spu.mixFrame(left, right);
    sum += left + right;
  }
  benchmark::DoNotOptimize(sum);
  // One item is one frame, so items per second divided by 48000 gives the multiple of real time.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixFrame)
    ->ArgNames({"voices", "extras"})
    ->ArgsProduct({{0, 8, 24, 48}, {kPlain, kReverb}})
    ->Args({48, kNoiseAndModulation})
    ->Args({48, kReverb | kNoiseAndModulation});

}  // namespace

BENCHMARK_MAIN();
