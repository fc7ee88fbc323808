// EE-to-IOP RPC round trips through the facade to a guest echo server (the
// echo IRX built at start with the cross tools: its mirror server, which
// answers with the bytes sent, and its echo server, which adds the RPC number
// to each byte in guest code) with 64-byte and 4 KiB payloads, and the load
// of a 256 KiB IRX with 16,384 relocated words.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_facade.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/irx_fixtures.h"

namespace {

using zant::test::BuiltIopModule;
using zant::test::RecordingIopHost;

constexpr uint32_t kSend = 0x1000;
constexpr uint32_t kReceive = 0x4000;

const BuiltIopModule& echoModule() {
  static const BuiltIopModule module = zant::test::buildEchoModule();
  return module;
}

void roundTrips(benchmark::State& state, uint32_t sid, uint8_t added) {
  RecordingIopHost host;
  host.guest.assign(0x10000, 0);
  host.resolvedPaths["host0:echo.irx"] = "/echo.irx";
  host.hostFiles["/echo.irx"] = echoModule().image;
  zant::iop::IopFacade iop(host);
  if (iop.loadModule("host0:echo.irx", nullptr, 0).moduleId < 1) {
    state.SkipWithError("the echo module did not load");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  for (uint32_t i = 0; i < size; ++i) host.guest[kSend + i] = static_cast<uint8_t>(i);
  IopRpcRequest request;
  request.sid = sid;
  request.rpcNumber = 1;
  request.sendAddress = kSend;
  request.sendSize = size;
  request.receiveAddress = kReceive;
  request.receiveSize = size + 4;
  for (auto _ : state) {
    const IopRpcResult r = iop.callRpc(request);
    benchmark::DoNotOptimize(r.handled);
  }
  if (host.guest[kReceive + size - 1] != static_cast<uint8_t>(size - 1 + added)) state.SkipWithError("wrong reply");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}
void MirrorRoundTrip(benchmark::State& state) { roundTrips(state, zant::test::kMirrorSid, 0); }
void EchoRoundTrip(benchmark::State& state) { roundTrips(state, zant::test::kEchoSid, 1); }
BENCHMARK(MirrorRoundTrip)->Arg(64)->Arg(4096);
BENCHMARK(EchoRoundTrip)->Arg(64)->Arg(4096);

void LoadLargeIrx(benchmark::State& state) {
  std::string source =
      "        .set noreorder\n        .text\n        .globl _start\n_start: jr $31\n        or $2, $0, $0\n"
      "        .data\ntable:\n";
  for (int i = 0; i < 16384; ++i) source += "        .word table\n";
  source += "        .space 0x40000 - 0x10000 - 16\n";
  const BuiltIopModule module =
      zant::test::buildIopModule({{"large.s", source + zant::test::iopModuleInfo("large")}});
  RecordingIopHost host;
  auto emulator = zant::iop::detail::IopEmulator::create(host);
  auto& core = emulator.impl();
  for (auto _ : state) {
    core.arenaCursor = 0x10000;
    const IopModuleLoad r = core.loadIrx("host0:large.irx", module.image, nullptr, 0);
    benchmark::DoNotOptimize(r.moduleId);
  }
  if (core.memory.read32(0x10010) != 0x10010) state.SkipWithError("not relocated");
  state.SetBytesProcessed(state.iterations() * module.image.size());
}
BENCHMARK(LoadLargeIrx)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
