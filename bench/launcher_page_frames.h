#pragma once

// The Launcher page's frames timed as the launcher benchmarks count them: a
// 1920 x 1080 window, 30 frames to settle, then each frame from its start to
// its present in the main thread's own CPU time (manual time). The page opens
// on whatever SKORVANHEL2_LAUNCHER_OPEN names.

#include <benchmark/benchmark.h>

#include "launcher/pages/launcher_page.h"
#include "launcher/window/app.h"
#include "launcher/window/look.h"
#include "platform/window.h"
#include "tests/launcher/window/window_support.h"

namespace zant::bench {

inline void timeLauncherPageFrames(benchmark::State& state) {
  namespace lk = zant::launcher::look;
  namespace p = zant::platform;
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
}

}  // namespace zant::bench
