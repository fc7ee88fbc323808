// The CPU side of the two executors: recording one draw pass, and a batch of
// eight draws with its submission, through the OpenGL executor (on the
// renderer's second context, llvmpipe) and the Vulkan one (lavapipe, a
// device without a surface). The OpenGL ones need a display (xvfb-run).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_vulkan_executor.h"
#include "gpu/vulkan_device.h"
#include "platform/shared_context.h"
#include "platform/window.h"

namespace {

const GSGpu::SurfaceDesc kTarget{GSGpu::kColourTarget, 64, 64, 1, 1};

std::vector<GSGpu::Vertex> quad() {
  auto at = [](float x, float y) { return GSGpu::Vertex{x, y, 0, 0, 0, 1, 200, 100, 50, 0x80, 0}; };
  return {at(0, 0), at(64, 0), at(0, 64), at(64, 0), at(64, 64), at(0, 64)};
}

GSGpu::DrawCall call() {
  GSGpu::DrawCall c;
  c.target = 1;
  c.targetDesc = kTarget;
  c.scissorWidth = c.scissorHeight = 64;
  c.uniforms.uToClip[0] = c.uniforms.uToClip[1] = 2.f / 64.f;
  c.uniforms.uToClip[2] = c.uniforms.uToClip[3] = -1.f;
  c.vertexCount = 6;
  c.passCount = 1;
  c.passes[0].blend = 1;
  return c;
}

// Draw passes recorded one after another; a submission every 256.
void drawPasses(benchmark::State& state, GSGpu::Executor& ex) {
  ex.defineSurface(1, kTarget);
  const std::vector<GSGpu::Vertex> v = quad();
  const GSGpu::DrawCall c = call();
  ex.beginBatch(v.data(), v.size());
  int n = 0;
  for (auto _ : state) {
    ex.draw(c);
    if (++n % 256 == 0) {
      ex.endBatch();
      ex.beginBatch(v.data(), v.size());
    }
  }
  ex.endBatch();
  ex.stop();
}

// A batch of eight draws and its submission.
void batches(benchmark::State& state, GSGpu::Executor& ex) {
  ex.defineSurface(1, kTarget);
  const std::vector<GSGpu::Vertex> v = quad();
  const GSGpu::DrawCall c = call();
  for (auto _ : state) {
    ex.beginBatch(v.data(), v.size());
    for (int i = 0; i < 8; ++i) ex.draw(c);
    ex.endBatch();
  }
  ex.stop();
}

struct VulkanRig {
  zant::video::VulkanDevice device;
  std::unique_ptr<GSGpu::vulkan::VulkanExecutor> executor;
  bool ready = false;
  VulkanRig() {
    std::string error;
    if (!device.createWithoutSurface(error)) return;
    zant::video::publishVulkanDevice(&device);
    executor = std::make_unique<GSGpu::vulkan::VulkanExecutor>();
    ready = executor->start();
  }
  ~VulkanRig() {
    executor.reset();
    zant::video::publishVulkanDevice(nullptr);
  }
};

// The OpenGL executor on the second context, made current on this thread.
struct GlRig {
  std::unique_ptr<GSGpu::gl::GlExecutor> executor;
  bool ready = false;
  GlRig() {
    zant::platform::WindowFlags flags;
    flags.hidden = true;
    if (!zant::platform::windowReady() && !zant::platform::openWindow(64, 64, "bench", flags)) return;
    if (!GSGpu::ensureSecondGlContext()) return;
    GSGpu::secondGlContext()->makeCurrent();
    executor = std::make_unique<GSGpu::gl::GlExecutor>();
    ready = executor->start();
  }
  ~GlRig() {
    executor.reset();
    if (GSGpu::secondGlContext()) GSGpu::secondGlContext()->release();
  }
};

template <class Rig, void (*Body)(benchmark::State&, GSGpu::Executor&)>
void run(benchmark::State& state) {
  Rig rig;
  if (!rig.ready) {
    state.SkipWithError("the executor could not start");
    return;
  }
  Body(state, *rig.executor);
}

}  // namespace

BENCHMARK(run<VulkanRig, drawPasses>)->Name("BM_VulkanDrawPass");
BENCHMARK(run<GlRig, drawPasses>)->Name("BM_GlDrawPass");
BENCHMARK(run<VulkanRig, batches>)->Name("BM_VulkanBatchOfEight")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<GlRig, batches>)->Name("BM_GlBatchOfEight")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
