// The GPU renderer's CPU side: replaying one draw record, handing a batch to
// the worker (a worker whose executor draws nothing), and a read request's
// round trip through the OpenGL executor.
#include <benchmark/benchmark.h>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_renderer.h"
#include "platform/window.h"

namespace {

// Accepts every call and does nothing with it, so BM_BatchHandOff times the renderer and its
// worker without any graphics API. It needs no window or display.
class SilentExecutor : public GSGpu::Executor {
 public:
  bool start() override { return true; }
  void stop() override {}
  void beginBatch(const GSGpu::Vertex*, size_t) override {}
  void endBatch() override {}
  void defineSurface(uint32_t, const GSGpu::SurfaceDesc&) override {}
  void resizeSurface(uint32_t, const GSGpu::SurfaceDesc&, const GSGpu::SurfaceDesc&) override {}
  void destroySurface(uint32_t) override {}
  void uploadSurface(uint32_t, int32_t, int32_t, bool, const uint8_t*) override {}
  void writeSurfaceRows(uint32_t, const GSGpu::SurfaceDesc&, bool, int32_t, int32_t, int32_t, int32_t,
                        const uint8_t*) override {}
  void copyToScratch(uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  // Consuming a field of the call keeps the compiler from treating the prepared draw as unused.
  void draw(const GSGpu::DrawCall& call) override { benchmark::DoNotOptimize(call.passCount); }
  // The three read methods leave the output buffer untouched, so a benchmark that needs real
  // pixels must use another executor, as BM_ReadBackRoundTrip does.
  void readPixels(uint32_t, int32_t, int32_t, int32_t, int32_t, uint8_t*, int32_t) override {}
  void readScaledRows(uint32_t, const GSGpu::SurfaceDesc&, int32_t, int32_t, int32_t, int32_t, uint8_t*) override {}
  void readDepth(uint32_t, const GSGpu::SurfaceDesc&, int32_t, int32_t, int32_t, int32_t, uint32_t*) override {}
  void presentCopy(uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
};

// A draw with texture, depth test, alpha test and blending all switched on, so a replay has many
// states to translate. The scissor edges are inclusive: 639 and 447 cover a 640 x 448 target.
GSGpu::DrawRecord texturedBlend() {
  GSGpu::DrawRecord r;
  r.target = 1, r.depth = 2, r.texture = 3, r.ztst = 2, r.writeRgb = 1, r.writeAlpha = 1;
  r.scissorX1 = 639, r.scissorY1 = 447, r.textureSource = 1, r.texWidth = 256, r.texHeight = 256;
  r.abe = 1, r.blendA = 0, r.blendB = 1, r.blendC = 0, r.blendD = 1, r.ate = 1, r.atst = 5, r.afail = 1;
  return r;
}

void BM_ReplayDraw(benchmark::State& state) {
  // The keys 1, 2 and 3 are the ids that texturedBlend names as target, depth and texture, so all
  // three have an entry here.
  const GSGpu::SurfaceMap surfaces = {{1, {0, 640, 448, 2, 2}}, {2, {1, 640, 448, 2, 2}}, {3, {2, 256, 256, 1, 1}}};
  const GSGpu::DrawRecord record = texturedBlend();
  const GSGpu::Command command;
  for (auto _ : state) {
    GSGpu::DrawReplay out = GSGpu::Renderer::replayDraw(record, 0, 6, command, surfaces, 0, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReplayDraw);

// One batch of 64 draws over 384 vertices, submitted and replayed.
void BM_BatchHandOff(benchmark::State& state) {
  auto renderer = GSGpu::Renderer::startWith([] { return std::make_unique<SilentExecutor>(); });
  // The contents do not matter, because SilentExecutor ignores vertices; only the cost of
  // appending them counts.
  std::vector<GSGpu::Vertex> vertices(6);
  // Appended before the loop, so the definition of surface 1 comes ahead of the first draw that
  // targets it.
  GSGpu::Command& define = renderer->appendCommand(GSGpu::Op::DefineSurface);
  define.surface = 1, define.width = 640, define.height = 448;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      renderer->appendVertices(vertices.data(), vertices.size());
      renderer->state().batch.draws.push_back(texturedBlend());
      GSGpu::Command& c = renderer->appendCommand(GSGpu::Op::Draw);
      // Offset and index count from the start of the batch, so they begin again at 0 in each
      // iteration. Draw 10 takes vertices 60 to 65 and record 10, which holds only while each step
      // appends six vertices, one record and one command.
      c.offset = uint64_t(i) * 6, c.length = 6, c.drawIndex = uint32_t(i);
    }
    renderer->submitBatch();
  }
  GSGpu::destroyRenderer(renderer);
}
BENCHMARK(BM_BatchHandOff);

}  // namespace

namespace {

// A read-back of 64 x 64 pixels through the OpenGL executor: the request, the
// worker's replay and the answer (needs a display; llvmpipe under Xvfb).
void BM_ReadBackRoundTrip(benchmark::State& state) {
  zant::platform::WindowFlags flags;
  flags.hidden = true;
  // The window is opened first, and the second context is tried only if that succeeded.
  if (!zant::platform::openWindow(64, 64, "bench", flags) || !GSGpu::ensureSecondGlContext()) {
    state.SkipWithError("no OpenGL window");
    return;
  }
  auto renderer = GSGpu::Renderer::startWith([] { return std::make_unique<GSGpu::gl::GlExecutor>(); });
  // The requests below name surface 1, so it is defined before them; their 64 x 64 rectangle at 0,
  // 0 lies inside it.
  GSGpu::Command& define = renderer->appendCommand(GSGpu::Op::DefineSurface);
  define.surface = 1, define.width = 640, define.height = 448;
  for (auto _ : state) {
    auto reading = renderer->requestReadBack(1, 0, 0, 64, 64);
    // The bytes may be touched only after the wait. With one request outstanding at a time, the
    // result is latency and not peak throughput.
    reading->wait();
    benchmark::DoNotOptimize(reading->bytes.data());
  }
  // The renderer goes first and the window last, since the executor works with OpenGL objects that
  // depend on the window's contexts.
  GSGpu::destroyRenderer(renderer);
  GSGpu::testing::reset();
  zant::platform::closeWindow();
}
BENCHMARK(BM_ReadBackRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
