// Applying a large xdelta3 patch: our --patch command against `xdelta3 -d` on
// the same files, wall time and peak memory of each, both run as processes of
// their own; and the decoder alone (result discarded) against `xdelta3 -d -J`.
//
// The target is ZANT_BENCH_VCDIFF_MIB MiB (default 256), made from a source of
// the same size by insertions, deletions and moved blocks (few and long with
// ZANT_BENCH_VCDIFF_MOVES=1); the patch uses LZMA
// secondary compression. The files are made once, in the temporary folder.
// ZANT_BENCH_VCDIFF_LEVEL=1..9 is xdelta3's compression level for making the
// patch: for 1 GiB of many small edits its default takes over ten minutes and
// 1 about five (a patch half the target's size); with
// ZANT_BENCH_VCDIFF_MOVES=1 the default takes seconds.
// ZANT_BENCH_VCDIFF_KEEP=<folder> makes the files there, or uses the ones
// already there, and leaves them: two builds then run on the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/vcdiff_file.h"
#include "launcher/verbs.h"
#include "tests/launcher/vcdiff_corpus.h"

namespace {

namespace fs = std::filesystem;

fs::path madeDir;  // removed at the end, once made

struct Files {
  fs::path dir, source, target, patch, result;
  uint64_t targetSize = 0, patchSize = 0;
};

// Runs a program (no shell), its output to /dev/null; wall seconds and the
// child's peak resident memory in bytes, and its user seconds. fork rather
// than vfork: a vfork child's exec would hand this process's own peak on to
// the child's count.
bool runTimed(const std::vector<std::string>& args, double& seconds, double& peakBytes, double* userSeconds = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  malloc_trim(0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peakBytes = double(usage.ru_maxrss) * 1024.0;
  if (userSeconds) *userSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

const Files& files() {
  static const Files f = [] {
    Files f;
    uint64_t mib = 256;
    if (const char* v = std::getenv("ZANT_BENCH_VCDIFF_MIB"); v && *v) mib = std::strtoull(v, nullptr, 10);
    const char* keep = std::getenv("ZANT_BENCH_VCDIFF_KEEP");
    if (keep && *keep) {
      f.dir = keep;
      fs::create_directories(f.dir);
    } else {
      std::string pattern = (fs::temp_directory_path() / "zant-bench-vcdiff-XXXXXX").string();
      if (!mkdtemp(pattern.data())) std::abort();
      f.dir = pattern;
      madeDir = f.dir;
    }
    f.source = f.dir / "source.bin";
    f.target = f.dir / "target.bin";
    f.patch = f.dir / "change.vcdiff";
    f.result = f.dir / "result.bin";
    double s, m;
    std::error_code ec;
    if (!madeDir.empty() || !fs::exists(f.patch, ec)) {
      const std::string source = zant::test::vcd::corpusSource(size_t(mib) << 20, 1);
      writeBytes(f.source, source);
      // ZANT_BENCH_VCDIFF_MOVES=1: a target of few, long moves of the
      // source's blocks (a re-laid-out disc) rather than many small edits.
      const char* moves = std::getenv("ZANT_BENCH_VCDIFF_MOVES");
      const std::string target = moves && *moves == '1'
                                     ? zant::test::vcd::corpusTarget(source, size_t(mib) / 8 + 1, 2)
                                     : zant::test::vcd::corpusTarget(source, size_t(mib) * 100, 2);
      writeBytes(f.target, target);
      std::vector<std::string> encode = {"/usr/bin/xdelta3", "-e", "-f", "-S", "lzma"};
      if (const char* level = std::getenv("ZANT_BENCH_VCDIFF_LEVEL"); level && *level >= '1' && *level <= '9')
        encode.push_back(std::string("-") + *level);
      encode.insert(encode.end(), {"-s", f.source.string(), f.target.string(), f.patch.string()});
      if (!runTimed(encode, s, m)) std::abort();
    }
    f.targetSize = fs::file_size(f.target);
    f.patchSize = fs::file_size(f.patch);
    // One untimed run of each, so that neither pays for the new files'
    // write-back or a cold page cache.
    runTimed({"/usr/bin/xdelta3", "-d", "-f", "-s", f.source.string(), f.patch.string(), f.result.string()}, s, m);
    runTimed({selfPath(), "--apply", f.patch.string(), f.source.string(), f.result.string()}, s, m);
    fs::remove(f.result);
    ::sync();
    return f;
  }();
  return f;
}

void report(benchmark::State& state, double peak) {
  const Files& f = files();
  state.counters["peak_MiB"] = peak / double(1 << 20);
  state.counters["target_MiB"] = double(f.targetSize) / double(1 << 20);
  state.counters["patch_MiB"] = double(f.patchSize) / double(1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.targetSize));
}

void BM_PatchCommand(benchmark::State& state) {
  const Files& f = files();
  double peak = 0;
  for (auto _ : state) {
    double s, m;
    fs::remove(f.result);  // both commands write a new file
    ::sync();
    if (!runTimed({selfPath(), "--apply", f.patch.string(), f.source.string(), f.result.string()}, s, m)) {
      state.SkipWithError("--patch failed");
      return;
    }
    state.SetIterationTime(s);
    peak = std::max(peak, m);
  }
  report(state, peak);
}

void BM_Xdelta3Decode(benchmark::State& state) {
  const Files& f = files();
  double peak = 0;
  for (auto _ : state) {
    double s, m;
    fs::remove(f.result);
    ::sync();
    if (!runTimed({"/usr/bin/xdelta3", "-d", "-f", "-s", f.source.string(), f.patch.string(), f.result.string()}, s,
                  m)) {
      state.SkipWithError("xdelta3 -d failed");
      return;
    }
    state.SetIterationTime(s);
    peak = std::max(peak, m);
  }
  report(state, peak);
}

// The two commands in turn, each writing a fresh file, the order swapped
// every round: on a shared machine the ratios hold where the rates do not.
// The time is our command's; the counters are ours over xdelta3's.
void BM_PatchAgainstXdelta3(benchmark::State& state) {
  const Files& f = files();
  const std::vector<std::string> ours = {selfPath(), "--apply", f.patch.string(), f.source.string(), f.result.string()};
  const std::vector<std::string> theirs = {"/usr/bin/xdelta3", "-d", "-f", "-s", f.source.string(), f.patch.string(),
                                           f.result.string()};
  double wall[2] = {}, user[2] = {}, peak[2] = {};
  unsigned round = 0;
  for (auto _ : state) {
    double ourWall = 0;
    for (unsigned k = 0; k < 2; ++k) {
      const unsigned who = (k + round) & 1;  // 0: ours
      double s, m, u;
      fs::remove(f.result);
      ::sync();
      if (!runTimed(who == 0 ? ours : theirs, s, m, &u)) {
        state.SkipWithError(who == 0 ? "--patch failed" : "xdelta3 -d failed");
        return;
      }
      wall[who] += s;
      user[who] += u;
      peak[who] = std::max(peak[who], m);
      if (who == 0) ourWall = s;
    }
    ++round;
    state.SetIterationTime(ourWall);
  }
  state.counters["wall_ratio"] = wall[0] / wall[1];
  state.counters["user_ratio"] = user[0] / user[1];
  state.counters["peak_ratio"] = peak[0] / peak[1];
  report(state, peak[0]);
}

// The decoder alone: the source read from its file, the result discarded.
class Discard : public zant::launcher::vcdiff::Target {
 public:
  bool write(const uint8_t*, uint64_t length, std::string*) override {
    bytes += length;
    return true;
  }
  bool read(uint64_t, uint8_t*, uint64_t) override { return false; }
  uint64_t bytes = 0;
};

void BM_DecodeOnly(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    zant::launcher::vcdiff::FileSource source;
    Discard target;
    std::string error;
    if (!source.open(f.source) ||
        !zant::launcher::vcdiff::apply(f.patch, source, target, [](uint64_t, uint64_t) { return true; }, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(target.bytes);
  }
  report(state, 0);
}

void BM_Xdelta3DecodeOnly(benchmark::State& state) {
  const Files& f = files();
  double peak = 0;
  for (auto _ : state) {
    double s, m;
    if (!runTimed({"/usr/bin/xdelta3", "-d", "-J", "-f", "-s", f.source.string(), f.patch.string()}, s, m)) {
      state.SkipWithError("xdelta3 -d -J failed");
      return;
    }
    state.SetIterationTime(s);
    peak = std::max(peak, m);
  }
  report(state, peak);
}

BENCHMARK(BM_PatchCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Xdelta3Decode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PatchAgainstXdelta3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Xdelta3DecodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The benchmark runs its own --patch command as a child process.
  if (argc == 5 && std::strcmp(argv[1], "--apply") == 0)
    return zant::launcher::vcdiff::patchCli(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!madeDir.empty()) fs::remove_all(madeDir, ec);
  return 0;
}
