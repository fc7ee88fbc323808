// The install's copy with digests against `cp -r` plus `sha1sum` of the same
// files: every byte read once, written once and digested, from a disc folder
// and from an ISO 9660 image of it (genisoimage).
//
// The disc holds ZANT_BENCH_INSTALL_MIB MiB (default 256) in files of 1 to
// 48 MiB. Each timed run writes into a fresh folder; the page cache is warm
// for both sides, and write-back of the previous run is done before timing.
// The counter vs_cp_sha1sum is the run's time over the median time of the
// reference (the target is at most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/disc.h"
#include "launcher/disc_copy.h"

namespace {

namespace fs = std::filesystem;
using zant::launcher::DiscListing;

// Set once the temporary directory exists, so main can delete it at exit. It stays empty when no
// selected benchmark calls disc().
fs::path madeDir;

// folder, image and dest all lie under dir, so removing dir removes the lot. hostFiles holds the
// source paths that sha1sum reads, and bytes is the folder listing's total, used for both kinds of
// source.
struct Disc {
  fs::path dir, folder, image, dest;
  DiscListing folderListing, imageListing;
  std::vector<std::string> hostFiles;
  uint64_t bytes = 0;
  double referenceSeconds = 0;
};

// Runs args[0] and waits for it, its output discarded. execv does no PATH search, so callers pass
// full paths. The argv pointers borrow from args. True only for a normal exit with status 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit avoids running the exit handlers and flushing the stdio
    // buffers that fork copied from the benchmark.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR means wait again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The destination has to be gone, not just empty: cp -r would put the folder inside an existing
// one. Call it before starting the clock.
void freshDest(const Disc& d) {
  std::error_code ec;
  fs::remove_all(d.dest, ec);
  ::sync();
}

// cp -r of the folder, then sha1sum of its files; wall seconds.
double reference(const Disc& d) {
  freshDest(d);
  const auto start = std::chrono::steady_clock::now();
  // The sums are taken over the source files, not the copy, so the reference reads the disc twice.
  // A failure of either program gives -1.
  std::vector<std::string> sums = {"/usr/bin/sha1sum", "-b"};
  sums.insert(sums.end(), d.hostFiles.begin(), d.hostFiles.end());
  if (!run({"/usr/bin/cp", "-r", d.folder.string(), d.dest.string()}) || !run(sums)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Built on the first call and shared by all benchmarks after that; set-up failures abort.
const Disc& disc() {
  static const Disc made = [] {
    Disc d;
    uint64_t mib = 256;
    // Unset or empty keeps 256; text without a leading number gives 0, and then no DATA files are
    // written.
    if (const char* v = std::getenv("ZANT_BENCH_INSTALL_MIB"); v && *v) mib = std::strtoull(v, nullptr, 10);
    std::string pattern = (fs::temp_directory_path() / "zant-bench-install-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    d.dir = pattern;
    madeDir = d.dir;
    d.folder = d.dir / "disc";
    d.image = d.dir / "disc.iso";
    d.dest = d.dir / "copy";
    fs::create_directories(d.folder / "DATA");
    std::ofstream(d.folder / "SYSTEM.CNF", std::ios::binary) << "BOOT2 = cdrom0:\\SLUS_999.17;1\r\n";
    uint64_t left = mib << 20;
    uint32_t x = 12345;
    std::vector<char> chunk(1 << 20);
    for (int i = 0; left > 0; ++i) {
      // Sizes step by 7 MiB modulo 48: 1, 8, 15, 22, 29, 36, 43, 2 and so on. The last file is cut
      // to what is left: with 256 MiB, file 12 would be 37 MiB but gets 22.
      const uint64_t size = std::min<uint64_t>(left, uint64_t(1 + (i * 7) % 48) << 20);
      char name[32];
      std::snprintf(name, sizeof name, "DATA/F%03d.BIN", i);
      std::ofstream out(d.folder / name, std::ios::binary);
      for (uint64_t written = 0; written < size; written += chunk.size()) {
        // x runs on across chunks and files, so their contents differ, while the fixed seed makes
        // them the same on every run. Bits 16 to 23 are taken because the low bits of such a
        // generator repeat quickly.
        for (char& c : chunk) c = char((x = x * 1103515245u + 12345u) >> 16);
        out.write(chunk.data(), std::streamsize(std::min<uint64_t>(chunk.size(), size - written)));
      }
      left -= size;
    }
    if (!run({"/usr/bin/genisoimage", "-quiet", "-o", d.image.string(), d.folder.string()})) std::abort();
    std::string error;
    const GameInfo game;
    d.folderListing.path = d.folder;
    d.imageListing.path = d.image;
    d.imageListing.isImage = true;
    if (!zant::launcher::listFolder(d.folder, d.folderListing.files, error, game) ||
        !zant::launcher::listImage(d.image, d.imageListing.files, error, game)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    for (DiscListing* l : {&d.folderListing, &d.imageListing})
      for (const auto& f : l->files) l->totalBytes += f.size;
    for (const auto& f : d.folderListing.files) d.hostFiles.push_back(f.hostPath.string());
    d.bytes = d.folderListing.totalBytes;

    // Warm the page cache with one untimed run, then the reference's median.
    reference(d);
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) times.push_back(reference(d));
    std::sort(times.begin(), times.end());
    // The middle of three sorted times. A failed run's -1 sorts first; with two failures the
    // median is -1 and report leaves the ratio out.
    d.referenceSeconds = times[1];
    freshDest(d);
    return d;
  }();
  return made;
}

// seconds is the mean time of one iteration.
void report(benchmark::State& state, double seconds) {
  const Disc& d = disc();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
  state.counters["disc_MiB"] = double(d.bytes) / double(1 << 20);
  if (seconds > 0 && d.referenceSeconds > 0) state.counters["vs_cp_sha1sum"] = seconds / d.referenceSeconds;
}

// Only copyDiscFiles is on the clock; clearing the destination falls outside it.
void copyWithDigests(benchmark::State& state, const DiscListing& listing) {
  const Disc& d = disc();
  double total = 0;
  for (auto _ : state) {
    freshDest(d);
    zant::launcher::DigestMap digests;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = zant::launcher::copyDiscFiles(listing, d.dest, [](uint64_t, uint64_t) { return true; }, error,
                                                  &digests);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(s);
    total += s;
    benchmark::DoNotOptimize(digests);
  }
  report(state, total / double(state.iterations()));
}

void BM_CopyWithDigestsFromFolder(benchmark::State& state) { copyWithDigests(state, disc().folderListing); }
void BM_CopyWithDigestsFromImage(benchmark::State& state) { copyWithDigests(state, disc().imageListing); }

// The reference measured against its own earlier median, so its ratio shows the spread between
// runs.
void BM_CpAndSha1sum(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const double s = reference(disc());
    if (s < 0) {
      state.SkipWithError("cp or sha1sum failed");
      return;
    }
    state.SetIterationTime(s);
    total += s;
  }
  report(state, total / double(state.iterations()));
}

// Manual time makes the library use SetIterationTime's values instead of timing the whole loop
// body, clean-up included.
BENCHMARK(BM_CopyWithDigestsFromFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyWithDigestsFromImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CpAndSha1sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the made disc can be deleted after the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!madeDir.empty()) fs::remove_all(madeDir, ec);
  return 0;
}
