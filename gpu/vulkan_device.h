#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/gpu_device.h"

// The one Vulkan device of the process, shared by the Vulkan presentation
// back end (main thread) and the GPU renderer's Vulkan executor (its worker),
// each recording through a command context of its own.
namespace zant::video {

// A texture of one of the shared kinds. Records move, they are not copied; an
// empty record has no image.
struct VulkanTexture {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;  // none for swap-chain images
  VkImageView view = VK_NULL_HANDLE;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  GpuDevice::TextureKind kind = GpuDevice::TextureKind::Sampled;
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  int32_t width = 0, height = 0;
  VkDescriptorSet nearestSet = VK_NULL_HANDLE;  // binding 1, nearest sampler
  VkDescriptorSet linearSet = VK_NULL_HANDLE;   // binding 1, linear sampler
  VkDescriptorSet frameSet = VK_NULL_HANDLE;    // binding 2, made on first use

  VulkanTexture() = default;
  VulkanTexture(VulkanTexture&& other) noexcept { *this = static_cast<VulkanTexture&&>(other); }
  VulkanTexture& operator=(VulkanTexture&& other) noexcept;
  VulkanTexture(const VulkanTexture&) = delete;
  VulkanTexture& operator=(const VulkanTexture&) = delete;
  bool empty() const { return image == VK_NULL_HANDLE; }
};

// What device choice looks at of one physical device.
struct VulkanDeviceCandidate {
  uint32_t apiVersion = 0;
  bool dualSourceBlend = false;
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  int queueFamily = -1;  // the first graphics family that can present; -1 none
};
// The device with the strictly highest score (3 discrete, 2 integrated, 1
// other) among those with Vulkan 1.3, dual-source blending and a family; the
// first of equal ones; -1 when none qualifies.
int chooseVulkanDevice(const std::vector<VulkanDeviceCandidate>& candidates);
// Validation is on when debugging is asked for and the layer is installed.
bool vulkanValidationWanted(bool debugAsked, const std::vector<std::string>& layers);

class VulkanDevice {
 public:
  VulkanDevice() = default;
  ~VulkanDevice();
  VulkanDevice(const VulkanDevice&) = delete;
  VulkanDevice& operator=(const VulkanDevice&) = delete;

  // On the main window (its window-library handle); false with `error` set.
  bool create(void* window, std::string& error);
  // Tests: a device without a surface, on the first graphics family.
  bool createWithoutSurface(std::string& error);
  // Destroys every Vulkan object the layer made, in reverse order of
  // creation; the command contexts on it must be gone first.
  void destroy();

  VulkanTexture createTexture(GpuDevice::TextureKind kind, int32_t width, int32_t height);
  VkPipeline pipeline(const GpuDevice::PipelineKey& key);
  uint64_t submit(VkCommandBuffer commands, VkSemaphore wait, VkSemaphore signal);
  void waitForValue(uint64_t value);
  void waitIdle();
  uint64_t completedValue();
  int memoryType(uint32_t allowedBits, VkMemoryPropertyFlags required) const;
  // 0 a texture set (binding 1), 1 a frame set (binding 2).
  VkDescriptorSet allocateTextureSet(int which);
  // A set of set 0's layout, for an upload page.
  VkDescriptorSet allocateUniformSet();
  void retireTexture(VulkanTexture& texture, uint64_t value);
  // Destroys the retired textures whose value the timeline has reached.
  void drainRetired(uint64_t reached);
  VkShaderModule createShaderModule(const uint32_t* code, size_t size);

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  uint32_t queueFamily = 0;
  VkQueue queue = VK_NULL_HANDLE;
  std::mutex queueLock;
  VkSemaphore timeline = VK_NULL_HANDLE;
  uint64_t lastSignalled = 0;  // under the queue lock
  VkPhysicalDeviceMemoryProperties memory{};
  VkDeviceSize uniformAlignment = 16;
  std::string deviceName;
  bool validation = false;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkSampler nearest = VK_NULL_HANDLE, linear = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayouts[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  enum Module { kDrawVertex, kDrawFragment, kDrawFragmentBlend, kFillVertex, kFillFragment, kModules };
  VkShaderModule modules[kModules] = {};
  std::mutex pipelineLock;
  std::unordered_map<uint64_t, VkPipeline> pipelines;
  VkFormat swapChainFormat = VK_FORMAT_B8G8R8A8_UNORM;
  std::mutex descriptorLock;
  std::vector<VkDescriptorPool> pools;
  std::vector<VkDescriptorSet> freeSets[2];  // texture sets, frame sets
  struct Retired {
    uint64_t value;
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    VkDescriptorSet sets[3];
  };
  std::mutex retireLock;
  std::deque<Retired> retired;
  std::mutex presentLock;
  VulkanTexture presentTargets[2];
  int32_t presentIndex = -1;
  VulkanTexture placeholder;

  // Tests: how many pipelines were attempted (made or refused), and a cap on
  // the value the timeline is seen to have reached (the GPU held back).
  int pipelineAttempts = 0;
  uint64_t testReachedCap = UINT64_MAX;

 private:
  bool createOn(void* window, bool surfaceWanted, std::string& error);
  VkDescriptorSet allocateSet(VkDescriptorSetLayout layout);
  void destroyTexture(VulkanTexture& texture);
};

// The published device of the presenting back end, or null.
VulkanDevice* vulkanDevice();
void publishVulkanDevice(VulkanDevice* device);

// A zeroed Vulkan structure of the given type.
template <class T>
inline T vkInfo(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

// "%s (%d)" of a step's text and a result code.
std::string vulkanFailure(const char* what, VkResult result);

}  // namespace zant::video
