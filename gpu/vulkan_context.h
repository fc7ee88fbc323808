#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "gpu/vulkan_device.h"

namespace zant::video {

// Recording and submission on the shared Vulkan device for one user (the back
// end or the executor), one thread only: command buffers and upload pages
// recycled by timeline value, deferred texture release, layout tracking, and
// dynamic rendering into the current targets, opened and closed on demand.
class VulkanCommandContext {
 public:
  struct UploadSpace {
    uint8_t* pointer = nullptr;  // null: no page could be had
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDescriptorSet uniformSet = VK_NULL_HANDLE;
  };

  VulkanCommandContext() = default;
  ~VulkanCommandContext();
  VulkanCommandContext(const VulkanCommandContext&) = delete;
  VulkanCommandContext& operator=(const VulkanCommandContext&) = delete;

  bool init(VulkanDevice* device);
  // Waits for the device and destroys what the context made.
  void shutdown();

  void begin();
  // The new timeline value; 0 when nothing was recorded.
  uint64_t submit();
  void transition(VulkanTexture& texture, VkImageLayout layout);
  void releaseTexture(VulkanTexture& texture);
  UploadSpace uploadAlloc(VkDeviceSize size, VkDeviceSize alignment);
  void upload(VulkanTexture& texture, int32_t width, int32_t height, const void* pixels);
  void readBack(VulkanTexture& texture, int32_t x, int32_t y, int32_t width, int32_t height, void* destination,
                int32_t rowLength);
  void setTargets(VulkanTexture* colour, VulkanTexture* depth, int32_t width, int32_t height);
  void setScissor(int32_t x, int32_t y, int32_t width, int32_t height);
  void beginRendering();
  void endRendering();
  void drawQuad(const GpuDevice::PipelineKey& key, VulkanTexture& texture, bool linear,
                const GpuDevice::FillUniforms& constants);
  void copyRegion(VulkanTexture& destination, int32_t dx, int32_t dy, VulkanTexture& source, int32_t sx, int32_t sy,
                  int32_t width, int32_t height);
  void clear(VulkanTexture& texture, float r, float g, float b, float a);

  VkCommandBuffer commandBuffer() const { return current_; }
  bool recording() const { return recording_; }
  bool rendering() const { return rendering_; }
  VulkanDevice* device() const { return device_; }
  VulkanTexture* colourTarget() const { return colour_; }
  VkRect2D scissor() const { return scissor_; }
  // The next begin of rendering clears the colour target to opaque black.
  bool clearPending = false;
  // The binary semaphores of the next submission (swap-chain frames).
  VkSemaphore waitSemaphore = VK_NULL_HANDLE;
  VkSemaphore signalSemaphore = VK_NULL_HANDLE;

  // Observers for tests.
  size_t pageCount() const { return pages_.size(); }
  size_t commandBufferCount() const { return buffers_.size(); }
  VkDeviceSize readBackCapacity() const { return readBackCapacity_; }
  int readBackWaits = 0;  // idle waits before a larger read-back buffer

 private:
  struct Page {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    VkDeviceSize capacity = 0, used = 0;
    uint64_t value = 0;
    bool busy = false;
    VkDescriptorSet uniformSet = VK_NULL_HANDLE;
  };
  struct Buffer {
    VkCommandBuffer commands;
    uint64_t value;
  };

  bool makePage(VkDeviceSize size);

  VulkanDevice* device_ = nullptr;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer current_ = VK_NULL_HANDLE;
  bool recording_ = false;
  std::vector<Buffer> buffers_;
  size_t inUse_ = 0;
  std::vector<Page> pages_;
  int currentPage_ = -1;
  std::vector<VulkanTexture> waiting_;
  VkBuffer readBack_ = VK_NULL_HANDLE;
  VkDeviceMemory readBackMemory_ = VK_NULL_HANDLE;
  uint8_t* readBackMapped_ = nullptr;
  VkDeviceSize readBackCapacity_ = 0;
  VulkanTexture* colour_ = nullptr;
  VulkanTexture* depth_ = nullptr;
  VkImage colourImage_ = VK_NULL_HANDLE, depthImage_ = VK_NULL_HANDLE;
  int32_t targetWidth_ = 0, targetHeight_ = 0;
  VkRect2D scissor_{};
  bool rendering_ = false;
};

}  // namespace zant::video
