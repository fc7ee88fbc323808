// Image transfers of every format at 1024 x 1024, in both directions, each
// beside a memcpy of the same bytes run in turn with it: host to local
// memory (the swizzling write), and local memory to host (the packing at the
// transfer's start and the read-back of all of it). The memcpy peer copies
// between buffers 64 bytes apart in their alignment: glibc's memcpy slows for
// same-offset copies of 32-256 KiB on some processors. The counters are the
// transfer's bytes a second and its ratio to the memcpy peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_swizzle.h"

namespace {

constexpr std::uint32_t kSize = 1024;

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

using Clock = std::chrono::steady_clock;

double secondsOf(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The memcpy peer of `bytes`, its destination 64 bytes off the source's
// alignment.
struct MemcpyPeer {
  std::vector<std::uint8_t> from, to;
  explicit MemcpyPeer(std::size_t bytes) : from(bytes + 128, 0x33), to(bytes + 128) {}
  double run(std::size_t bytes) {
    const auto start = Clock::now();
    std::memcpy(to.data() + 64, from.data(), bytes);
    benchmark::ClobberMemory();
    return secondsOf(start);
  }
};

void report(benchmark::State& state, double bytes, double seconds, double peerSeconds) {
  const double n = static_cast<double>(state.iterations());
  state.counters["GB_per_s"] = bytes * n / seconds / 1e9;
  state.counters["memcpy_GB_per_s"] = bytes * n / peerSeconds / 1e9;
  state.counters["ratio_to_memcpy"] = peerSeconds / seconds;
}

void BM_HostToLocal(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  const std::uint32_t depth = gsTransferBitDepth(psm);
  const std::uint32_t pixels = kSize * kSize;
  std::vector<std::uint8_t> data(std::uint64_t{depth} * pixels / 8);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  const GsSwizzle dest = GsSwizzle::make(psm, 0, kSize / 64);
  MemcpyPeer peer(data.size());
  double seconds = 0, peerSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(GSCpuBackend::writeTransferPixels(vram.data(), dest, psm, depth, 0, 0, kSize, 0, pixels,
                                                               data.data(), data.size(), 0));
    benchmark::ClobberMemory();
    const double t = secondsOf(start);
    seconds += t;
    peerSeconds += peer.run(data.size());
    state.SetIterationTime(t);
  }
  report(state, static_cast<double>(data.size()), seconds, peerSeconds);
}

void BM_LocalToHost(benchmark::State& state, std::uint8_t psm) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  for (std::size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<std::uint8_t>(i * 131);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  TransferSetup s;
  s.sourceFormat = s.destFormat = psm;
  s.sourceWidth = s.destWidth = static_cast<std::uint8_t>(kSize / 64);
  s.width = s.height = static_cast<std::uint16_t>(kSize);
  s.direction = 1;
  const std::uint32_t depth = gsTransferBitDepth(psm);
  const std::size_t bytes = std::size_t{depth} * kSize * kSize / 8;
  std::vector<std::uint8_t> out(bytes);
  MemcpyPeer peer(bytes);
  double seconds = 0, peerSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    backend->startTransfer(s);
    std::size_t got = 0;
    while (got < bytes) {
      const std::uint32_t n = backend->readBack(out.data() + got, static_cast<std::uint32_t>(bytes - got));
      if (n == 0) break;
      got += n;
    }
    benchmark::DoNotOptimize(out.data());
    const double t = secondsOf(start);
    if (got != bytes) {
      state.SkipWithError("the read-back gave fewer bytes than the transfer holds");
      return;
    }
    seconds += t;
    peerSeconds += peer.run(bytes);
    state.SetIterationTime(t);
  }
  report(state, static_cast<double>(bytes), seconds, peerSeconds);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const NamedFormat& f : kFormats) {
    benchmark::RegisterBenchmark((std::string("BM_HostToLocal/") + f.name).c_str(), BM_HostToLocal, f.psm)
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("BM_LocalToHost/") + f.name).c_str(), BM_LocalToHost, f.psm)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace
