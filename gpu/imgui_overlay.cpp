#include "gpu/imgui_overlay.h"

#include <imgui.h>

#include "gpu/video.h"
#include "gpu/video_backend.h"
#include "gpu/vulkan_backend.h"
#include "gpu/vulkan_overlay.h"
#include "platform/imgui_glue.h"

namespace zant::video {

namespace {

constexpr uint8_t kNone = 0, kVulkan = 2;

struct Overlay {
  uint8_t inUse = kNone;
  VulkanOverlayRenderer* vulkan = nullptr;  // made at the first Vulkan set-up
};

Overlay overlay;

const Vulkan::DeviceRecord* vulkanRecord(Backend* backend) {
  return static_cast<const Vulkan::DeviceRecord*>(backend->deviceInfo());
}

// A failed set-up leaves the renderer in use as it was, so the next frame
// tries again. Direct3D 12 has no renderer in this build: its back end never
// starts here.
void setUp() {
  Backend* backend = activeBackend();
  const uint8_t api = graphicsApi();
  if (!backend || overlay.inUse == api) return;
  if (api != kVulkan) return;
  const Vulkan::DeviceRecord* record = vulkanRecord(backend);
  if (!record || !record->device) return;
  if (!overlay.vulkan) overlay.vulkan = new VulkanOverlayRenderer;
  if (overlay.vulkan->init(record->device)) overlay.inUse = kVulkan;
}

}  // namespace

void imguiOverlayNewFrame() {
  if (graphicsApi() == 0) {
    zant::platform::gui::begin();
    return;
  }
  setUp();
  zant::platform::gui::beginDelta(frameTime());
}

void imguiOverlayRender() {
  if (graphicsApi() == 0) {
    zant::platform::gui::end();
    return;
  }
  if (!zant::platform::gui::ready()) return;
  ImGui::Render();
  Backend* backend = activeBackend();
  if (!backend || !backend->commandList()) return;
  if (overlay.inUse == kVulkan) {
    const Vulkan::DeviceRecord* record = vulkanRecord(backend);
    if (record && record->context) {
      overlay.vulkan->setAtlasVersion(zant::platform::gui::atlasVersion());
      overlay.vulkan->render(ImGui::GetDrawData(), *record->context);
    }
  }
}

void imguiOverlayShutdown() {
  if (overlay.inUse == kVulkan) overlay.vulkan->shutdown();
  overlay.inUse = kNone;
}

uint8_t imguiOverlayRenderer() { return overlay.inUse; }

VulkanOverlayRenderer* imguiOverlayVulkanRenderer() { return overlay.inUse == kVulkan ? overlay.vulkan : nullptr; }

}  // namespace zant::video
