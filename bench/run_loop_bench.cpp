// The run loop's main-thread work per host frame with a software picture:
// taking the frame from the GS (display parameters, finish, sync, output and
// the frame store), the staging copy, the texture upload and the draw, at
// 640 x 512 and 1280 x 1024; the time column is milliseconds per frame. Needs
// a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gs/gs_backend.h"
#include "tests/support/quiet_gs_backend.h"
#include "gs/gs_front_end.h"
#include "platform/gl_texture.h"
#include "platform/window.h"
#include "runtime/run_loop.h"

namespace p = zant::platform;

namespace {

// Hands out a ready frame of the chosen size, as a back end that has drawn it.
class ReadyFrames final : public zant::test::QuietGsBackend {
 public:
  explicit ReadyFrames(uint32_t w, uint32_t h) : width(w), height(h) {
    frame.assign(size_t(std::max<uint32_t>(w, 640)) * h * 4, 0x5A);
  }
  FrameImage outputFrame(const DisplayParams&) override {
    FrameImage f;
    f.rgba = frame;  // the copy a real back end's output makes
    f.width = width;
    f.height = height;
    return f;
  }

  uint32_t width, height;
  std::vector<uint8_t> frame;
};

struct Bench {
  uint32_t width, height;
  ReadyFrames backend;
  GsFrontEnd gs;
  uint64_t privileged[GsPriv::WORDS] = {};
  std::vector<uint8_t> tight;
  std::vector<uint8_t> staging = std::vector<uint8_t>(run_loop::kStagingBytes);
  p::Texture texture;

  Bench(uint32_t w, uint32_t h) : width(w), height(h), backend(w, h) {
    gs.bindMemory(nullptr, 0, privileged);
    gs.backend = &backend;
    privileged[GsPriv::PMODE] = 1;
  }
  bool fits() const { return width <= 640 && height <= 512; }
  void take() { run_loop::takeFrame(gs, nullptr); }
  // The staging copy (or the packed rows alone for a frame above 640 x 512).
  const uint8_t* copy() {
    std::lock_guard<std::mutex> lock(gs.pictureMutex);
    run_loop::packFrameRows(gs.lastPicture.rgba.data(), gs.lastPicture.rgba.size(), width, height, tight);
    if (!fits()) return tight.data();
    run_loop::stageFrame(tight.data(), width, height, staging.data());
    return staging.data();
  }
  void makeTexture() { texture = p::loadTextureFilled(fits() ? 640 : int(width), fits() ? 512 : int(height), {}); }
  void upload(const uint8_t* pixels) { p::updateTexture(texture, pixels); }
  void draw() {
    p::beginDrawing();
    p::clearBackground({0, 0, 0, 255});
    const run_loop::Rect r = run_loop::letterbox(int(width), int(height), p::screenWidth(), p::screenHeight(), 0.0f,
                                                 4.0f / 3.0f);
    p::drawTexture(texture, {0, 0, float(width), float(height)}, {r.x, r.y, r.width, r.height});
    p::endDrawing();
  }
};

bool openBenchWindow(benchmark::State& state) {
  std::string reason;
  if (!p::windowReady() && !p::openWindow(960, 720, "bench", {.alwaysRun = true, .hidden = true}, &reason)) {
    state.SkipWithError(("no window: " + reason).c_str());
    return false;
  }
  p::setTargetFps(0);
  return true;
}


}  // namespace

static void BM_Take(benchmark::State& state) {
  Bench b(uint32_t(state.range(0)), uint32_t(state.range(1)));
  for (auto _ : state) b.take();
}
BENCHMARK(BM_Take)->Args({640, 512})->Args({1280, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_Copy(benchmark::State& state) {
  Bench b(uint32_t(state.range(0)), uint32_t(state.range(1)));
  b.take();
  for (auto _ : state) benchmark::DoNotOptimize(b.copy());
}
BENCHMARK(BM_Copy)->Args({640, 512})->Args({1280, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_Upload(benchmark::State& state) {
  if (!openBenchWindow(state)) return;
  Bench b(uint32_t(state.range(0)), uint32_t(state.range(1)));
  b.take();
  const uint8_t* pixels = b.copy();
  b.makeTexture();
  for (auto _ : state) {
    b.upload(pixels);
    p::beginDrawing();
    p::endDrawing();  // the upload is done by the time the frame is presented
  }
  p::unloadTexture(b.texture);
}
BENCHMARK(BM_Upload)->Args({640, 512})->Args({1280, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_Draw(benchmark::State& state) {
  if (!openBenchWindow(state)) return;
  Bench b(uint32_t(state.range(0)), uint32_t(state.range(1)));
  b.take();
  b.makeTexture();
  b.upload(b.copy());
  for (auto _ : state) b.draw();
  p::unloadTexture(b.texture);
}
BENCHMARK(BM_Draw)->Args({640, 512})->Args({1280, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

// All four, as one host frame with a new emulated frame.
static void BM_WholeFrame(benchmark::State& state) {
  if (!openBenchWindow(state)) return;
  Bench b(uint32_t(state.range(0)), uint32_t(state.range(1)));
  b.makeTexture();
  for (auto _ : state) {
    b.take();
    b.upload(b.copy());
    b.draw();
  }
  p::unloadTexture(b.texture);
}
BENCHMARK(BM_WholeFrame)->Args({640, 512})->Args({1280, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
