// Throughput of DMA chains and the cost of the memory map's slow paths.
// The VIF, GIF batcher and worker services are the counting doubles, so the
// numbers are those of the memory map and the DMA controller alone.

#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/ps2_memory.h"
#include "tests/support/dma_peers.h"

namespace {

enum TagId : uint64_t { CNT = 1, NEXT = 2, REF = 3, END = 7 };

struct Fixture {
  PS2Memory mem;
  GifBatcher batcher;
  Fixture() {
    zant::test::dmaPeers().reset();
    zant::test::dmaPeers().countOnly = true;
    mem.initialize();
    batcher.sink = [](const uint8_t*, uint32_t) {};
    mem.gifBatcher = &batcher;
  }
  void tag(uint32_t at, uint64_t id, uint64_t qwc, uint64_t addr = 0) {
    const uint64_t lo = qwc | (id << 28) | (addr << 32);
    std::memcpy(mem.rdram + at, &lo, 8);
    std::memset(mem.rdram + at + 8, 0, 8);
  }
  // A chain of `bytes` of data in tags of at most 4 KiB each, of one kind,
  // ended by an END tag. Returns the chain's start.
  uint32_t buildChain(uint64_t kind, uint32_t bytes) {
    const uint32_t perTag = bytes < 4096 ? bytes : 4096;
    const uint32_t tags = bytes / perTag;
    uint32_t t = 0x10000;
    for (uint32_t i = 0; i < tags; ++i) {
      const uint32_t q = perTag / 16;
      switch (kind) {
        case CNT:
          tag(t, CNT, q);
          t += 16 + perTag;
          break;
        case REF:
          tag(t, REF, q, 0x400000 + i * perTag);
          t += 16;
          break;
        default:  // NEXT: data after the tag, the next tag elsewhere
          tag(t, NEXT, q, t + 0x2000 + perTag);
          t += 0x2000 + perTag;
          break;
      }
    }
    tag(t, END, 0);
    return 0x10000;
  }
};

void chain(benchmark::State& state, uint32_t base) {
  Fixture f;
  const uint64_t kind = static_cast<uint64_t>(state.range(0));
  const uint32_t bytes = static_cast<uint32_t>(state.range(1)) * 1024;
  const uint32_t start = f.buildChain(kind, bytes);
  std::vector<uint32_t> drained;
  for (auto _ : state) {
    f.mem.writeIORegister(base + PS2Memory::kTadr, start);
    f.mem.writeIORegister(base, 0x104);
    f.mem.takePendingInterrupts(drained);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.SetLabel(kind == CNT ? "CNT" : kind == REF ? "REF" : "NEXT");
}

void chainArgs(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {int64_t(CNT), int64_t(REF), int64_t(NEXT)})
    for (int64_t kib : {1, 4, 16, 64}) b->Args({kind, kib});
}

void BM_Vif1Chain(benchmark::State& state) { chain(state, PS2Memory::kDmaVif1); }
BENCHMARK(BM_Vif1Chain)->Apply(chainArgs);

void BM_GifChain(benchmark::State& state) { chain(state, PS2Memory::kDmaGif); }
BENCHMARK(BM_GifChain)->Apply(chainArgs);

// Slow-path accesses to IO registers, per access.
void BM_IoRegister(benchmark::State& state) {
  Fixture f;
  PS2Memory& m = f.mem;
  m.writeIORegister(0x10000010, 0x80);  // timer 0 counting
  const int which = static_cast<int>(state.range(0));
  uint32_t v = 0;
  for (auto _ : state) {
    switch (which) {
      case 0: m.write32(0x10003000, v++); break;                         // plain register
      case 1: v += m.read32(0x10003000); break;
      case 2: v += m.read32(0x10000000); break;                          // timer COUNT
      case 3: m.write32(PS2Memory::kDStat, 0x3FF); break;                // D_STAT rule
      case 4: v += m.read32(PS2Memory::kGifStat); break;                 // composed status
      case 5: m.write32(0x10003C40, v++); break;                         // VIF1 register
      case 6: v += m.read32(0x12001000); break;                          // CSR
      default: m.write32(0xB0003000, v++); break;                        // through KSEG1
    }
    benchmark::DoNotOptimize(v);
  }
  static const char* const names[] = {"write plain", "read plain", "read timer", "write D_STAT",
                                      "read GIF_STAT", "write VIF1", "read CSR", "write via KSEG1"};
  state.SetLabel(names[which]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IoRegister)->DenseRange(0, 7);

// The access paths generated code takes for special addresses.
void BM_Access(benchmark::State& state) {
  Fixture f;
  PS2Memory& m = f.mem;
  const int which = static_cast<int>(state.range(0));
  uint32_t v = 0;
  uint32_t a = 0;
  for (auto _ : state) {
    a = (a + 16) & 0x3FF0;
    switch (which) {
      case 0: v += m.read32(0x70000000 + a); break;
      case 1: m.write32(0x70000000 + a, v++); break;
      case 2: v += m.read32(0x80100000 + a); break;
      case 3: m.write32(0x00100000 + a, v++); break;
      case 4: v += m.read32(0x11004000 + (a & 0xFF0)); break;
      case 5: m.write64(0xF0000000 + a, v++); break;
      case 6: v += m.read8(0x70000000 + a); break;
      default: v += m.translate(0xA0100000 + a); break;
    }
    benchmark::DoNotOptimize(v);
  }
  static const char* const names[] = {"read32 scratchpad", "write32 scratchpad", "read32 kseg0",
                                      "write32 rdram",     "read32 vu0 data",   "write64 scratchpad mirror",
                                      "read8 scratchpad",  "translate kseg1"};
  state.SetLabel(names[which]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Access)->DenseRange(0, 7);

}  // namespace
