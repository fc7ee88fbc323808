#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "gpu/vulkan_context.h"
#include "gpu/vulkan_device.h"

struct ImDrawData;

namespace zant::video {

// Draws ImGui's draw data with the Vulkan device layer into the colour target
// a command context is rendering to, inside its dynamic rendering: vertices,
// indices and the projection in the context's upload pages, the font atlas as
// a sampled texture with its own descriptor set, one pipeline in the device's
// swap-chain format (made again when that format changes). Main thread.
class VulkanOverlayRenderer {
 public:
  VulkanOverlayRenderer() = default;
  ~VulkanOverlayRenderer() { shutdown(); }
  VulkanOverlayRenderer(const VulkanOverlayRenderer&) = delete;
  VulkanOverlayRenderer& operator=(const VulkanOverlayRenderer&) = delete;

  // False when the device has no shader modules or pipeline for it.
  bool init(VulkanDevice* device);
  // Records the draw data into the context's command buffer (the font atlas
  // is uploaded first when it is new or was baked again). The commands are
  // recorded under the device's queue lock. Lists drawn with a texture other
  // than the font atlas are left out: the overlay draws no pictures.
  void render(ImDrawData* data, VulkanCommandContext& context);
  // The atlas' version (platform/imgui_glue.h); a new one is uploaded again
  // at the next render.
  void setAtlasVersion(uint32_t version);
  // Uploads of the font atlas since init, for tests.
  int fontUploads() const { return fontUploads_; }
  // Waits for the device and destroys what the renderer made.
  void shutdown();

  bool ready() const { return pipeline_ != VK_NULL_HANDLE; }
  VkFormat pipelineFormat() const { return pipelineFormat_; }
  // Frames recorded with at least one draw since init, for tests.
  int recordedFrames() const { return recordedFrames_; }

 private:
  bool makePipeline(VkFormat format);
  void uploadFont(VulkanCommandContext& context);

  VulkanDevice* device_ = nullptr;
  VkShaderModule vertex_ = VK_NULL_HANDLE, fragment_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkFormat pipelineFormat_ = VK_FORMAT_UNDEFINED;
  VulkanTexture font_;
  // What the atlas was when it was uploaded: its pixels and size.
  const void* fontPixels_ = nullptr;
  int fontWidth_ = 0, fontHeight_ = 0;
  int recordedFrames_ = 0;
  uint32_t atlasVersion_ = 0;
  bool atlasStale_ = false;
  int fontUploads_ = 0;
};

}  // namespace zant::video
