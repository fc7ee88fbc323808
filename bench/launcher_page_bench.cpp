// The Launcher page's main-thread cost per frame with the Settings sheet open
// on the Controls tab (its setting rows and all 24 binding rows) in a
// 1920 x 1080 window, from the frame's start to its present, counted in the
// main thread's own CPU time. Runs on a private Xvfb of 2560 x 1440.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>

#include "bench/launcher_page_frames.h"
#include "launcher/driver.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"


static void BM_SettingsControlsFrame1080(benchmark::State& state) {
  zant::test::XServer::setScreenSize(2560, 1440);
  if (!zant::test::XServer::instance().available()) {
    state.SkipWithError("no display");
    return;
  }
  zant::test::useTestGame();
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "settings:2", 1);  // Graphics, Sound, Controls, System
  setenv("ZANT_SETTINGS", "/nonexistent/zant-bench/settings.ini", 1);
  zant::bench::timeLauncherPageFrames(state);
  unsetenv("SKORVANHEL2_LAUNCHER_OPEN");
}
BENCHMARK(BM_SettingsControlsFrame1080)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
