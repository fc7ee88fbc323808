// The overlay's recording time per frame: one ImGui frame of about 1,000
// vertices handed to the OpenGL renderer of the ImGui glue (llvmpipe) and to
// our Vulkan renderer on the device layer (lavapipe). Only the recording of
// the draw data is timed; the GPU's work is waited for outside the timing.
// The OpenGL case needs a display (run under xvfb-run).
#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <string>

#include "gpu/vulkan_context.h"
#include "gpu/vulkan_device.h"
#include "gpu/vulkan_overlay.h"
#include "platform/imgui_glue.h"
#include "platform/window.h"

namespace p = zant::platform;
namespace video = zant::video;

namespace {

// Both benchmarks draw the same ImGui window, call ImGui::Render and time the single call that
// hands the finished draw data to a renderer, reporting that span as the iteration's manual time.
// The first opens a hidden window and takes its frames through the glue; the second has no window
// and sets up ImGui, the device, the command context and the target itself. Each publishes the
// last frame's vertex count, so the loads behind the two times can be compared.
constexpr int kWidth = 640, kHeight = 480;

// Twelve lines of text and a few rectangles in one window.
void drawScene() {
  ImGui::SetNextWindowPos(ImVec2(20, 20));
  ImGui::SetNextWindowSize(ImVec2(400, 300));
  ImGui::Begin("Performance", nullptr, ImGuiWindowFlags_NoSavedSettings);
  for (int i = 0; i < 12; ++i) ImGui::Text("line %02d: 59.94 fps, 16.68 ms", i);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Each rectangle is 30 wide and starts 40 after the one before, so i = 7 spans x 310 to 340,
  // still inside the window, which ends at x = 420.
  for (int i = 0; i < 8; ++i)
    list->AddRectFilled(ImVec2(30.0f + 40.0f * float(i), 280), ImVec2(60.0f + 40.0f * float(i), 310),
                        IM_COL32(40 * i, 200, 100, 200));
  ImGui::End();
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_OverlayRecordingOpenGl(benchmark::State& state) {
  std::string reason;
  if (!p::openWindow(kWidth, kHeight, "bench", {.alwaysRun = true, .hidden = true}, &reason)) {
    state.SkipWithError(("no window: " + reason).c_str());
    return;
  }
  if (!p::gui::beginInit() || !p::gui::endInit()) {
    state.SkipWithError("no ImGui glue");
    p::closeWindow();
    return;
  }
  int vertices = 0;
  for (auto _ : state) {
    p::beginDrawing();
    p::gui::beginDelta(1.0f / 60.0f);
    drawScene();
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    // ImGui owns the draw data and reuses it for later frames, so the count is copied out for the
    // counter set after the loop.
    vertices = data->TotalVtxCount;
    const double start = seconds();
    ImGui_ImplOpenGL3_RenderDrawData(data);
    state.SetIterationTime(seconds() - start);
    p::endDrawing();
  }
  state.counters["vertices"] = vertices;
  p::gui::shutdown();
  p::closeWindow();
}
BENCHMARK(BM_OverlayRecordingOpenGl)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_OverlayRecordingVulkan(benchmark::State& state) {
  video::VulkanDevice device;
  std::string error;
  if (!device.createWithoutSurface(error)) {
    state.SkipWithError(("no Vulkan device: " + error).c_str());
    return;
  }
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // A null name keeps ImGui from reading or writing a settings file. No platform back end supplies
  // the display size and time step here, so they are set by hand.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kWidth, kHeight);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  device.swapChainFormat = VK_FORMAT_R8G8B8A8_UNORM;
  int vertices = 0;
  {
    // The inner scope makes these two destruct before the ImGui context and the device are
    // destroyed below.
    video::VulkanCommandContext context;
    video::VulkanOverlayRenderer renderer;
    if (!context.init(&device) || !renderer.init(&device)) {
      state.SkipWithError("no renderer");
    } else {
      video::VulkanTexture target = device.createTexture(GpuDevice::TextureKind::ColourTarget, kWidth, kHeight);
      for (auto _ : state) {
        ImGui::NewFrame();
        drawScene();
        ImGui::Render();
        ImDrawData* data = ImGui::GetDrawData();
        vertices = data->TotalVtxCount;
        context.begin();
        context.setTargets(&target, nullptr, kWidth, kHeight);
        context.setScissor(0, 0, kWidth, kHeight);
        context.beginRendering();
        const double start = seconds();
        renderer.render(data, context);
        state.SetIterationTime(seconds() - start);
        context.endRendering();
        // The wait finishes this frame's GPU work before the next begin, and before the target is
        // released after the loop.
        device.waitForValue(context.submit());
      }
      context.releaseTexture(target);
      renderer.shutdown();
      context.shutdown();
    }
  }
  state.counters["vertices"] = vertices;
  ImGui::DestroyContext();
  device.destroy();
}
BENCHMARK(BM_OverlayRecordingVulkan)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
