// Start-up of the program's command-line verbs, each run as a process of its
// own: `--help`, and `--check` on a 700 MiB image made by genisoimage at
// start-up, beside isoinfo -d and sha1sum of the boot file doing the same
// work. The three are run in turn in each iteration, the order turning every
// round, so that their ratios hold on a shared machine; the time is
// `--check`'s, the counters are milliseconds a run and the ratios to the
// isoinfo pair.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Image {
  zant::test::TempDir dir;
  fs::path path, bootFile;
};

Image& image() {
  static std::unique_ptr<Image> made = [] {
    auto img = std::make_unique<Image>();
    const fs::path src = img->dir.path() / "src";
    fs::create_directories(src);
    std::ofstream(src / "SYSTEM.CNF", std::ios::binary) << "BOOT2 = cdrom0:\\SLUS_999.17;1\r\nVER = 1.00\r\n"
                                                           "VMODE = NTSC\r\n";
    {
      std::ofstream boot(src / "SLUS_999.17", std::ios::binary);
      std::string bytes(3u << 20, '\0');
      for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char((k * 2654435761u) >> 13);
      boot.write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::ofstream(src / "DATA.BIN", std::ios::binary) << "data";
    fs::resize_file(src / "DATA.BIN", 700ull << 20);  // sparse on the source side
    img->bootFile = src / "SLUS_999.17";
    img->path = img->dir.path() / "disc.iso";
    const zant::test::ProcessResult r = zant::test::runProcess(
        "/usr/bin/genisoimage", {"/usr/bin/genisoimage", "-quiet", "-o", img->path.string(), src.string()});
    if (r.exitCode != 0) std::abort();
    fs::remove(src / "DATA.BIN");
    return img;
  }();
  return *made;
}

double runMs(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  zant::test::runProcess(args[0], args);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_VerbStartAgainstIsoinfo(benchmark::State& state) {
  const Image& img = image();
  // ZANT_BENCH_PROGRAM names another build of the program to measure.
  const char* other = std::getenv("ZANT_BENCH_PROGRAM");
  const std::string program = other && *other ? other : ZANT_PROGRAM_PATH;
  const std::vector<std::vector<std::string>> runs = {
      {program, "--help"},
      {program, "--check", img.path.string()},
      {"/usr/bin/isoinfo", "-d", "-i", img.path.string()},
      {"/usr/bin/sha1sum", img.bootFile.string()},
  };
  double ms[4] = {};
  unsigned round = 0;
  for (auto _ : state) {
    double check = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned which = (k + round) % 4;
      const double t = runMs(runs[which]);
      ms[which] += t;
      if (which == 1) check = t;
    }
    ++round;
    state.SetIterationTime(check / 1000.0);
  }
  const double n = double(state.iterations());
  const double peer = (ms[2] + ms[3]) / n;
  state.counters["help_ms"] = ms[0] / n;
  state.counters["check_ms"] = ms[1] / n;
  state.counters["isoinfo_sha1sum_ms"] = peer;
  state.counters["help_ratio"] = ms[0] / n / peer;
  state.counters["check_ratio"] = ms[1] / n / peer;
}
BENCHMARK(BM_VerbStartAgainstIsoinfo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
