// The executor for the window's graphics interface.
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_renderer.h"
#include "gpu/gs_gpu_vulkan_executor.h"
#include "gpu/video.h"

namespace GSGpu {

// Direct3D 12 has no executor in this build: for it the renderer reports that
// it could not start.
std::unique_ptr<Executor> makeExecutorForApi() {
  if (zant::video::graphicsApi() == uint8_t(zant::video::GraphicsApi::Vulkan)) return vulkan::makeVulkanExecutor();
  if (zant::video::graphicsApi() != uint8_t(zant::video::GraphicsApi::OpenGL)) return nullptr;
  return std::make_unique<gl::GlExecutor>();
}

}  // namespace GSGpu
