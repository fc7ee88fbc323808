// UNPACK input bandwidth per format (against memcpy of the same bytes), the
// cost of one VIF command, and DIRECT forwarding bandwidth.
//
// Targets: V4-32 at least half of memcpy's bandwidth for the same size;
// every decoded format at least 1 GB/s of input.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ps2_memory.h"
#include "vu/vif.h"
#include "vu/vif_unpack.h"

namespace {

constexpr uint8_t kFormats[] = {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
const char* const kNames[] = {"S-32",  "S-16",  "S-8",  "0x3",   "V2-32", "V2-16", "V2-8", "0x7",
                              "V3-32", "V3-16", "V3-8", "0xB",   "V4-32", "V4-16", "V4-8", "V4-5"};

struct UnpackRig {
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x4000);
  std::vector<uint8_t> stream = std::vector<uint8_t>(4096 + 16);
  VifRegisters regs;
  UnpackRig() {
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 37 + 11);
    regs.cycle = 0x0101;
  }
};

// One UNPACK of NUM vectors per iteration, at a rotating address so that the
// writes wrap now and then as in real streams.
void unpack(benchmark::State& state, uint8_t format, bool general) {
  UnpackRig rig;
  const uint32_t num = static_cast<uint32_t>(state.range(0));
  const uint8_t cmd = static_cast<uint8_t>(0x60 | format);
  const uint32_t bytes = vifUnpackBlockBytes(rig.regs, cmd, static_cast<uint8_t>(num));
  uint16_t addr = 0;
  const auto run = general ? vifUnpackGeneral : vifUnpack;
  for (auto _ : state) {
    uint32_t pos = 0;
    run(rig.regs, rig.memory.data(), 0x4000, 0x3FF, true, cmd, addr, static_cast<uint8_t>(num), rig.stream.data(),
        pos, static_cast<uint32_t>(rig.stream.size()));
    addr = static_cast<uint16_t>((addr + 97) & 0x3FF);
    benchmark::DoNotOptimize(rig.memory.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.counters["out_qwords"] = benchmark::Counter(double(state.iterations()) * num, benchmark::Counter::kIsRate);
}

// memcpy of the bytes one V4-32 UNPACK of the same NUM moves.
void memcpyBaseline(benchmark::State& state) {
  UnpackRig rig;
  size_t bytes = 16 * size_t(state.range(0));
  benchmark::DoNotOptimize(bytes);  // a run-time size, as an UNPACK's is
  for (auto _ : state) {
    std::memcpy(rig.memory.data() + 16 * 17, rig.stream.data(), bytes);
    benchmark::DoNotOptimize(rig.memory.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The general steps with the mask and difference mode in use.
void unpackMaskedDifference(benchmark::State& state) {
  UnpackRig rig;
  rig.regs.mode = 2;
  rig.regs.mask = 0x1B1B1B1B;
  const uint8_t cmd = 0x60 | 0x10 | 0xC;
  for (auto _ : state) {
    uint32_t pos = 0;
    vifUnpack(rig.regs, rig.memory.data(), 0x4000, 0x3FF, true, cmd, 0, 0, rig.stream.data(), pos,
              static_cast<uint32_t>(rig.stream.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

struct VifRig {
  PS2Memory mem;
  GifBatcher batcher;
  uint64_t sunk = 0;
  VifRig() {
    mem.initialize();
    batcher.sink = [this](const uint8_t*, uint32_t size) { sunk += size; };
    mem.gifBatcher = &batcher;
  }
};

void put32(std::vector<uint8_t>& out, uint32_t w) {
  const size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &w, 4);
}

// Register commands without data: the cost of reading and dispatching a
// code word.
void commandDispatch(benchmark::State& state) {
  auto rig = std::make_unique<VifRig>();
  std::vector<uint8_t> stream;
  const uint32_t codes[] = {0x01000101u, 0x05000000u, 0x07000005u, 0x04000010u, 0x03000100u,
                            0x02000080u, 0x00000000u, 0x11000000u};
  constexpr int kCommands = 1024;
  for (int i = 0; i < kCommands; ++i) put32(stream, codes[i % 8]);
  for (auto _ : state) Vif1::process(rig->mem, stream.data(), static_cast<uint32_t>(stream.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * kCommands);
}

// UNPACK commands of 4 vectors each with their codes: dispatch plus a small
// block, as in a typical vertex stream.
void smallUnpacks(benchmark::State& state) {
  auto rig = std::make_unique<VifRig>();
  std::vector<uint8_t> stream;
  constexpr int kCommands = 256;
  for (int i = 0; i < kCommands; ++i) {
    put32(stream, 0x6C040000u | uint32_t(i * 4 & 0x3FF));  // V4-32 NUM 4
    for (int w = 0; w < 16; ++w) put32(stream, uint32_t(i * 16 + w));
  }
  for (auto _ : state) Vif1::process(rig->mem, stream.data(), static_cast<uint32_t>(stream.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * kCommands);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

// One DIRECT with A+D packets, handed to the GIF side without a copy.
void directForwarding(benchmark::State& state) {
  auto rig = std::make_unique<VifRig>();
  const uint32_t qwords = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> stream;
  for (int i = 0; i < 3; ++i) put32(stream, 0);
  put32(stream, 0x50000000u | (qwords & 0xFFFF));
  for (uint32_t q = 0; q < qwords; q += 16) {
    const uint64_t tag = 15 | (uint64_t(1) << 60), regs = 0xE;
    stream.insert(stream.end(), reinterpret_cast<const uint8_t*>(&tag), reinterpret_cast<const uint8_t*>(&tag) + 8);
    stream.insert(stream.end(), reinterpret_cast<const uint8_t*>(&regs), reinterpret_cast<const uint8_t*>(&regs) + 8);
    stream.resize(stream.size() + 15 * 16, 0x22);
  }
  for (auto _ : state) Vif1::process(rig->mem, stream.data(), static_cast<uint32_t>(stream.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * 16 * qwords);
}

// An IMAGE transfer fed piece by piece through DIRECT commands: each piece
// is forwarded as an IMAGE packet of its own.
void imageContinuation(benchmark::State& state) {
  auto rig = std::make_unique<VifRig>();
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> open, more;
  for (int i = 0; i < 3; ++i) put32(open, 0);
  put32(open, 0x50000001u);
  const uint64_t tag = 0x7FFF | (uint64_t(2) << 58), zero = 0;
  open.insert(open.end(), reinterpret_cast<const uint8_t*>(&tag), reinterpret_cast<const uint8_t*>(&tag) + 8);
  open.insert(open.end(), reinterpret_cast<const uint8_t*>(&zero), reinterpret_cast<const uint8_t*>(&zero) + 8);
  for (int i = 0; i < 3; ++i) put32(more, 0);
  put32(more, 0x50000000u | piece);
  more.resize(more.size() + 16 * size_t(piece), 0x33);
  uint32_t left = 0;
  for (auto _ : state) {
    if (left < piece) {
      rig->mem.vif1Direct.clear();
      Vif1::process(rig->mem, open.data(), static_cast<uint32_t>(open.size()));
      left = 0x7FFF;
    }
    Vif1::process(rig->mem, more.data(), static_cast<uint32_t>(more.size()));
    left -= piece;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16 * piece);
}

void registerAll() {
  for (uint8_t f : kFormats) {
    benchmark::RegisterBenchmark((std::string("Unpack/") + kNames[f]).c_str(),
                                 [f](benchmark::State& s) { unpack(s, f, false); })
        ->Arg(16)
        ->Arg(256);
  }
  for (uint8_t f : {uint8_t(0x0), uint8_t(0xC), uint8_t(0xE)}) {
    benchmark::RegisterBenchmark((std::string("UnpackGeneralSteps/") + kNames[f]).c_str(),
                                 [f](benchmark::State& s) { unpack(s, f, true); })
        ->Arg(256);
  }
  benchmark::RegisterBenchmark("MemcpyOfV4-32Block", memcpyBaseline)->Arg(16)->Arg(256);
  benchmark::RegisterBenchmark("UnpackMaskedDifference/V4-32", unpackMaskedDifference);
  benchmark::RegisterBenchmark("VifCommandDispatch", commandDispatch);
  benchmark::RegisterBenchmark("VifSmallUnpacks/V4-32x4", smallUnpacks);
  benchmark::RegisterBenchmark("DirectForwarding", directForwarding)->Arg(64)->Arg(4096);
  benchmark::RegisterBenchmark("DirectImageContinuation", imageContinuation)->Arg(1)->Arg(64);
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
