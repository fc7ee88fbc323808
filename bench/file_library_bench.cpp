// The guest file library's reads in 64 KiB pieces against a host read loop
// over the same file, and the VAG decoder's samples per second.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/host_paths.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "stubs/fio_stubs.h"
#include "stubs/vag_samples.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChunk = 64 * 1024;
// At 64 KiB a piece, one pass over the file takes 256 full reads.
constexpr uint32_t kFileBytes = 16 * 1024 * 1024;
// Guest addresses, used as offsets into rdram. The buffer covers 0x400000 to 0x40FFFF, well clear
// of the path string at 0x1000.
constexpr uint32_t kBuffer = 0x400000;
constexpr uint32_t kPath = 0x1000;

struct Fixture {
  fs::path folder;
  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
  Fixture() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/zant-bench-XXXXXX";
    folder = mkdtemp(pattern);
    std::vector<char> bytes(kFileBytes, 0x3C);
    std::FILE* f = std::fopen((folder / "data.bin").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    HostPaths::instance().hostRoot = folder;
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    rdram = runtime->memory.rdram;
    std::strcpy(reinterpret_cast<char*>(rdram + kPath), "host0:data.bin");
  }
  ~Fixture() { fs::remove_all(folder); }
};

// Built on first use and shared, so both read benchmarks use the same file and the same guest
// buffer.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The stubs are called as guest code would call them: arguments go in r4, r5 and r6, and the
// result comes back in r2.
void FioRead64K(benchmark::State& state) {
  Fixture& f = fixture();
  R5900Context c{};
  c.r[4].u64[0] = kPath;
  c.r[5].u64[0] = ps2_stubs::kFioRead;
  ps2_stubs::fioOpen(f.rdram, &c, f.runtime.get());
  const uint64_t fd = c.r[2].u64[0];
  uint64_t bytes = 0;
  for (auto _ : state) {
    c.r[4].u64[0] = fd;
    c.r[5].u64[0] = kBuffer;
    c.r[6].u64[0] = kChunk;
    ps2_stubs::fioRead(f.rdram, &c, f.runtime.get());
    // Zero means the end of the file and a negative value a failure. That iteration only seeks
    // back to the start and adds no bytes, so about one in 257 does no reading.
    if (c.r[2].s32[0] <= 0) {
      c.r[4].u64[0] = fd;
      c.r[5].u64[0] = 0;
      c.r[6].u64[0] = 0;
      ps2_stubs::fioLseek(f.rdram, &c, f.runtime.get());
      continue;
    }
    bytes += c.r[2].u32[0];
  }
  c.r[4].u64[0] = fd;
  ps2_stubs::fioClose(f.rdram, &c, f.runtime.get());
  state.SetBytesProcessed(int64_t(bytes));
}

void HostRead64K(benchmark::State& state) {
  Fixture& f = fixture();
  std::FILE* file = std::fopen((f.folder / "data.bin").c_str(), "rb");
  uint64_t bytes = 0;
  for (auto _ : state) {
    const size_t n = std::fread(f.rdram + kBuffer, 1, kChunk, file);
    if (n == 0) {
      // Seeking also clears the stream's end-of-file mark, so the next fread delivers data again.
      std::fseek(file, 0, SEEK_SET);
      continue;
    }
    bytes += n;
    benchmark::ClobberMemory();
  }
  std::fclose(file);
  state.SetBytesProcessed(int64_t(bytes));
}

void DecodeVag(benchmark::State& state) {
  const size_t blocks = 4096;
  std::vector<uint8_t> file(48 + 16 * blocks);
  std::memcpy(file.data(), "VAGp", 4);
  const uint32_t size = uint32_t(16 * blocks);
  // The data size is stored big-endian: 4096 blocks are 65,536 bytes, written as 00 01 00 00.
  file[12] = uint8_t(size >> 24);
  file[13] = uint8_t(size >> 16);
  file[14] = uint8_t(size >> 8);
  file[15] = uint8_t(size);
  uint32_t seed = 1;
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* b = &file[48 + 16 * i];
    // The high half picks predictor 0 to 4 and the low half a shift of 4 to 12; block 7 gets 0x2B.
    // Byte 1, the flags, stays zero, so no block marks an end or a loop.
    b[0] = uint8_t(((i % 5) << 4) | (4 + i % 9));
    // The fixed seed gives the same data in every run. The 14 bytes hold two 4-bit samples each,
    // hence the 28 samples a block counted below.
    for (int k = 2; k < 16; ++k) b[k] = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  }
  for (auto _ : state) {
    auto sample = ps2_stubs::decodeVag(file.data(), file.size());
    benchmark::DoNotOptimize(sample);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(blocks * 28));
}

BENCHMARK(FioRead64K);
BENCHMARK(HostRead64K);
BENCHMARK(DecodeVag);

}  // namespace

BENCHMARK_MAIN();
