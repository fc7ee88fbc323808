// The virtual disc: laying out a folder of 10,000 files, and reading file
// sectors through it in runs of 1, 16 and 1,024 sectors, side by side with a
// plain pread loop over the same host file; and the CD/DVD service's sector
// reads (cdvdman ordinal 6) into IOP memory in the same runs, from that file
// given as the disc image and from the virtual disc. The folders are written
// at start-up into a temporary folder (in /dev/shm when it exists).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "iop/iop_cdvd.h"
#include "iop/iop_emulator_impl.h"
#include "iop/iop_facade.h"
#include "iop/virtual_disc.h"
#include "tests/support/disc_host_double.h"
#include "tests/support/iop_disc_host_double.h"

namespace fs = std::filesystem;
using zant::iop::IopVirtualDisc;
using zant::iop::kDiscSectorBytes;

namespace {

constexpr int kFiles = 10000;
constexpr uint64_t kBigSize = 64ull << 20;

// A fresh folder under /dev/shm (or the temporary folder), removed at exit.
struct Scratch {
  fs::path path;
  Scratch() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zant-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Scratch& scratch() {
  static Scratch made;
  return made;
}

// 10,000 small files in one folder, beside SYSTEM.CNF.
const fs::path& manyFiles() {
  static const fs::path root = [] {
    const fs::path r = scratch().path / "many";
    fs::create_directories(r);
    std::ofstream(r / "SYSTEM.CNF") << "BOOT2 = cdrom0:\\SLUS_999.17;1\n";
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file_%05d.bin", i);
      std::ofstream(r / name) << "file " << i;
    }
    return r;
  }();
  return root;
}

// One 64 MiB file of position-dependent bytes.
const fs::path& bigFile() {
  static const fs::path root = [] {
    const fs::path r = scratch().path / "big";
    fs::create_directories(r);
    std::vector<uint32_t> words(kBigSize / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint32_t(i * 2654435761u);
    std::ofstream out(r / "DATA.BIN", std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(kBigSize));
    return r;
  }();
  return root;
}

void BM_BuildTenThousandFiles(benchmark::State& state) {
  zant::test::PlainDiscHost host(manyFiles().string());
  IopVirtualDisc disc(host);
  for (auto _ : state) {
    disc.reset();
    if (!disc.buildVirtualDisc()) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(disc.volumeSectors());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
  state.counters["entries"] = double(disc.entries().size());
}
BENCHMARK(BM_BuildTenThousandFiles)->Unit(benchmark::kMillisecond);

// Reads `run` sectors at a time, walking the whole file again and again.
void BM_VirtualDiscSectors(benchmark::State& state) {
  const uint32_t run = uint32_t(state.range(0));
  zant::test::PlainDiscHost host(bigFile().string());
  IopVirtualDisc disc(host);
  const zant::iop::IopVirtualDiscEntry* file = disc.findEntry("DATA.BIN");
  if (file == nullptr) return state.SkipWithError("no file");
  const uint32_t first = file->firstSector, count = file->sectorCount;
  std::vector<uint8_t> buffer(size_t(run) * kDiscSectorBytes);
  uint32_t at = 0;
  for (auto _ : state) {
    if (at + run > count) at = 0;
    for (uint32_t i = 0; i < run; ++i)
      if (!disc.readVirtualSector(first + at + i, buffer.data() + size_t(i) * kDiscSectorBytes))
        state.SkipWithError("read failed");
    at += run;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * run);
  state.SetBytesProcessed(int64_t(state.iterations()) * run * kDiscSectorBytes);
}
BENCHMARK(BM_VirtualDiscSectors)->Arg(1)->Arg(16)->Arg(1024);

// The same runs as one pread each.
void BM_PreadSectors(benchmark::State& state) {
  const uint32_t run = uint32_t(state.range(0));
  const int fd = open((bigFile() / "DATA.BIN").c_str(), O_RDONLY);
  if (fd < 0) return state.SkipWithError("no file");
  const uint32_t count = uint32_t(kBigSize / kDiscSectorBytes);
  std::vector<uint8_t> buffer(size_t(run) * kDiscSectorBytes);
  uint32_t at = 0;
  for (auto _ : state) {
    if (at + run > count) at = 0;
    if (pread(fd, buffer.data(), buffer.size(), off_t(at) * kDiscSectorBytes) != ssize_t(buffer.size()))
      state.SkipWithError("read failed");
    at += run;
    benchmark::DoNotOptimize(buffer.data());
  }
  close(fd);
  state.SetItemsProcessed(int64_t(state.iterations()) * run);
  state.SetBytesProcessed(int64_t(state.iterations()) * run * kDiscSectorBytes);
}
BENCHMARK(BM_PreadSectors)->Arg(1)->Arg(16)->Arg(1024);

// Ordinal 6 reads of `run` sectors into IOP memory (every byte of it in use),
// walking DATA.BIN again and again: from the file as the disc image, or
// (without an image) from the virtual disc of its folder.
void ordinal6Reads(benchmark::State& state, bool fromImage) {
  const uint32_t run = uint32_t(state.range(0));
  zant::test::DiscIopHost host;
  host.files.root = bigFile().string();
  if (fromImage) host.discImage = (bigFile() / "DATA.BIN").string();
  zant::iop::IopFacade iop(host);
  zant::iop::detail::IopEmulator::Impl& core = iop.emulator().impl();
  auto& cdvd = static_cast<zant::iop::detail::NativeIopCdvdService&>(*core.cdvd);
  core.memory.zeroBlock(0, zant::iop::detail::IopMemory::kRamBytes);
  const zant::iop::IopVirtualDiscEntry* file = fromImage ? nullptr : cdvd.virtualDisc().findEntry("DATA.BIN");
  if (!fromImage && file == nullptr) return state.SkipWithError("no file");
  const uint32_t first = fromImage ? 0 : file->firstSector;
  const uint32_t count = uint32_t(kBigSize / kDiscSectorBytes);
  zant::iop::detail::IopCpuState cpu;
  zant::iop::detail::IopImportCall call{0, core};
  uint32_t at = 0;
  for (auto _ : state) {
    if (at + run > count) at = 0;
    cpu.gpr[4] = first + at;
    cpu.gpr[5] = run;
    cpu.gpr[6] = 0;
    if (!cdvd.handleImport(6, cpu, call) || cpu.gpr[2] != 1) state.SkipWithError("read failed");
    at += run;
    benchmark::DoNotOptimize(core.memory.read32(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * run);
  state.SetBytesProcessed(int64_t(state.iterations()) * run * kDiscSectorBytes);
}

void BM_Ordinal6ImageSectors(benchmark::State& state) { ordinal6Reads(state, true); }
BENCHMARK(BM_Ordinal6ImageSectors)->Arg(1)->Arg(16)->Arg(1024);

void BM_Ordinal6VirtualDiscSectors(benchmark::State& state) { ordinal6Reads(state, false); }
BENCHMARK(BM_Ordinal6VirtualDiscSectors)->Arg(1)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
