// The launcher window's main-thread cost per frame: the kit's gallery (every
// piece at once) in a 1920 x 1080 window, from the frame's start to its
// present. Counted in the main thread's own CPU time, so neither the pacing
// wait nor the software rasteriser's threads are in it. Runs on a private
// Xvfb of 2560 x 1440 (the test build's display).
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>

#include "launcher/driver.h"
#include "launcher/window/app.h"
#include "launcher/window/look.h"
#include "platform/window.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"

namespace lk = zant::launcher::look;
namespace p = zant::platform;

static void BM_GalleryFrame1080(benchmark::State& state) {
  zant::test::XServer::setScreenSize(2560, 1440);
  if (!zant::test::XServer::instance().available()) {
    state.SkipWithError("no display");
    return;
  }
  zant::test::useTestGame();
  zant::launcher::LauncherContext context;
  if (!lk::openWindow("bench", context.fonts)) {
    state.SkipWithError("no window");
    return;
  }
  p::setTargetFps(0);
  p::setVsync(false);
  p::setWindowSize(1920, 1080);
  {
    auto page = std::make_unique<zant::test::GalleryPage>(context);
    // The resize and the atlas bake at 1.5 happen in these frames.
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
}
BENCHMARK(BM_GalleryFrame1080)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
