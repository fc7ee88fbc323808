// The Launcher page's main-thread cost per frame with the Settings sheet open
// on the Controls tab (its setting rows and all 24 binding rows) in a
// 1920 x 1080 window, from the frame's start to its present, counted in the
// main thread's own CPU time. Runs on a private Xvfb of 2560 x 1440.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <memory>

#include "launcher/driver.h"
#include "launcher/pages/launcher_page.h"
#include "launcher/window/app.h"
#include "launcher/window/look.h"
#include "platform/window.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"

namespace lk = zant::launcher::look;
namespace p = zant::platform;

static void BM_SettingsControlsFrame1080(benchmark::State& state) {
  zant::test::XServer::setScreenSize(2560, 1440);
  if (!zant::test::XServer::instance().available()) {
    state.SkipWithError("no display");
    return;
  }
  zant::test::useTestGame();
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "settings:2", 1);  // Graphics, Sound, Controls, System
  setenv("ZANT_SETTINGS", "/nonexistent/zant-bench/settings.ini", 1);
  zant::launcher::LauncherContext context;
  if (!lk::openWindow("bench", context.fonts)) {
    state.SkipWithError("no window");
    return;
  }
  p::setTargetFps(0);
  p::setVsync(false);
  p::setWindowSize(1920, 1080);
  {
    auto page = zant::launcher::makeLauncherPage(context);
    for (int i = 0; i < 30 && lk::beginFrame(); ++i) {
      page->frame();
      lk::endFrame();
    }
    if (p::screenWidth() != 1920 || p::screenHeight() != 1080) state.SkipWithError("the window did not grow");
    for (auto _ : state) {
      const double start = zant::test::threadCpuSeconds();
      if (!lk::beginFrame()) break;
      page->frame();
      lk::endFrame();
      state.SetIterationTime(zant::test::threadCpuSeconds() - start);
    }
  }
  lk::closeWindow();
  unsetenv("SKORVANHEL2_LAUNCHER_OPEN");
}
BENCHMARK(BM_SettingsControlsFrame1080)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
