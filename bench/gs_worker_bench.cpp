// The "GS" worker's queue, the EE-side wait, the draw history and the draw
// skip decision.
//
// Targets: packets through the GS queue at 1 M/s or more for 256-byte packets
// and 5 GB/s or more for 64 KiB packets (BM_GsQueuePackets: items and bytes
// per second, the worker parsing IMAGE data into a back end that keeps
// nothing); the wake-up of a waitIdle whose work has just been queued under
// 100 us at p99 (BM_WaitIdleWakeup: p50_us and p99_us); pushDrawRecord and
// skipDraw as cheap as a small copy and a branch (time per call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gs/gs_front_end.h"
#include "gs/gs_worker.h"
#include "runtime/ps2_memory.h"
#include "tests/support/quiet_gs_backend.h"

namespace {

// An IMAGE packet of `size` bytes (tag included).
std::vector<std::uint8_t> imagePacket(std::uint32_t size) {
  std::vector<std::uint8_t> p(size, 0x5a);
  const std::uint64_t tag = ((size / 16 - 1) & 0x7FFF) | (std::uint64_t{2} << 58) | (std::uint64_t{1} << 15);
  std::memcpy(p.data(), &tag, 8);
  std::memset(p.data() + 8, 0, 8);
  return p;
}

// A front end over a back end that keeps nothing, served by the GS thread.
struct GsThread {
  zant::test::QuietGsBackend backend;
  std::unique_ptr<GsFrontEnd> fe = std::make_unique<GsFrontEnd>();
  std::uint64_t privileged[GsPriv::WORDS] = {};
  GsThread() {
    fe->backend = &backend;
    GsWorker::instance().prepare(fe.get(), privileged);
    GsWorker::instance().start();
  }
  ~GsThread() {
    GsWorker::instance().stop();
    GsWorker::instance().prepare(nullptr, nullptr);
  }
};

void BM_GsQueuePackets(benchmark::State& state) {
  const std::vector<std::uint8_t> packet = imagePacket(static_cast<std::uint32_t>(state.range(0)));
  GsThread gs;
  for (auto _ : state) GsWorker::instance().submitPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  GsWorker::instance().waitIdle(EeWaitSite::Elsewhere);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_GsQueuePackets)->Arg(256)->Arg(65536)->UseRealTime();

void BM_WaitIdleWakeup(benchmark::State& state) {
  const std::vector<std::uint8_t> packet = imagePacket(256);
  GsThread gs;
  std::vector<double> micros;
  for (auto _ : state) {
    GsWorker::instance().submitPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    const auto start = std::chrono::steady_clock::now();
    GsWorker::instance().waitIdle(EeWaitSite::Idle);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_WaitIdleWakeup)->UseRealTime();

void BM_PushDrawRecord(benchmark::State& state) {
  GsFrontEnd fe;
  std::uint64_t privileged[GsPriv::WORDS] = {};
  fe.gsPrivileged = privileged;
  fe.setHistoryFrozen(false);
  std::lock_guard<std::recursive_mutex> lock(fe.gifMutex);
  GsDrawRecord record;
  for (auto _ : state) {
    fe.captureDrawRecord(record, GsDrawRecord::Draw);
    fe.pushDrawRecord(record);
    ++privileged[GsPriv::VBLANK_COUNT];
  }
}
BENCHMARK(BM_PushDrawRecord);

// skipDraw with the settings of the environment (none: the quick answer),
// and the decision of the near-dumps setting.
void BM_SkipDraw(benchmark::State& state) {
  GsFrontEnd fe;
  std::uint64_t privileged[GsPriv::WORDS] = {};
  fe.gsPrivileged = privileged;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fe.skipDraw());
    ++privileged[GsPriv::VBLANK_COUNT];
  }
}
BENCHMARK(BM_SkipDraw);

void BM_SkipDecisionNearDumps(benchmark::State& state) {
  const DrawSkipSettings settings{600, true, 599, {1000, 2000, 3000, 4000}};
  std::uint64_t frame = 0;
  for (auto _ : state) benchmark::DoNotOptimize(settings.skips(frame++));
}
BENCHMARK(BM_SkipDecisionNearDumps);

}  // namespace

BENCHMARK_MAIN();
