// The disc layer: sceCdRead from an image on tmpfs against a pread loop of
// the same requests, the registered-file lookup by LBN, and sceCdSearchFile
// cold (index built from a 5,000-file image or a 5,000-file folder) and warm.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "runtime/host_paths.h"
#include "runtime/r5900_context.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "stubs/cd_loose_index.h"
#include "stubs/cd_stubs.h"
#include "tests/support/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace zant::disc;

constexpr uint32_t kImageSectors = 8192;  // 16 MiB

// The work folder is made at the first call and shared by all the benchmarks here. /dev/shm is
// taken where it exists, so that the reads measure copies from memory and not a disk, and the
// process id in the name keeps two runs at the same time apart.
const fs::path& workDir() {
  static const fs::path dir = [] {
    fs::path d = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    d /= "zant-cd-bench-" + std::to_string(::getpid());
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(workDir()); });
    return d;
  }();
  return dir;
}

// One 32 MiB guest memory for all the benchmarks, allocated at first use and not cleared. Whatever
// a call reads from it must be written first, as search() does with the name.
uint8_t* rdram() {
  static uint8_t* m = static_cast<uint8_t*>(std::aligned_alloc(4096, 0x2000000));
  return m;
}

// The image has no file system in it, which is enough here because both readers address it by LBN
// alone. It is written at the first call, ahead of the timed loops.
const fs::path& plainImage() {
  static const fs::path path = [] {
    const fs::path p = workDir() / "plain.iso";
    std::string bytes(size_t(kImageSectors) * 2048, '\0');
    // Marks every 64th byte with the low byte of its sector number: 2,048 bytes to a sector make
    // the shift 11, so offset 4096 gets 2, and sector 300 gets 44.
    for (size_t i = 0; i < bytes.size(); i += 64) bytes[i] = char(i >> 11);
    zant::test::putFile(p, bytes);
    return p;
  }();
  return path;
}

void BM_SceCdRead(benchmark::State& state) {
  const uint32_t sectors = static_cast<uint32_t>(state.range(0));
  resetCdFiles();
  HostPaths::instance().cdImage = plainImage();
  R5900Context c;
  uint32_t lbn = 0;
  for (auto _ : state) {
    // The arguments go in registers 4 to 6 and the result comes back in register 2, as in the MIPS
    // calling convention. They are set again for each call, so nothing a call leaves in the
    // context reaches the next one.
    c.r[4].u64[0] = lbn;
    c.r[5].u64[0] = sectors;
    c.r[6].u64[0] = 0x100000;
    ps2_stubs::sceCdRead(rdram(), &c, nullptr);
    if (c.r[2].u32[0] != 1) state.SkipWithError("read failed");
    // The modulus keeps every start at or below kImageSectors - sectors, so no request runs past
    // the image. With 2,048 sectors it is 6145: the starts go 0, 2048, 4096, 6144 (which ends
    // exactly at 8192), then 2047.
    lbn = (lbn + sectors) % (kImageSectors - sectors + 1);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * sectors * 2048);
}
BENCHMARK(BM_SceCdRead)->Arg(1)->Arg(16)->Arg(256)->Arg(2048);

// The same requests straight from an open file.
void BM_PreadLoop(benchmark::State& state) {
  const uint32_t sectors = static_cast<uint32_t>(state.range(0));
  const int fd = ::open(plainImage().c_str(), O_RDONLY);
  uint32_t lbn = 0;
  for (auto _ : state) {
    const ssize_t n = ::pread(fd, rdram() + 0x100000, size_t(sectors) * 2048, off_t(lbn) * 2048);
    benchmark::DoNotOptimize(n);
    // The step is the same as in BM_SceCdRead, and so is the target offset in guest memory. Both
    // must change together, or the two figures no longer compare the same requests.
    lbn = (lbn + sectors) % (kImageSectors - sectors + 1);
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * sectors * 2048);
}
BENCHMARK(BM_PreadLoop)->Arg(1)->Arg(16)->Arg(256)->Arg(2048);

// Which registered file holds an LBN, with n files registered.
void BM_RegisteredLookup(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  resetCdFiles();
  // BM_SceCdRead leaves its image path in the shared HostPaths; it is cleared so that only the
  // registered files count here.
  HostPaths::instance().cdImage.clear();
  const fs::path host = workDir() / "small.bin";
  zant::test::putFile(host, std::string(5000, 'x'));
  std::vector<uint32_t> lbns;
  for (int i = 0; i < files; ++i) {
    CdFileRecord r;
    registerCdFile("file" + std::to_string(i), host, r);
    // The file's 5,000 bytes span three sectors, so firstLbn + 1 lies inside it. The lookup has to
    // find the range around an LBN and can't succeed by matching first LBNs alone.
    lbns.push_back(r.firstLbn + 1);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(isCdLbnReadable(lbns[i]));
    // 7919 is a prime that divides none of the file counts, so the walk meets each file once
    // before it repeats, in scattered order: with 10 files 0, 9, 8 and so on, with 10,000 files 0,
    // 7919, 5838.
    i = (i + 7919) % lbns.size();
  }
}
BENCHMARK(BM_RegisteredLookup)->Arg(10)->Arg(1000)->Arg(10000);

// 5,000 files in 50 folders, as a folder and as an image of it.
const fs::path& manyFiles() {
  static const fs::path root = [] {
    const fs::path r = workDir() / "many";
    for (int d = 0; d < 50; ++d)
      for (int f = 0; f < 100; ++f)
        zant::test::putFile(r / std::string("DIR").append(std::to_string(d)) / std::string("F").append(std::to_string(f)).append(".BIN"), "data");
    return r;
  }();
  return root;
}

const fs::path& manyImage() {
  static const fs::path image = [] {
    const fs::path i = workDir() / "many.iso";
    zant::test::makeIsoWithGenisoimage(manyFiles(), i, {});
    return i;
  }();
  return image;
}

// Puts the name in guest memory and passes its address in register 5, with the place for the found
// file's record in register 4. A search that fails ends the program, so a quick failure can't pass
// for a quick lookup.
void search(const char* name) {
  std::strcpy(reinterpret_cast<char*>(rdram() + 0x20000), name);
  R5900Context c;
  c.r[4].u64[0] = 0x10000;
  c.r[5].u64[0] = 0x20000;
  ps2_stubs::sceCdSearchFile(rdram(), &c, nullptr);
  if (c.r[2].u32[0] != 1) std::abort();
}

// Points the disc layer at one source only: with the image, the disc folder is an empty one, and
// with the folder, the image path is empty. The first call also builds the files or the image, so
// it belongs ahead of the timed loop.
void useImage(bool image) {
  HostPaths::instance().cdImage = image ? manyImage() : fs::path();
  HostPaths::instance().cdRoot = image ? workDir() / "empty" : manyFiles();
  fs::create_directories(workDir() / "empty");
}

void BM_SearchCold(benchmark::State& state) {
  const bool image = state.range(0) == 1;
  useImage(image);
  for (auto _ : state) {
    resetCdFiles();
    resetCdIsoIndex();
    resetCdLooseIndexes();
    // The image is asked for the exact name, the folder for f099.bin where the file on disk is
    // F99.BIN. The folder lookup therefore also has to bridge letter case and a leading zero in
    // the number.
    search(image ? "cdrom0:\\DIR49\\F99.BIN;1" : "cdrom0:\\dir49\\f099.bin;1");
  }
  state.SetLabel(image ? "5,000-file image" : "5,000-file folder");
}
BENCHMARK(BM_SearchCold)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_SearchWarm(benchmark::State& state) {
  const bool image = state.range(0) == 1;
  useImage(image);
  resetCdFiles();
  resetCdIsoIndex();
  resetCdLooseIndexes();
  const char* name = image ? "cdrom0:\\DIR49\\F99.BIN;1" : "cdrom0:\\dir49\\f099.bin;1";
  // This untimed search builds the index, so the loop below measures lookups alone.
  search(name);
  for (auto _ : state) search(name);
  state.SetLabel(image ? "5,000-file image" : "5,000-file folder");
}
BENCHMARK(BM_SearchWarm)->Arg(1)->Arg(0);

}  // namespace

// Swallows what it is given.
class NullBuffer : public std::streambuf {
 protected:
  // Returning the character reports success; an end-of-file value would put std::cout into a
  // failed state.
  int overflow(int c) override { return c; }
};

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  // The search's log lines (standard output and error) would flood the
  // figures: the report goes to its own stream.
  static std::ofstream console("/dev/stdout");
  static NullBuffer null;
  std::cout.rdbuf(&null);
  std::freopen("/dev/null", "w", stderr);
  benchmark::ConsoleReporter reporter;
  // Both of the reporter's streams must be set, since std::cout and stderr are muted by now and
  // would swallow the report.
  reporter.SetOutputStream(&console);
  reporter.SetErrorStream(&console);
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  return 0;
}
