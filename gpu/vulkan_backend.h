#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/video_backend.h"
#include "gpu/vulkan_context.h"
#include "gpu/vulkan_device.h"

namespace zant::video {

// Swap-chain rules, apart for tests with made-up surfaces.
// With vsync FIFO; without, mailbox before immediate, else FIFO.
VkPresentModeKHR chooseVulkanPresentMode(bool vsync, const std::vector<VkPresentModeKHR>& offered);
// The first B8G8R8A8 or R8G8B8A8 unorm format, else the first one listed.
VkSurfaceFormatKHR chooseVulkanSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& offered);
// The surface's extent, or the requested size clamped when it is undefined.
VkExtent2D vulkanSwapChainExtent(const VkSurfaceCapabilitiesKHR& caps, uint32_t width, uint32_t height);
// max(minimum, 3), lowered to the maximum when there is one.
uint32_t vulkanSwapChainImages(const VkSurfaceCapabilitiesKHR& caps);

// Presents through a Vulkan swap chain made on the main window itself (Linux
// has no child window). Main thread only.
class Vulkan final : public Backend {
 public:
  struct DeviceRecord {
    VulkanDevice* device = nullptr;
    uint32_t imageCount = 0;
    // The back end's recording, which the overlay draws into.
    VulkanCommandContext* context = nullptr;
  };

  Vulkan() = default;
  ~Vulkan() override;

  bool create(void* window, int width, int height, std::string& error) override;
  void resize(int width, int height) override;
  void setVsync(bool on) override;
  void uploadFrame(const uint8_t* rgba, int width, int height) override;
  void beginFrame(bool ready) override;
  void drawFrame(bool gpuFrame, float sourceWidth, float sourceHeight, float x, float y, float width, float height,
                 bool linear) override;
  void endFrame() override;
  bool readPresentedSurface(std::vector<uint8_t>& rgba, int& width, int& height) override;
  bool captureBackBuffer(std::vector<uint8_t>& rgba, int& width, int& height) override;
  const void* deviceInfo() const override { return &record_; }
  void* commandList() override;

  // Observers for tests.
  VulkanDevice& device() { return device_; }
  VulkanCommandContext& context() { return context_; }
  bool hasSwapChain() const { return swapChain_ != VK_NULL_HANDLE; }
  VkExtent2D swapChainSize() const { return size_; }
  VkPresentModeKHR presentMode() const { return presentMode_; }
  int rebuilds() const { return rebuilds_; }
  bool canCapture() const { return canCapture_; }
  bool frameOpen() const { return frameOpen_; }

 private:
  bool rebuildSwapChain(uint32_t width, uint32_t height);
  void destroySwapChainImages();
  void destroyAll();

  VulkanDevice device_;
  VulkanCommandContext context_;
  VkSwapchainKHR swapChain_ = VK_NULL_HANDLE;
  std::vector<VulkanTexture> images_;
  // Render-finished semaphores belong to swap-chain images: a frame slot's
  // could still be awaited by an earlier present of another image.
  std::vector<VkSemaphore> renderFinished_;
  VkExtent2D size_{0, 0};
  uint32_t requestedWidth_ = 0, requestedHeight_ = 0;
  VkSemaphore imageAvailable_[4] = {};
  uint64_t slotValue_[4] = {};  // each slot's last submission on the timeline
  uint32_t slot_ = 0;
  uint32_t imageIndex_ = 0;
  bool frameOpen_ = false;
  bool needsRebuild_ = false;
  bool canCapture_ = false;
  bool vsync_ = false;
  VkPresentModeKHR presentMode_ = VK_PRESENT_MODE_FIFO_KHR;
  int rebuilds_ = 0;
  VulkanTexture frame_;
  bool presentLockHeld_ = false;
  std::unique_lock<std::mutex> presentLock_;
  DeviceRecord record_;
  bool created_ = false;
};

namespace testing {
// The next Vulkan create fails at its swap-chain step (tests of the fall-back).
void failNextVulkanSwapChain();
// The swap chain is made as if the surface offered these formats; an empty
// list gives the surface's own again.
void offerSurfaceFormats(const std::vector<VkSurfaceFormatKHR>& formats);
}  // namespace testing

}  // namespace zant::video
