// The Setup page's main-thread frame while its install thread copies a
// 2 GiB disc image. BM_SetupWindowFrameDuringInstall runs the page itself in
// the launcher window (a private Xvfb of 1920 x 1080, the window 1280 x 720,
// paced at 60 frames a second), driven by its automation variables to the
// install; the frames counted are those while the staging folder exists.
// BM_SetupModelFrameDuringInstall is the page's decisions alone, without
// drawing. The counters are the frames' wall times (from one frame's start
// to the next's, so the pacing wait is in them) and the main thread's CPU
// time per frame: median, 99th percentile and maximum in milliseconds (the
// aim: p99 below 20 ms).
//
// The image (made once with genisoimage from the synthetic disc's boot file
// and 2 GiB of data files; ZANT_BENCH_SETUP_MIB changes the size) is
// installed into a fresh base for each run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/driver.h"
#include "launcher/install_state.h"
#include "launcher/pages/setup_page.h"
#include "launcher/window/app.h"
#include "launcher/window/look.h"
#include "platform/window.h"
#include "launcher/pages/setup_model.h"
#include "runtime/settings.h"
#include "tests/launcher/window/window_support.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/platform/x_server.h"
#include "tests/support/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using zant::launcher::SetupModel;

// `game` is handed out by address through setGameInfo and `image` lies inside `dir`, so one
// BigDisc has to stay alive for as long as a benchmark uses either.
struct BigDisc {
  zant::test::TempDir dir;
  fs::path image;
  GameInfo game;
};

// Made on the first call and shared after that, so both benchmarks install the same image and
// neither rebuilds it. They call this before their timing loops, which keeps the writing out of
// the figures.
const BigDisc& bigDisc() {
  static BigDisc* made = [] {
    auto* d = new BigDisc;
    const auto& small = zant::test::syntheticDisc();
    d->game = small.game();
    uint64_t mib = 2048;
    // Text that is not a number gives 0, and the loop below then writes no data file.
    if (const char* v = std::getenv("ZANT_BENCH_SETUP_MIB")) mib = std::strtoull(v, nullptr, 10);
    const fs::path folder = d->dir.path() / "disc";
    zant::test::writeTree(folder, {{"SYSTEM.CNF", small.plain.at("SYSTEM.CNF")},
                                   {zant::test::kBootName, small.plain.at(zant::test::kBootName)}});
    fs::create_directories(folder / "DATA");
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    const uint64_t perFile = 512;
    // Splits the size into files of at most 512 MiB: 2048 gives four full ones, 1300 gives 512,
    // 512 and 276. The condition also keeps the subtraction in the inner loop from going below
    // zero.
    for (uint64_t part = 0; part * perFile < mib; ++part) {
      std::ofstream out(folder / "DATA" / ("PART" + std::to_string(part) + ".BIN"), std::ios::binary);
      for (uint64_t m = 0; m < std::min(perFile, mib - part * perFile); ++m) {
        // Neighbouring blocks of a file differ in their first byte; the value comes round again
        // after 256 blocks.
        block[0] = static_cast<char>(m);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    d->image = d->dir.path() / "disc.iso";
    zant::test::makeIsoWithGenisoimage(folder, d->image, {"-V", "TESTQUEST"});
    fs::remove_all(folder);
    return d;
  }();
  return *made;
}

// Takes the nearest rank from a sorted copy, so the caller's samples keep their order. With 200
// samples, p = 0.99 gives 197.01 + 0.5, cut to index 197; p = 1.0 gives the last one. No samples
// give 0, which is what the counters show when a run stops before its first frame.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void BM_SetupModelFrameDuringInstall(benchmark::State& state) {
  const BigDisc& disc = bigDisc();
  zant::launcher::testing::setGameInfo(&disc.game);
  std::vector<double> frames;
  for (auto _ : state) {
    zant::test::TempDir baseDir;
    zant::settings::testing::reset();
    // Declared after `baseDir`, so the page is destroyed before its base folder is removed.
    SetupModel page(baseDir.path() / "base");
    page.add({disc.image});
    // Waits, outside the measured time, until the pending list is empty; the check below needs the
    // outcome.
    while (!page.pending.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      page.collectAdded();
    }
    if (!page.discAdded()) {
      state.SkipWithError("the image was not taken");
      break;
    }
    page.enter(SetupModel::Install);
    page.press(1);
    const auto started = std::chrono::steady_clock::now();
    auto next = started;
    while (page.step == SetupModel::Installing) {
      const auto t0 = std::chrono::steady_clock::now();
      page.beginFrame({});
      const auto row = page.buttons();
      page.footerResult(page.press(page.pickButton(row, -1, {})));
      benchmark::DoNotOptimize(page.railItems());
      benchmark::DoNotOptimize(page.stepTexts());
      benchmark::DoNotOptimize(page.contents(std::chrono::duration<double>(t0 - started).count()));
      page.endFrame();
      // Taken before the sleep, so these samples hold the frame's work alone and no pacing wait.
      frames.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // The deadline moves on by a fixed 1/60 s, not from the current time: after a late frame
      // sleep_until returns at once until the schedule is caught up.
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (page.step != SetupModel::Done) state.SkipWithError(page.installError.c_str());
  }
  state.counters["frames"] = static_cast<double>(frames.size());
  state.counters["p50_ms"] = percentile(frames, 0.5);
  state.counters["p99_ms"] = percentile(frames, 0.99);
  state.counters["max_ms"] = percentile(frames, 1.0);
  zant::launcher::testing::setGameInfo(nullptr);
}
// Both iterations put their frames in one list, so the percentiles cover two installs. The
// reported time is what SetIterationTime gets, which leaves out adding the disc.
BENCHMARK(BM_SetupModelFrameDuringInstall)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SetupWindowFrameDuringInstall(benchmark::State& state) {
  namespace lk = zant::launcher::look;
  zant::test::XServer::setScreenSize(1920, 1080);
  // Checked before bigDisc(), so without a display this benchmark writes no image.
  if (!zant::test::XServer::instance().available()) {
    state.SkipWithError("no display");
    return;
  }
  const BigDisc& disc = bigDisc();
  zant::launcher::testing::setGameInfo(&disc.game);
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    zant::test::TempDir baseDir;
    const fs::path base = baseDir.path() / "base";
    zant::settings::testing::reset();
    // Set before makeSetupPage() so that the page finds them, and unset after the loop, as the
    // environment belongs to the whole process.
    zant::launcher::setGameEnv("SETUP_ADD", disc.image.string().c_str());
    zant::launcher::setGameEnv("SETUP_AUTO", "3");
    zant::launcher::LauncherContext context;
    context.base = base;
    if (!lk::openWindow("bench", context.fonts)) {
      state.SkipWithError("no window");
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    {
      // The inner block destroys the page before closeWindow() and before the install's result is
      // read.
      auto page = zant::launcher::makeSetupPage(context);
      const fs::path staging = zant::launcher::stagingDir(base);
      bool seen = false;
      auto last = std::chrono::steady_clock::now();
      // A bound for an install that never starts or ends: at 60 frames a second, 100000 frames are
      // about 28 minutes.
      for (int frame = 0; frame < 100000 && lk::beginFrame(); ++frame) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = zant::test::threadCpuSeconds();
        page->frame();
        lk::endFrame();
        const double c1 = zant::test::threadCpuSeconds();
        // Looked up after `c1`, so this file system call is not in the frame's CPU time.
        const bool copying = fs::exists(staging);
        // The first frame that finds the folder is left out, since its interval began before the
        // copy. If the folder appears in frame 11, the first sample comes in frame 12: the wall
        // time from the start of 11 to the start of 12, and the CPU time of 12.
        if (copying && seen) {
          wall.push_back(std::chrono::duration<double, std::milli>(t0 - last).count());
          cpu.push_back((c1 - c0) * 1000.0);
        }
        last = t0;
        if (seen && !copying) break;
        seen = seen || copying;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    lk::closeWindow();
    // The loop can end for other reasons than success, so the install state decides whether the
    // figures count.
    if (!zant::launcher::installState(base).installed) state.SkipWithError("the install did not finish");
  }
  ::unsetenv(zant::launcher::envName("SETUP_ADD").c_str());
  ::unsetenv(zant::launcher::envName("SETUP_AUTO").c_str());
  state.counters["frames"] = static_cast<double>(wall.size());
  state.counters["wall_p50_ms"] = percentile(wall, 0.5);
  state.counters["wall_p99_ms"] = percentile(wall, 0.99);
  state.counters["wall_max_ms"] = percentile(wall, 1.0);
  state.counters["cpu_p50_ms"] = percentile(cpu, 0.5);
  state.counters["cpu_p99_ms"] = percentile(cpu, 0.99);
  state.counters["cpu_max_ms"] = percentile(cpu, 1.0);
  zant::launcher::testing::setGameInfo(nullptr);
}
BENCHMARK(BM_SetupWindowFrameDuringInstall)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
