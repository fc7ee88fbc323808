// Listing and reading a 1 GiB ISO 9660 image made by genisoimage at start-up,
// side by side with isoinfo doing the same work: listing every folder, and
// copying every large file's data out of the image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/disc.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;

namespace {

// Both throughput benchmarks multiply these two constants for their byte totals, so a change here
// alters the image and the reported rate together.
constexpr int kBigFiles = 32;
constexpr uint64_t kBigSize = 32ull << 20;  // 32 x 32 MiB = 1 GiB of file data
// The small files give the listing benchmarks their work: 20 x 200 = 4,000 files besides the 32
// big ones.
constexpr int kFolders = 20;
constexpr int kSmallPerFolder = 200;

struct Image {
  zant::test::TempDir dir;
  fs::path path;
  // Names are relative and have no version, such as BIG/F00.BIN. BM_IsoinfoExtract adds the
  // leading slash and the ;1 itself.
  std::vector<std::string> bigNames;  // disc names
};

// The image is built once, on the first call, and then shared. Each benchmark calls this before
// its timed loop, so the build is not measured.
Image& image() {
  static std::unique_ptr<Image> made = [] {
    auto img = std::make_unique<Image>();
    const fs::path src = img->dir.path() / "src";
    fs::create_directories(src / "BIG");
    for (int i = 0; i < kBigFiles; ++i) {
      char name[32];
      // Upper-case 8.3 names fit plain ISO 9660, so genisoimage keeps them and bigNames can hold
      // the same text.
      std::snprintf(name, sizeof name, "BIG/F%02d.BIN", i);
      {
        // The block closes the stream, so the head text is flushed before resize_file extends the
        // file by its path.
        std::ofstream out(src / name, std::ios::binary);
        out << "head of " << name;
      }
      // The added part reads as zeros, so the image still receives the full 32 MiB of each file.
      fs::resize_file(src / name, kBigSize);  // sparse on the source side
      img->bigNames.push_back(name);
    }
    for (int d = 0; d < kFolders; ++d) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "DIR%02d", d);
      fs::create_directories(src / folder);
      for (int f = 0; f < kSmallPerFolder; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "FILE%03d.DAT", f);
        // The temporary stream closes at the end of the statement. Each file holds its own folder
        // and name, for example the 16 bytes DIR03FILE007.DAT.
        std::ofstream(src / folder / name, std::ios::binary) << folder << name;
      }
    }
    img->path = img->dir.path() / "big.iso";
    const zant::test::ProcessResult r = zant::test::runProcess(
        "/usr/bin/genisoimage", {"/usr/bin/genisoimage", "-quiet", "-o", img->path.string(), src.string()});
    if (r.exitCode != 0) {
      std::fprintf(stderr, "genisoimage failed: %s\n", r.err.c_str());
      std::abort();
    }
    fs::remove_all(src);
    return img;
  }();
  return *made;
}

void BM_ListImage(benchmark::State& state) {
  Image& img = image();
  size_t count = 0;
  for (auto _ : state) {
    // A fresh vector each time keeps the cost of growing the list inside the measurement.
    std::vector<DiscFile> files;
    std::string error;
    if (!listImage(img.path, files, error, GameInfo())) state.SkipWithError(error.c_str());
    count = files.size();
    benchmark::DoNotOptimize(files.data());
  }
  state.counters["files"] = double(count);
  state.counters["files/s"] = benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListImage)->Unit(benchmark::kMillisecond);

void BM_IsoinfoList(benchmark::State& state) {
  Image& img = image();
  for (auto _ : state) {
    const auto r = zant::test::runProcess("/usr/bin/isoinfo", {"/usr/bin/isoinfo", "-l", "-i", img.path.string()});
    if (r.exitCode != 0) state.SkipWithError("isoinfo failed");
    benchmark::DoNotOptimize(r.out.data());
  }
}
BENCHMARK(BM_IsoinfoList)->Unit(benchmark::kMillisecond);

// The listing is made once before the loop, so only the reads by name are timed.
void BM_ReadDiscFiles(benchmark::State& state) {
  Image& img = image();
  DiscListing listing;
  listing.isImage = true;
  listing.path = img.path;
  std::string error;
  if (!listImage(img.path, listing.files, error, GameInfo())) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint8_t> data;
  for (auto _ : state) {
    for (const std::string& name : img.bigNames) {
      if (!readDiscFile(listing, name, data)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(data.data());
    }
  }
  // The product starts from a 64-bit value because one iteration alone is 1,073,741,824 bytes, and
  // two would overflow a 32-bit int.
  state.SetBytesProcessed(int64_t(state.iterations()) * kBigFiles * int64_t(kBigSize));
}
BENCHMARK(BM_ReadDiscFiles)->Unit(benchmark::kMillisecond);

void BM_IsoinfoExtract(benchmark::State& state) {
  Image& img = image();
  for (auto _ : state) {
    for (const std::string& name : img.bigNames) {
      const auto r = zant::test::runProcess(
          "/usr/bin/isoinfo", {"/usr/bin/isoinfo", "-i", img.path.string(), "-x", "/" + name + ";1"});
      // The size check catches a short or empty extraction that still ends with exit code 0.
      if (r.exitCode != 0 || r.out.size() != kBigSize) state.SkipWithError("isoinfo -x failed");
      benchmark::DoNotOptimize(r.out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBigFiles * int64_t(kBigSize));
}
BENCHMARK(BM_IsoinfoExtract)->Unit(benchmark::kMillisecond);

}  // namespace
