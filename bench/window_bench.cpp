// The window's frame road: pacing to 60 frames per second, and the cost of one
// 640 x 512 frame upload and draw. Needs a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/gl_texture.h"
#include "platform/window.h"

namespace p = zant::platform;

namespace {

bool openBenchWindow(benchmark::State& state) {
  std::string reason;
  if (!p::openWindow(640, 512, "bench", {.alwaysRun = true, .hidden = true}, &reason)) {
    state.SkipWithError(("no window: " + reason).c_str());
    return false;
  }
  return true;
}

}  // namespace

// Frames paced to 60 per second: the "fps" counter should read 60, never more,
// and "p99_ms", the 99th percentile of the intervals between frames, lie
// within 1 ms of 16.67 ms.
static void BM_PacedFrames(benchmark::State& state) {
  if (!openBenchWindow(state)) return;
  p::setTargetFps(60);
  p::Texture tex = p::loadTextureFilled(640, 512, {40, 80, 120, 255});
  std::vector<double> intervals;
  double last = p::clockSeconds();
  for (auto _ : state) {
    p::beginDrawing();
    p::clearBackground({0, 0, 0, 255});
    p::drawTexture(tex, {0, 0, 640, 512}, {0, 0, 640, 512});
    p::endDrawing();
    const double now = p::clockSeconds();
    intervals.push_back(now - last);
    last = now;
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  if (intervals.size() > 1) {
    intervals.erase(intervals.begin());  // the first frame starts the pacing
    std::sort(intervals.begin(), intervals.end());
    state.counters["p99_ms"] = 1000.0 * intervals[(intervals.size() - 1) * 99 / 100];
  }
  p::unloadTexture(tex);
  p::closeWindow();
}
BENCHMARK(BM_PacedFrames)->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

// One unpaced frame: upload a 640 x 512 picture, draw it, present.
static void BM_UploadAndDrawFrame(benchmark::State& state) {
  if (!openBenchWindow(state)) return;
  p::setTargetFps(0);
  std::vector<uint8_t> frame(640 * 512 * 4, 0x7F);
  p::Texture tex = p::loadTexture(640, 512, frame.data());
  for (auto _ : state) {
    frame[0]++;
    p::updateTexture(tex, frame.data());
    p::beginDrawing();
    p::drawTexture(tex, {0, 0, 640, 512}, {0, 0, 640, 512});
    p::endDrawing();
  }
  p::unloadTexture(tex);
  p::closeWindow();
}
BENCHMARK(BM_UploadAndDrawFrame)->UseRealTime()->Unit(benchmark::kMillisecond);
