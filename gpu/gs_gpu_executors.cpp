// The executor for the window's graphics interface.
#include "gpu/gs_gpu_d3d12_executor.h"
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_renderer.h"
#include "gpu/gs_gpu_vulkan_executor.h"
#include "gpu/video.h"

namespace GSGpu {

// Direct3D 12's executor starts only on the device its back end published;
// this build publishes none, and the renderer reports that it could not start.
std::unique_ptr<Executor> makeExecutorForApi() {
  if (zant::video::graphicsApi() == uint8_t(zant::video::GraphicsApi::Vulkan)) return vulkan::makeVulkanExecutor();
  if (zant::video::graphicsApi() == uint8_t(zant::video::GraphicsApi::Direct3D12)) return d3d12::makeD3d12Executor();
  if (zant::video::graphicsApi() != uint8_t(zant::video::GraphicsApi::OpenGL)) return nullptr;
  return std::make_unique<gl::GlExecutor>();
}

}  // namespace GSGpu
