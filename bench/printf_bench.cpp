// The guest printf engine per call against the host's snprintf on the same
// values: "%d %s %08x", "%5.2f" and "%lld".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/r5900_context.h"
#include "stubs/printf_stubs.h"

namespace {

// Each guest case and its host twin format matching arguments, so their times can be read side by
// side. The guest path puts the format and string into a block of emulated memory, loads the
// argument registers and calls the printf stub; the host path passes native values to snprintf.
// The format has the 256 bytes up to kText, its terminator included.
constexpr uint32_t kRdram = 0x2000000;
constexpr uint32_t kFormat = 0x100000;
constexpr uint32_t kText = 0x100100;

uint8_t* rdram() {
  static uint8_t* memory = [] {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, kRdram));
    std::memset(p, 0, kRdram);
    std::strcpy(reinterpret_cast<char*>(p + kText), "hello");
    return p;
  }();
  return memory;
}

void guest(benchmark::State& state, const char* format, uint32_t a1, uint32_t a2, uint32_t a3) {
  uint8_t* m = rdram();
  std::strcpy(reinterpret_cast<char*>(m + kFormat), format);
  R5900Context c{};
  // The guest stack pointer, 64 KiB below the end of the 32 MiB block.
  c.r[29].u64[0] = 0x1FF0000;
  for (auto _ : state) {
    // The registers are loaded again for each call, so every pass starts from the same arguments
    // whatever the stub leaves in them.
    c.r[4].u64[0] = kFormat;
    c.r[5].u64[0] = a1;
    c.r[6].u64[0] = a2;
    c.r[7].u64[0] = a3;
    ps2_stubs::clib::printf(m, &c, nullptr);
    benchmark::DoNotOptimize(c.r[2].u64[0]);
  }
}

void GuestPrintfMixed(benchmark::State& s) { guest(s, "%d %s %08x", 12345, kText, 0xBEEF); }
// A 64-bit value takes the pair a2 (low word) and a3 (high word), with a1 left at 0. The high word
// 0x40091EB8 makes a double of about 3.14.
void GuestPrintfFloat(benchmark::State& s) { guest(s, "%5.2f", 0, 0x1F6A7A2A, 0x40091EB8); }
void GuestPrintfLongLong(benchmark::State& s) { guest(s, "%lld", 0, 0x89ABCDEF, 0x01234567); }

template <typename... T>
void host(benchmark::State& state, const char* format, T... values) {
  char out[2048];
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, format, values...));
    benchmark::ClobberMemory();
  }
}

void HostSnprintfMixed(benchmark::State& s) { host(s, "%d %s %08x", 12345, "hello", 0xBEEFu); }
void HostSnprintfFloat(benchmark::State& s) { host(s, "%5.2f", 3.14159); }
void HostSnprintfLongLong(benchmark::State& s) { host(s, "%lld", 0x0123456789ABCDEFll); }

BENCHMARK(GuestPrintfMixed);
BENCHMARK(HostSnprintfMixed);
BENCHMARK(GuestPrintfFloat);
BENCHMARK(HostSnprintfFloat);
BENCHMARK(GuestPrintfLongLong);
BENCHMARK(HostSnprintfLongLong);

}  // namespace

BENCHMARK_MAIN();
