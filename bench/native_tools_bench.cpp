// The native layer's tools over the translated reference add_index with a
// 4 KiB footprint (1024 words) and the tests' own body for it: a normal
// check, a deep check and a recorded call, each in microseconds per call
// and as a multiple of one plain call of the reference measured in the same
// run ("x_plain"). The aims: under 100 us a normal check, under 20 ms a deep
// check, under 40 ms a recorded call.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "native/native_check.h"
#include "native/native_record.h"
#include "native/native_registry.h"
#include "tests/native/add_index_body.h"
#include "tests/toolchain/guest_machine.h"

namespace {

using namespace zant::native;
using zant::test::addIndexBody;
using zant::test::addIndexFootprint;
using zant::test::translated;

constexpr uint32_t kWords = 0x00180000;
constexpr uint32_t kCount = 1024;
constexpr uint32_t kReturn = 0x00300000;

struct Rig {
  Rig() {
    zant::native::testing::resetConfiguration();
    zt::GuestMachine::installProgram(&zt_native_refs::installFunctionTable);
    machine = std::make_unique<zt::GuestMachine>(0);
    address = translated("add_index").entry;
    NativeSettings& s = nativeSettings();
    s.runtime = machine->runtime.get();
    s.prefix = "SKORVANHEL2_NATIVE";
    NativeSlot& slot = slots[0];
    slot = NativeSlot{};
    slot.callee = NativeCallee{address, "add index", &addIndexBody, &addIndexFootprint};
    slot.recompiled = translated("add_index").function;
    slotsFilled = 1;
    PS2Runtime::setFunction(address, fullTrampolines[0]);
  }
  ~Rig() { zant::native::testing::resetConfiguration(); }

  void setUp() {
    R5900Context& ctx = machine->ctx;
    ctx.pc = address;
    ctx.r[31].u64[0] = kReturn;
    ctx.r[29].u64[0] = 0x001F0000;
    ctx.r[4].u64[0] = kWords;
    ctx.r[5].u64[0] = kCount;
  }
  void call(GuestFunction fn) {
    setUp();
    fn(machine->rdram(), &machine->ctx, machine->runtime.get());
    benchmark::DoNotOptimize(machine->ctx.r[2].u64[0]);
  }
  // Nanoseconds of one plain call of the reference, here and now.
  double plainCall() {
    GuestFunction fn = translated("add_index").function;
    constexpr int kRuns = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) call(fn);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRuns;
  }

  std::unique_ptr<zt::GuestMachine> machine;
  uint32_t address = 0;
};

// Runs the timed loop and reports microseconds per call and the multiple
// of a plain call.
template <typename Each>
void measure(benchmark::State& state, Rig& rig, Each&& each) {
  const double plain = rig.plainCall();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) each();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    double(state.iterations());
  state.counters["us_per_call"] = ns / 1000.0;
  state.counters["plain_ns"] = plain;
  state.counters["x_plain"] = ns / plain;
}

void BM_PlainCallOfTheReference(benchmark::State& state) {
  Rig rig;
  GuestFunction fn = translated("add_index").function;
  for (auto _ : state) rig.call(fn);
}
BENCHMARK(BM_PlainCallOfTheReference)->Unit(benchmark::kMicrosecond);

void BM_NormalCheck(benchmark::State& state) {
  Rig rig;
  dispatchSettings.mode = kModeCheck;
  slots[0].enabled = true;
  measure(state, rig, [&] { rig.call(fullTrampolines[0]); });
  if (slots[0].mismatches != 0) state.SkipWithError("the body and the reference differ");
}
BENCHMARK(BM_NormalCheck)->Unit(benchmark::kMicrosecond);

void BM_DeepCheck(benchmark::State& state) {
  Rig rig;
  dispatchSettings.mode = kModeCheck;
  slots[0].enabled = true;
  nativeSettings().deep = 1;
  measure(state, rig, [&] { rig.call(fullTrampolines[0]); });
  if (slots[0].mismatches != 0 || slots[0].deep == 0) state.SkipWithError("no clean deep checks");
}
BENCHMARK(BM_DeepCheck)->Unit(benchmark::kMillisecond);

void BM_RecordedCall(benchmark::State& state) {
  Rig rig;
  char folder[] = "/tmp/native_tools_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  zant::native::testing::resetRecording();
  NativeSettings& s = nativeSettings();
  s.recordFolder = folder;
  s.recordCalls = 6;
  s.recordBursts = 1;
  dispatchSettings.mode = kModeOff;
  dispatchSettings.recording = true;
  slots[0].record = true;
  // Every call is the slot's first of the burst, so every call is recorded.
  measure(state, rig, [&] {
    slots[0].recordedInBurst = 0;
    rig.call(fullTrampolines[0]);
  });
  if (slots[0].recorded != uint64_t(state.iterations())) state.SkipWithError("calls went unrecorded");
  zant::native::testing::resetRecording();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordedCall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
