/*
 * Shows frames through a Vulkan swap chain: acquires an image, records quads into it through the
 * command context, submits and presents. Four frame slots rotate, each with a semaphore for the
 * acquire and the timeline value of its last submission, while the semaphores the present waits
 * for go with the swap-chain images. drawFrame, captureBackBuffer and commandList work only while
 * beginFrame has a frame open, and endFrame closes it. Resizes, vsync changes and out-of-date
 * results all lead to rebuildSwapChain.
 */
#include "gpu/vulkan_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zant::video {

namespace {

bool failSwapChainOnce = false;
// Formats the surface is said to offer in place of its own list (tests).
VkSurfaceFormatKHR fakeFormats[4] = {};
uint32_t fakeFormatCount = 0;

}  // namespace

namespace testing {
void failNextVulkanSwapChain() { failSwapChainOnce = true; }
void offerSurfaceFormats(const std::vector<VkSurfaceFormatKHR>& formats) {
  fakeFormatCount = 0;
  for (const VkSurfaceFormatKHR& f : formats)
    if (fakeFormatCount < 4) fakeFormats[fakeFormatCount++] = f;
}
}  // namespace testing

VkPresentModeKHR chooseVulkanPresentMode(bool vsync, const std::vector<VkPresentModeKHR>& offered) {
  if (vsync) return VK_PRESENT_MODE_FIFO_KHR;
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  // The loop runs from the less wanted to the more wanted mode, and a later hit replaces an
  // earlier one: {FIFO, IMMEDIATE, MAILBOX} gives MAILBOX, {FIFO, IMMEDIATE} gives IMMEDIATE. FIFO
  // needs no search, since Vulkan requires surfaces to support it.
  for (VkPresentModeKHR wanted : {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR})
    if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) mode = wanted;
  return mode;
}

VkSurfaceFormatKHR chooseVulkanSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& offered) {
  for (const VkSurfaceFormatKHR& f : offered)
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) return f;
  return offered.empty() ? VkSurfaceFormatKHR{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}
                         : offered.front();
}

VkExtent2D vulkanSwapChainExtent(const VkSurfaceCapabilitiesKHR& caps, uint32_t width, uint32_t height) {
  // A width of 0xFFFFFFFF means the surface has no size of its own and takes the swap chain's. A
  // requested width of 5000 with a maximum of 4096 then gives 4096.
  if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
  return {std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
          std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

uint32_t vulkanSwapChainImages(const VkSurfaceCapabilitiesKHR& caps) {
  uint32_t count = std::max(caps.minImageCount, 3u);
  // A maximum of 0 means no limit, so it must not reach min. Minimum 2 and maximum 2 give 3, then
  // 2; minimum 2 and maximum 0 give 3.
  if (caps.maxImageCount != 0) count = std::min(count, caps.maxImageCount);
  return count;
}

Vulkan::~Vulkan() { destroyAll(); }

// Order matters: pending work is submitted and waited for, then the objects that work used go, and
// the device last. Handles are nulled because the destructor runs this again after a failed
// create.
void Vulkan::destroyAll() {
  if (presentLockHeld_) {
    presentLock_.unlock();
    presentLockHeld_ = false;
  }
  if (vulkanDevice() == &device_) publishVulkanDevice(nullptr);
  if (device_.device) {
    if (context_.device()) context_.submit();
    device_.waitIdle();
    vkDeviceWaitIdle(device_.device);
    if (context_.device()) context_.releaseTexture(frame_);
    context_.shutdown();
    destroySwapChainImages();
    if (swapChain_) vkDestroySwapchainKHR(device_.device, swapChain_, nullptr);
    swapChain_ = VK_NULL_HANDLE;
    for (VkSemaphore& s : imageAvailable_) {
      if (s) vkDestroySemaphore(device_.device, s, nullptr);
      s = VK_NULL_HANDLE;
    }
    for (VkSemaphore s : renderFinished_) vkDestroySemaphore(device_.device, s, nullptr);
    renderFinished_.clear();
  }
  device_.destroy();
}

bool Vulkan::create(void* window, int width, int height, std::string& error) {
  if (!device_.create(window, error)) return false;
  if (!context_.init(&device_)) {
    error = "no command pool";
    destroyAll();
    return false;
  }
  auto sci = vkInfo<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
  for (VkSemaphore& s : imageAvailable_)
    if (vkCreateSemaphore(device_.device, &sci, nullptr, &s) != VK_SUCCESS) {
      s = VK_NULL_HANDLE;
      error = "no semaphores";
      destroyAll();
      return false;
    }
  const bool forced = failSwapChainOnce;
  failSwapChainOnce = false;
  if (forced || !rebuildSwapChain(uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)))) {
    error = "no swap chain";
    destroyAll();
    return false;
  }
  record_ = {&device_, uint32_t(images_.size()), &context_};
  publishVulkanDevice(&device_);
  created_ = true;
  return true;
}

// Only the views are destroyed here; the images belong to the swap chain and go with it.
void Vulkan::destroySwapChainImages() {
  for (VulkanTexture& t : images_)
    if (t.view) vkDestroyImageView(device_.device, t.view, nullptr);
  images_.clear();
}

// Replaces the swap chain for the requested size. The caller must have finished the work that uses
// the old images, as their views go first. False means the surface query or the creation failed;
// true with a null swapChain_ means the surface is empty at present, since Vulkan allows no swap
// chain of zero extent, and beginFrame opens no frame until a later resize.
bool Vulkan::rebuildSwapChain(uint32_t width, uint32_t height) {
  ++rebuilds_;
  requestedWidth_ = width;
  requestedHeight_ = height;
  needsRebuild_ = false;
  destroySwapChainImages();
  VkSwapchainKHR old = swapChain_;
  swapChain_ = VK_NULL_HANDLE;
  VkDevice dev = device_.device;

  VkSurfaceCapabilitiesKHR caps{};
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_.physical, device_.surface, &caps) != VK_SUCCESS) {
    if (old) vkDestroySwapchainKHR(dev, old, nullptr);
    size_ = {0, 0};
    return false;
  }
  size_ = vulkanSwapChainExtent(caps, width, height);
  if (size_.width == 0 || size_.height == 0) {
    if (old) vkDestroySwapchainKHR(dev, old, nullptr);
    return true;
  }
  uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(device_.physical, device_.surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(device_.physical, device_.surface, &count, formats.data());
  if (fakeFormatCount) formats.assign(fakeFormats, fakeFormats + fakeFormatCount);
  const VkSurfaceFormatKHR format = chooseVulkanSurfaceFormat(formats);
  device_.swapChainFormat = format.format;
  vkGetPhysicalDeviceSurfacePresentModesKHR(device_.physical, device_.surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  vkGetPhysicalDeviceSurfacePresentModesKHR(device_.physical, device_.surface, &count, modes.data());
  presentMode_ = chooseVulkanPresentMode(vsync_, modes);

  canCapture_ = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  auto ci = vkInfo<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
  ci.surface = device_.surface;
  ci.minImageCount = vulkanSwapChainImages(caps);
  ci.imageFormat = format.format;
  ci.imageColorSpace = format.colorSpace;
  ci.imageExtent = size_;
  ci.imageArrayLayers = 1;
  ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (canCapture_ ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                          ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                          : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  ci.presentMode = presentMode_;
  ci.clipped = VK_TRUE;
  // The old chain is handed over so the driver may reuse its resources. It is retired even when
  // creation fails, so it is destroyed either way.
  ci.oldSwapchain = old;
  const VkResult r = vkCreateSwapchainKHR(dev, &ci, nullptr, &swapChain_);
  if (old) vkDestroySwapchainKHR(dev, old, nullptr);
  if (r != VK_SUCCESS) {
    std::fprintf(stderr, "[vulkan] no swap chain %u by %u (%d)\n", size_.width, size_.height, int(r));
    swapChain_ = VK_NULL_HANDLE;
    return false;
  }
  vkGetSwapchainImagesKHR(dev, swapChain_, &count, nullptr);
  std::vector<VkImage> images(count);
  vkGetSwapchainImagesKHR(dev, swapChain_, &count, images.data());
  images_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    VulkanTexture& t = images_[i];
    t.image = images[i];
    t.kind = GpuDevice::TextureKind::ColourTarget;
    t.format = format.format;
    t.width = int32_t(size_.width);
    t.height = int32_t(size_.height);
    auto vci = vkInfo<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vci.image = t.image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format.format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(dev, &vci, nullptr, &t.view);
  }
  auto sci = vkInfo<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
  // One semaphore per image index, added when a rebuild yields more images and kept when it yields
  // fewer. If one cannot be made the list stays short, and endFrame checks the index against it.
  while (renderFinished_.size() < count) {
    VkSemaphore s = VK_NULL_HANDLE;
    if (vkCreateSemaphore(dev, &sci, nullptr, &s) != VK_SUCCESS) break;
    renderFinished_.push_back(s);
  }
  record_.imageCount = count;
  return true;
}

// Everything recorded is submitted and waited for first, since the rebuild destroys views that
// work may use. This also leaves the context with no open recording, so beginFrame begins one
// again after calling it.
void Vulkan::resize(int width, int height) {
  context_.submit();
  device_.waitIdle();
  rebuildSwapChain(uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)));
}

void Vulkan::setVsync(bool on) {
  if (on == vsync_) return;
  vsync_ = on;
  // Put off to the next beginFrame, since the present mode is fixed when a swap chain is made.
  needsRebuild_ = true;
}

void Vulkan::uploadFrame(const uint8_t* rgba, int width, int height) {
  if (!created_) return;
  // The texture is kept while the size stays the same. The old one may still be read by submitted
  // work, so it is released through the context rather than destroyed.
  if (frame_.empty() || frame_.width != width || frame_.height != height) {
    context_.releaseTexture(frame_);
    frame_ = device_.createTexture(GpuDevice::TextureKind::Sampled, width, height);
  }
  context_.upload(frame_, width, height, rgba);
}

void Vulkan::beginFrame(bool ready) {
  context_.begin();
  frameOpen_ = false;
  if (!ready || !swapChain_) return;
  if (needsRebuild_) {
    resize(int(requestedWidth_), int(requestedHeight_));
    if (!swapChain_) return;
    context_.begin();
  }
  slot_ = (slot_ + 1) % 4;
  // The slot's semaphore is free once its last submission has passed.
  device_.waitForValue(slotValue_[slot_]);
  VkSemaphore available = imageAvailable_[slot_];
  VkResult r = vkAcquireNextImageKHR(device_.device, swapChain_, UINT64_MAX, available, VK_NULL_HANDLE, &imageIndex_);
  // An out-of-date acquire leaves the semaphore unsignalled, so the second attempt may use it
  // again.
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    resize(int(requestedWidth_), int(requestedHeight_));
    if (!swapChain_) return;
    context_.begin();
    r = vkAcquireNextImageKHR(device_.device, swapChain_, UINT64_MAX, available, VK_NULL_HANDLE, &imageIndex_);
  }
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return;
  frameOpen_ = true;
  // A suboptimal image is still acquired and can be presented; the rebuild waits for the next
  // frame.
  needsRebuild_ = r == VK_SUBOPTIMAL_KHR;
  context_.waitSemaphore = available;
  VulkanTexture& image = images_[imageIndex_];
  // The image is cleared anyway, so its old contents may be dropped, whatever layout the last
  // present left.
  image.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  context_.setTargets(&image, nullptr, image.width, image.height);
  context_.clearPending = true;
  context_.beginRendering();
}

void Vulkan::drawFrame(bool gpuFrame, float sourceWidth, float sourceHeight, float x, float y, float width,
                       float height, bool linear) {
  if (!frameOpen_) return;
  VulkanTexture* texture = &frame_;
  if (gpuFrame) {
    // Held past this call until the draw is submitted. The mutex is not recursive, so a second GPU
    // quad in one frame must not lock it again.
    if (!presentLockHeld_) {
      presentLock_ = std::unique_lock<std::mutex>(device_.presentLock);
      presentLockHeld_ = true;
    }
    if (device_.presentIndex < 0) return;
    texture = &device_.presentTargets[device_.presentIndex];
  }
  if (texture->empty()) return;
  const float w = float(size_.width), h = float(size_.height);
  GpuDevice::FillUniforms c;
  // Pixels become clip coordinates, with y down as Vulkan has it: in a window 800 wide, x 200 and
  // width 400 give 2*200/800-1 = -0.5 and 2*600/800-1 = 0.5.
  c.uRect[0] = 2.0f * x / w - 1.0f;
  c.uRect[1] = 2.0f * y / h - 1.0f;
  c.uRect[2] = 2.0f * (x + width) / w - 1.0f;
  c.uRect[3] = 2.0f * (y + height) / h - 1.0f;
  c.uSize[0] = sourceWidth;
  c.uSize[1] = sourceHeight;
  c.uStep[0] = c.uStep[1] = 1.0f;
  c.uTexel[0] = 1.0f / float(texture->width);
  c.uTexel[1] = 1.0f / float(texture->height);
  c.uMode = 2;
  VulkanTexture& image = images_[imageIndex_];
  context_.setTargets(&image, nullptr, image.width, image.height);
  context_.drawQuad(GpuDevice::fillKey(GpuDevice::PipelineKey::kSwapChain), *texture, linear, c);
}

void Vulkan::endFrame() {
  // Runs without an open frame too, so uploads recorded meanwhile are still submitted.
  context_.begin();
  const bool open = frameOpen_;
  if (open) {
    context_.transition(images_[imageIndex_], VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    if (imageIndex_ < renderFinished_.size()) context_.signalSemaphore = renderFinished_[imageIndex_];
  }
  const uint64_t value = context_.submit();
  if (value) slotValue_[slot_] = value;
  if (presentLockHeld_) {
    presentLock_.unlock();
    presentLockHeld_ = false;
  }
  if (!open) return;
  frameOpen_ = false;
  auto pi = vkInfo<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
  VkSemaphore finished = imageIndex_ < renderFinished_.size() ? renderFinished_[imageIndex_] : VK_NULL_HANDLE;
  pi.waitSemaphoreCount = finished ? 1 : 0;
  pi.pWaitSemaphores = &finished;
  pi.swapchainCount = 1;
  pi.pSwapchains = &swapChain_;
  pi.pImageIndices = &imageIndex_;
  VkResult r;
  {
    std::lock_guard<std::mutex> lock(device_.queueLock);
    r = vkQueuePresentKHR(device_.queue, &pi);
  }
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) needsRebuild_ = true;
}

bool Vulkan::readPresentedSurface(std::vector<uint8_t>& rgba, int& width, int& height) {
  // Locks only if drawFrame has not already done so; one thread must not lock this mutex twice.
  std::unique_lock<std::mutex> lock(device_.presentLock, std::defer_lock);
  if (!presentLockHeld_) lock.lock();
  if (device_.presentIndex < 0) return false;
  VulkanTexture& target = device_.presentTargets[device_.presentIndex];
  if (target.empty()) return false;
  width = target.width;
  height = target.height;
  rgba.assign(size_t(width) * size_t(height) * 4, 0);
  context_.readBack(target, 0, 0, width, height, rgba.data(), width);
  context_.begin();
  // The read-back leaves the surface as a transfer source, so it goes back to the layout for
  // sampling.
  context_.transition(target, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  context_.submit();
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return true;
}

bool Vulkan::captureBackBuffer(std::vector<uint8_t>& rgba, int& width, int& height) {
  if (!frameOpen_ || !canCapture_) return false;
  width = int(size_.width);
  height = int(size_.height);
  rgba.assign(size_t(width) * size_t(height) * 4, 0);
  VulkanTexture& image = images_[imageIndex_];
  // The read-back submits the frame so far, acquire semaphore included, and waits for it. The
  // slot's value is then raised to cover that submission, and endFrame later submits only what
  // follows.
  context_.readBack(image, 0, 0, width, height, rgba.data(), width);
  slotValue_[slot_] = std::max(slotValue_[slot_], device_.completedValue());
  if (presentLockHeld_) {
    presentLock_.unlock();
    presentLockHeld_ = false;
  }
  context_.setTargets(&image, nullptr, image.width, image.height);
  // What is drawn after a capture must add to the picture, not clear it.
  context_.clearPending = false;
  // The copy holds the image's own byte order: a BGRA pixel 10 20 30 becomes 30 20 10, and alpha
  // is made opaque.
  const bool bgra = device_.swapChainFormat == VK_FORMAT_B8G8R8A8_UNORM ||
                    device_.swapChainFormat == VK_FORMAT_B8G8R8A8_SRGB;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    if (bgra) std::swap(rgba[i], rgba[i + 2]);
    rgba[i + 3] = 255;
  }
  return true;
}

// The buffer comes back with rendering open on the swap-chain image, so draws may be recorded into
// it directly.
void* Vulkan::commandList() {
  if (!frameOpen_) return nullptr;
  VulkanTexture& image = images_[imageIndex_];
  if (context_.colourTarget() != &image) context_.setTargets(&image, nullptr, image.width, image.height);
  context_.beginRendering();
  return context_.commandBuffer();
}

}  // namespace zant::video
