// The Vulkan road on lavapipe: the main thread's time for one presented
// 640 x 512 frame (upload, draw, submit, present), and the device layer's
// descriptor-set allocation and return and pipeline lookup. The frame needs a
// display (run under xvfb-run); the others make a device without a surface.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/vulkan_backend.h"
#include "gpu/vulkan_context.h"
#include "gpu/vulkan_device.h"
#include "platform/window.h"

namespace p = zant::platform;
namespace video = zant::video;

namespace {

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

// "cpu_ms" is the main thread's own processor time per frame (lavapipe draws
// on threads of its own); the wall time includes waiting for them.
static void BM_VulkanPresentedFrame(benchmark::State& state) {
  std::string reason;
  if (!p::openWindow(640, 512, "bench", {.alwaysRun = true, .hidden = true}, &reason)) {
    state.SkipWithError(("no window: " + reason).c_str());
    return;
  }
  {
    video::Vulkan vulkan;
    vulkan.setVsync(false);
    std::string error;
    if (!vulkan.create(p::nativeWindow(), 640, 512, error)) {
      state.SkipWithError(("no Vulkan: " + error).c_str());
      p::closeWindow();
      return;
    }
    std::vector<uint8_t> frame(640 * 512 * 4);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    double cpu = 0.0;
    for (auto _ : state) {
      const double start = threadSeconds();
      vulkan.uploadFrame(frame.data(), 640, 512);
      vulkan.beginFrame(true);
      vulkan.drawFrame(false, 640, 512, 0, 0, 640, 512, false);
      vulkan.endFrame();
      cpu += threadSeconds() - start;
    }
    state.counters["cpu_ms"] = 1000.0 * cpu / double(std::max<int64_t>(state.iterations(), 1));
  }
  p::closeWindow();
}
BENCHMARK(BM_VulkanPresentedFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {

struct Headless {
  video::VulkanDevice device;
  bool made = false;
  std::string error;
  Headless() { made = device.createWithoutSurface(error); }
};

}  // namespace

// One texture set taken from the free list and one returned to it.
static void BM_VulkanDescriptorSetCycle(benchmark::State& state) {
  Headless h;
  if (!h.made) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  std::vector<VkDescriptorSet> warm;
  for (int i = 0; i < 64; ++i) warm.push_back(h.device.allocateTextureSet(0));
  {
    std::lock_guard<std::mutex> lock(h.device.descriptorLock);
    for (VkDescriptorSet s : warm) h.device.freeSets[0].push_back(s);
  }
  for (auto _ : state) {
    VkDescriptorSet s = h.device.allocateTextureSet(0);
    benchmark::DoNotOptimize(s);
    std::lock_guard<std::mutex> lock(h.device.descriptorLock);
    h.device.freeSets[0].push_back(s);
  }
}
BENCHMARK(BM_VulkanDescriptorSetCycle);

// A cached pipeline looked up by its key.
static void BM_VulkanPipelineLookup(benchmark::State& state) {
  Headless h;
  if (!h.made) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  GpuDevice::PipelineKey keys[8];
  for (int i = 0; i < 8; ++i) {
    keys[i].blend = 1;
    keys[i].srcColour = uint8_t(i % 5);
    keys[i].depthTest = uint8_t(i % 4);
    h.device.pipeline(keys[i]);
  }
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(h.device.pipeline(keys[i++ & 7]));
}
BENCHMARK(BM_VulkanPipelineLookup);

BENCHMARK_MAIN();
