// The guest C library's stubs against the host's own functions: block copy
// and fill from 16 bytes to 1 MiB, the byte-wise memmove, memcmp and memchr,
// and the string functions on 16- and 256-byte strings.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/r5900_context.h"
#include "stubs/memory_string_stubs.h"

namespace {

namespace clib = ps2_stubs::clib;
// The RDRAM size is 32 MiB, a multiple of 4096, as aligned_alloc needs for that alignment. The
// source starts at 4 MiB and the destination at 16 MiB, so the largest block, 1 MiB, fits in both
// without overlap.
constexpr uint32_t kRdram = 0x2000000;
constexpr uint32_t kSource = 0x400000;
constexpr uint32_t kDestination = 0x1000000;

// The block is allocated on the first call and shared by all benchmarks here, so bytes written by
// one are still there for the next. Filling it with 0x5A also touches every page up front, which
// keeps first-use page faults out of the timed loops.
uint8_t* rdram() {
  static uint8_t* memory = [] {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, kRdram));
    std::memset(p, 0x5A, kRdram);
    return p;
  }();
  return memory;
}

// The argument registers of a call; the context itself is built once per
// benchmark, as the game thread's context exists before any call.
inline void frame(R5900Context& c, uint32_t a0, uint32_t a1, uint32_t a2 = 0) {
  // Registers 4 to 6 carry the first three arguments in the MIPS calling convention. Every timed
  // loop sets them again, so each call starts from the same arguments whatever the stub left in
  // the context.
  c.r[4].u64[0] = a0;
  c.r[5].u64[0] = a1;
  c.r[6].u64[0] = a2;
}

// Multiplying by four from 16 gives nine sizes: 16, 64, 256, and so on up to 1,048,576, the upper
// bound itself included.
void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n = 16; n <= (1 << 20); n *= 4) b->Arg(n);
}

void BM_StubMemcpy(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uint8_t* m = rdram();
  R5900Context c;
  for (auto _ : state) {
    // The destination goes in as 0x81000000, the kseg0 alias of 0x1000000 in the MIPS address map,
    // while the source is a plain address. The stub therefore meets both forms in one call.
    frame(c, 0x80000000u | kDestination, kSource, n);
    clib::memcpy(m, &c, nullptr);
    // Register 2 holds a MIPS function's return value. Using it, and then clobbering memory, makes
    // the compiler treat both the result and the copied bytes as needed.
    benchmark::DoNotOptimize(c.r[2]);
    benchmark::ClobberMemory();
  }
  // The iteration count is widened to 64 bits before the product: 5,000 runs of 1 MiB already pass
  // what 32 bits hold.
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_StubMemcpy)->Apply(sizes);

void BM_HostMemcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint8_t* m = rdram();
  for (auto _ : state) {
    // The host copy uses the same two places in the same block as the stub, so the two rates
    // differ by the code and not by the memory. Without the clobber the compiler could treat the
    // repeated copy as dead.
    std::memcpy(m + kDestination, m + kSource, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_HostMemcpy)->Apply(sizes);

void BM_StubMemset(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uint8_t* m = rdram();
  R5900Context c;
  for (auto _ : state) {
    // The fill byte travels in the second argument register, and the host benchmark below uses the
    // same value and range.
    frame(c, kDestination, 0x33, n);
    clib::memset(m, &c, nullptr);
    benchmark::DoNotOptimize(c.r[2]);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_StubMemset)->Apply(sizes);

void BM_HostMemset(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint8_t* m = rdram();
  for (auto _ : state) {
    std::memset(m + kDestination, 0x33, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_HostMemset)->Apply(sizes);

// The byte-wise functions: overlapping memmove, memcmp of equal ranges,
// memchr missing.
void BM_StubMemmove(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uint8_t* m = rdram();
  R5900Context c;
  for (auto _ : state) {
    // The destination lies 8 bytes above the source, so the ranges overlap at every size: at 16
    // bytes they share 8. A plain ascending byte copy would overwrite source bytes before reading
    // them.
    frame(c, kDestination + 8, kDestination, n);
    clib::memmove(m, &c, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_StubMemmove)->Apply(sizes);

void BM_StubMemcmp(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uint8_t* m = rdram();
  // Earlier benchmarks leave other bytes at the destination. Copying the source over it first,
  // outside the timing, makes the ranges equal, so the comparison has no early difference to stop
  // at.
  std::memcpy(m + kDestination, m + kSource, n);
  R5900Context c;
  for (auto _ : state) {
    frame(c, kDestination, kSource, n);
    clib::memcmp(m, &c, nullptr);
    benchmark::DoNotOptimize(c.r[2]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_StubMemcmp)->Apply(sizes);

void BM_StubMemchr(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uint8_t* m = rdram();
  R5900Context c;
  for (auto _ : state) {
    // The source holds 0x5A, or the letters and terminators of the strings, but no 0x01, so a
    // search finds no match among the n bytes and the byte rate counts the full range.
    frame(c, kSource, 0x01, n);
    clib::memchr(m, &c, nullptr);
    benchmark::DoNotOptimize(c.r[2]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_StubMemchr)->Apply(sizes);

// Strings of 16 and 256 bytes before their terminator.
void placeStrings(uint32_t length) {
  uint8_t* m = rdram();
  std::memset(m + kSource, 'a', length);
  // The terminator has to be written each time, because the bytes after it are fill or the rest of
  // a longer string. The second string starts 0x1000 above the first, so a length must stay below
  // 0x1000 or it would overwrite this zero.
  m[kSource + length] = 0;
  std::memset(m + kSource + 0x1000, 'a', length);
  m[kSource + 0x1000 + length] = 0;
}

void BM_StubStrlen(benchmark::State& state) {
  placeStrings(static_cast<uint32_t>(state.range(0)));
  R5900Context c;
  for (auto _ : state) {
    frame(c, kSource, 0);
    clib::strlen(rdram(), &c, nullptr);
    benchmark::DoNotOptimize(c.r[2]);
  }
}
BENCHMARK(BM_StubStrlen)->Arg(16)->Arg(256);

void BM_StubStrcpy(benchmark::State& state) {
  placeStrings(static_cast<uint32_t>(state.range(0)));
  R5900Context c;
  for (auto _ : state) {
    frame(c, kDestination, kSource);
    clib::strcpy(rdram(), &c, nullptr);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StubStrcpy)->Arg(16)->Arg(256);

void BM_StubStrcmp(benchmark::State& state) {
  placeStrings(static_cast<uint32_t>(state.range(0)));
  R5900Context c;
  for (auto _ : state) {
    // Both strings have equal contents at different addresses, so the result is known only at the
    // terminator.
    frame(c, kSource, kSource + 0x1000);
    clib::strcmp(rdram(), &c, nullptr);
    benchmark::DoNotOptimize(c.r[2]);
  }
}
BENCHMARK(BM_StubStrcmp)->Arg(16)->Arg(256);

void BM_HostStrcmp(benchmark::State& state) {
  placeStrings(static_cast<uint32_t>(state.range(0)));
  const char* a = reinterpret_cast<const char*>(rdram() + kSource);
  const char* b = reinterpret_cast<const char*>(rdram() + kSource + 0x1000);
  for (auto _ : state) benchmark::DoNotOptimize(std::strcmp(a, b));
}
BENCHMARK(BM_HostStrcmp)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
