#include "gpu/gs_gpu_context.h"

#include <cstdio>
#include <memory>

#include "gpu/d3d12_device.h"
#include "gpu/video.h"
#include "gpu/vulkan_device.h"
#include "platform/window.h"

namespace GSGpu {

namespace {

struct SecondContext {
  bool tried = false;
  bool made = false;
  std::unique_ptr<zant::platform::SharedGlContext> context;
};

SecondContext& second() {
  static SecondContext s;
  return s;
}

}  // namespace

bool ensureSecondGlContext() {
  // With Vulkan presenting, the answer is whether its device was published.
  if (zant::video::graphicsApi() == uint8_t(zant::video::GraphicsApi::Vulkan))
    return zant::video::vulkanDevice() != nullptr;
  if (zant::video::graphicsApi() == uint8_t(zant::video::GraphicsApi::Direct3D12))
    return zant::video::d3d12Device() != nullptr;
  SecondContext& s = second();
  // Without the main window no context is current: answered silently, and
  // tried again once there is one.
  if (!s.tried && !zant::platform::windowReady()) return false;
  if (!s.tried) {
    s.tried = true;
    s.context = zant::platform::SharedGlContext::open("gs");
    s.made = s.context != nullptr;
    if (!s.made) std::fputs("[gs-gpu] no second GL context: drawing in software\n", stderr);
  }
  return s.made;
}

zant::platform::SharedGlContext* secondGlContext() { return second().context.get(); }

namespace testing {
void reset() { second() = SecondContext{}; }
}  // namespace testing

}  // namespace GSGpu
