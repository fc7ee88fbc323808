/*
 * Brings up one Vulkan 1.3 device with a single graphics queue and owns what its users share:
 * samplers, layouts, shader modules, descriptor pools and cached pipelines. createOn() builds
 * these in dependency order and destroy() takes them down, also after a start that failed
 * half-way. Work goes through submit(), which gives each submission a rising timeline value. A
 * texture retired with such a value is destroyed by drainRetired() once the value is reached, and
 * its descriptor sets are then reused. Separate mutexes guard the queue, the pipeline cache, the
 * descriptor sets and the retire queue, but destroy() needs every other user to have stopped.
 */
#include "gpu/vulkan_device.h"

#define VK_USE_PLATFORM_XLIB_KHR
#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/shaders/draw_fragment.h"
#include "gpu/shaders/draw_fragment_blend.h"
#include "gpu/shaders/draw_vertex.h"
#include "gpu/shaders/fill_fragment.h"
#include "gpu/shaders/fill_vertex.h"
#include "platform/window.h"

namespace zant::video {

namespace {

// Set up at compile time, so it already reads as null while other static objects are being
// constructed.
constinit std::atomic<VulkanDevice*> published{nullptr};

using GpuDevice::TextureKind;

// What createTexture() needs to know about a texture kind; format and aspect must agree, because a
// depth format is viewed through the depth aspect and not the colour one.
struct KindInfo {
  VkFormat format;
  VkImageUsageFlags usage;  // besides transfer source and destination and sampling
  VkImageAspectFlags aspect;
};

// Indexed by the number of the TextureKind, so the rows have to stay in the order of that enum.
constexpr KindInfo kKinds[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, 0, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT},
    {VK_FORMAT_R32_SFLOAT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R32_SFLOAT, 0, VK_IMAGE_ASPECT_COLOR_BIT},
};

// Pools are never given sets back: a set returned goes to a free list.
constexpr uint32_t kPoolSets = 2112, kPoolSamplers = 2048, kPoolUniforms = 64;

// Indexed by the factor codes of a pipeline key. Code 2 reads the fragment shader's second colour
// output, which is why a card without dual source blending is turned down.
constexpr VkBlendFactor kFactors[] = {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC1_COLOR,
                                      VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_DST_ALPHA};
// Indexed by the key's equation; pipeline() falls back to ADD for codes of 3 and above.
constexpr VkBlendOp kEquations[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT};
// Indexed by the low two bits of the key's depth test. With 2 and 3 the larger depth value wins; 0
// and 1 share a compare op but differ in whether the test is enabled at all.
constexpr VkCompareOp kDepthTests[] = {VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_GREATER_OR_EQUAL,
                                       VK_COMPARE_OP_GREATER};

// A code past the table, such as 7, gives ONE instead of reading out of bounds.
VkBlendFactor factor(uint8_t code) { return code < 5 ? kFactors[code] : VK_BLEND_FACTOR_ONE; }

void say(const std::string& text) { std::fprintf(stderr, "[vulkan] %s\n", text.c_str()); }

// Returning VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask the
// layer to abort it.
VKAPI_ATTR VkBool32 VKAPI_CALL onDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  std::fprintf(stderr, "[vulkan] %s\n", data && data->pMessage ? data->pMessage : "");
  return VK_FALSE;
}

bool isDepth(TextureKind kind) { return kind == TextureKind::DepthTarget; }

}  // namespace

// Takes over the handles and leaves the source empty. What the target held is overwritten, not
// destroyed, so its image must be destroyed or queued first, as destroyTexture() and
// retireTexture() do.
VulkanTexture& VulkanTexture::operator=(VulkanTexture&& other) noexcept {
  // Without this test, assigning a texture to itself would null its own handles and lose the
  // image.
  if (this != &other) {
    image = other.image;
    memory = other.memory;
    view = other.view;
    layout = other.layout;
    kind = other.kind;
    format = other.format;
    width = other.width;
    height = other.height;
    nearestSet = other.nearestSet;
    linearSet = other.linearSet;
    frameSet = other.frameSet;
    other.image = VK_NULL_HANDLE;
    other.memory = VK_NULL_HANDLE;
    other.view = VK_NULL_HANDLE;
    other.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    other.format = VK_FORMAT_R8G8B8A8_UNORM;
    other.width = other.height = 0;
    other.nearestSet = other.linearSet = other.frameSet = VK_NULL_HANDLE;
  }
  return *this;
}

// Puts the result code behind the text: "no sampler" with result -3 becomes "no sampler (-3)".
// Anything past 159 characters is cut off.
std::string vulkanFailure(const char* what, VkResult result) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (%d)", what, int(result));
  return text;
}

// Returns the index of the best usable card, or -1 when none qualifies. For example, an integrated
// card followed by two discrete ones scores 2, 3, 3 and gives index 1.
int chooseVulkanDevice(const std::vector<VulkanDeviceCandidate>& candidates) {
  int best = -1, bestScore = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const VulkanDeviceCandidate& c = candidates[i];
    // A card must pass all three tests before its type counts, so a discrete card without dual
    // source blending loses to any usable software device.
    if (c.apiVersion < VK_API_VERSION_1_3 || !c.dualSourceBlend || c.queueFamily < 0) continue;
    const int score = c.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 3
                      : c.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                         : 1;
    // Strictly greater, so the first of equal cards stays chosen. The lowest score is 1 and
    // bestScore starts at 0, so any usable card beats having none.
    if (score > bestScore) {
      bestScore = score;
      best = int(i);
    }
  }
  return best;
}

// Checks for the layer by name first because vkCreateInstance fails when asked for a layer that is
// not installed; a missing layer therefore only turns validation off.
bool vulkanValidationWanted(bool debugAsked, const std::vector<std::string>& layers) {
  if (!debugAsked) return false;
  for (const std::string& name : layers)
    if (name == "VK_LAYER_KHRONOS_validation") return true;
  return false;
}

// The acquire load pairs with the release store below, so a thread that gets a non-null pointer
// also sees everything written to the device before it was published.
VulkanDevice* vulkanDevice() { return published.load(std::memory_order_acquire); }
// Stores the pointer without taking ownership. destroy() does not withdraw it, so null has to be
// published before the device goes away.
void publishVulkanDevice(VulkanDevice* device) { published.store(device, std::memory_order_release); }

VulkanDevice::~VulkanDevice() { destroy(); }

bool VulkanDevice::create(void* window, std::string& error) { return createOn(window, true, error); }

// The same device without a window: no surface or swap-chain extension is asked for, and a queue
// family needs graphics support only.
bool VulkanDevice::createWithoutSurface(std::string& error) { return createOn(nullptr, false, error); }

// Runs the numbered steps in order and stops at the first failure, with the reason in error and
// the object empty again. Later steps use the handles of earlier ones, so the order matters;
// textures come last because they need samplers and set layouts.
bool VulkanDevice::createOn(void* window, bool surfaceWanted, std::string& error) {
  // destroy() tells what exists by testing handles for null. A create call that fails may leave
  // its output undefined, which is why the failing steps below null their handle before coming
  // here.
  auto fail = [&](const std::string& text) {
    error = text;
    destroy();
    return false;
  };

  // Step 2: validation when asked for and installed.
  std::vector<std::string> layerNames;
  // Only the presence of the variable counts; an empty value or "0" turns debugging on as well.
  const bool debugAsked = std::getenv("ZANT_GRAPHICS_DEBUG") != nullptr;
  if (debugAsked) {
    uint32_t count = 0;
    // The usual two-call pattern: the first call with a null array only reports the count, the
    // second fills the array.
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const VkLayerProperties& l : layers) layerNames.emplace_back(l.layerName);
  }
  validation = vulkanValidationWanted(debugAsked, layerNames);

  // Step 3: the instance.
  auto app = vkInfo<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "zant";
  app.apiVersion = VK_API_VERSION_1_3;
  std::vector<const char*> extensions;
  if (surfaceWanted) {
    extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    extensions.push_back(VK_KHR_XLIB_SURFACE_EXTENSION_NAME);
  }
  // The messenger of step 4 belongs to this extension, and its create function can be had only
  // when the extension is enabled.
  if (validation) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  const char* layer = "VK_LAYER_KHRONOS_validation";
  auto ici = vkInfo<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = uint32_t(extensions.size());
  ici.ppEnabledExtensionNames = extensions.data();
  ici.enabledLayerCount = validation ? 1 : 0;
  ici.ppEnabledLayerNames = validation ? &layer : nullptr;
  if (vkCreateInstance(&ici, nullptr, &instance) != VK_SUCCESS) {
    instance = VK_NULL_HANDLE;
    return fail("no Vulkan 1.3 instance");
  }

  // Step 4: the debug messenger.
  if (validation) {
    // Extension functions are looked up through the instance instead of being linked directly. If
    // the lookup gives null, the start goes on without a messenger.
    auto make = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    auto mci = vkInfo<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    mci.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mci.pfnUserCallback = onDebugMessage;
    if (make) make(instance, &mci, nullptr, &messenger);
  }

  // Step 5: the surface, made with Xlib on the window itself (a window with
  // an OpenGL context is refused by the window library's own surface call).
  if (surfaceWanted) {
    // The window argument is only tested for null; the display and window id come from the
    // platform layer. A null window therefore ends in the failure below.
    auto* display = static_cast<Display*>(window ? platform::x11Display() : nullptr);
    const unsigned long xwindow = window ? platform::x11Window() : 0;
    // Without an X11 window there is nothing to make it on.
    if (!display || !xwindow) return fail("no surface for the window");
    auto sci = vkInfo<VkXlibSurfaceCreateInfoKHR>(VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR);
    sci.dpy = display;
    sci.window = xwindow;
    const VkResult r = vkCreateXlibSurfaceKHR(instance, &sci, nullptr, &surface);
    if (r != VK_SUCCESS) {
      surface = VK_NULL_HANDLE;
      return fail(vulkanFailure("no surface for the window", r));
    }
  }

  // Step 6: the physical device.
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance, &count, devices.data());
  std::vector<VulkanDeviceCandidate> candidates(devices.size());
  std::vector<VkPhysicalDeviceProperties> properties(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    vkGetPhysicalDeviceProperties(devices[i], &properties[i]);
    VkPhysicalDeviceFeatures features{};
    vkGetPhysicalDeviceFeatures(devices[i], &features);
    VulkanDeviceCandidate& c = candidates[i];
    c.apiVersion = properties[i].apiVersion;
    c.dualSourceBlend = features.dualSrcBlend == VK_TRUE;
    c.type = properties[i].deviceType;
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &families, nullptr);
    std::vector<VkQueueFamilyProperties> family(families);
    vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &families, family.data());
    // Takes the first family that can draw and, with a surface, also present to it, so one queue
    // serves both. A card with no such family keeps its negative queueFamily and is skipped by
    // chooseVulkanDevice().
    for (uint32_t f = 0; f < families && c.queueFamily < 0; ++f) {
      if (!(family[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      // Starts true so that without a surface every graphics family passes.
      VkBool32 presents = VK_TRUE;
      if (surface) vkGetPhysicalDeviceSurfaceSupportKHR(devices[i], f, surface, &presents);
      if (presents) c.queueFamily = int(f);
    }
  }
  const int chosen = chooseVulkanDevice(candidates);
  if (chosen < 0) return fail("no graphics card with Vulkan 1.3 and dual source blending");
  physical = devices[size_t(chosen)];
  // The cast is sound because chooseVulkanDevice() skips candidates with a negative family.
  queueFamily = uint32_t(candidates[size_t(chosen)].queueFamily);
  // At least 16 bytes even if the card allows less: a reported 4 becomes 16, while 256 stays 256.
  uniformAlignment = std::max<VkDeviceSize>(properties[size_t(chosen)].limits.minUniformBufferOffsetAlignment, 16);
  deviceName = properties[size_t(chosen)].deviceName;
  std::fprintf(stderr, "[vulkan] %s\n", deviceName.c_str());
  vkGetPhysicalDeviceMemoryProperties(physical, &memory);

  // Step 7: the device.
  const float priority = 1.0f;
  auto qci = vkInfo<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  qci.queueFamilyIndex = queueFamily;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  auto v13 = vkInfo<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
  // Every Vulkan 1.3 device must support dynamic rendering and timeline semaphores, so they are
  // enabled without a query. They still have to be named here, or using them would be invalid.
  v13.dynamicRendering = VK_TRUE;
  auto v12 = vkInfo<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  v12.timelineSemaphore = VK_TRUE;
  v12.pNext = &v13;
  auto features = vkInfo<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  // Optional in Vulkan, but already checked on the chosen card in step 6.
  features.features.dualSrcBlend = VK_TRUE;
  features.pNext = &v12;
  const char* swapchain = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  auto dci = vkInfo<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  // The chain runs from the create info to features, v12 and v13. With VkPhysicalDeviceFeatures2
  // in it, pEnabledFeatures has to stay null. All links are locals and need to live only until
  // vkCreateDevice returns.
  dci.pNext = &features;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = surfaceWanted ? 1 : 0;
  dci.ppEnabledExtensionNames = surfaceWanted ? &swapchain : nullptr;
  if (VkResult r = vkCreateDevice(physical, &dci, nullptr, &device); r != VK_SUCCESS) {
    device = VK_NULL_HANDLE;
    return fail(vulkanFailure("no Vulkan device", r));
  }
  vkGetDeviceQueue(device, queueFamily, 0, &queue);

  // Step 8: the timeline.
  auto tci = vkInfo<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
  tci.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  // The counter starts at 0 and submit() counts up before use, so the first submission gets 1 and
  // the value 0 counts as reached from the start.
  tci.initialValue = 0;
  auto sci = vkInfo<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
  sci.pNext = &tci;
  if (VkResult r = vkCreateSemaphore(device, &sci, nullptr, &timeline); r != VK_SUCCESS) {
    timeline = VK_NULL_HANDLE;
    return fail(vulkanFailure("no timeline semaphore", r));
  }
  lastSignalled = 0;

  // Step 9: the samplers.
  for (VkFilter filter : {VK_FILTER_NEAREST, VK_FILTER_LINEAR}) {
    auto s = vkInfo<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    s.magFilter = s.minFilter = filter;
    s.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    s.addressModeU = s.addressModeV = s.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    s.maxLod = 1000.0f;
    VkSampler& out = filter == VK_FILTER_NEAREST ? nearest : linear;
    if (VkResult r = vkCreateSampler(device, &s, nullptr, &out); r != VK_SUCCESS) {
      out = VK_NULL_HANDLE;
      return fail(vulkanFailure("no sampler", r));
    }
  }

  // Step 10: the set layouts and the pipeline layout.
  for (uint32_t set = 0; set < 3; ++set) {
    VkDescriptorSetLayoutBinding b{};
    // The binding number equals the set number: set 1 holds its texture at binding 1, set 2 at
    // binding 2. The shaders and the dstBinding in createTexture() have to agree with this.
    b.binding = set;
    b.descriptorCount = 1;
    // With a dynamic uniform buffer the offset is passed when the set is bound, so one set can
    // serve many draws that keep their constants at different places in one buffer.
    b.descriptorType = set == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.stageFlags = set == 0 ? VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    auto l = vkInfo<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    l.bindingCount = 1;
    l.pBindings = &b;
    if (VkResult r = vkCreateDescriptorSetLayout(device, &l, nullptr, &setLayouts[set]); r != VK_SUCCESS) {
      setLayouts[set] = VK_NULL_HANDLE;
      return fail(vulkanFailure("no descriptor layout", r));
    }
  }
  // One layout serves the draw and fill pipelines alike, so bound descriptor sets stay valid when
  // the pipeline changes.
  auto plci = vkInfo<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  plci.setLayoutCount = 3;
  plci.pSetLayouts = setLayouts;
  if (VkResult r = vkCreatePipelineLayout(device, &plci, nullptr, &pipelineLayout); r != VK_SUCCESS) {
    pipelineLayout = VK_NULL_HANDLE;
    return fail(vulkanFailure("no pipeline layout", r));
  }

  // Step 11: the shader modules, compiled when the program was built.
  const struct {
    const uint32_t* code;
    size_t size;
  } kCode[kModules] = {
      {kDrawVertexSpirv, sizeof kDrawVertexSpirv},
      {kDrawFragmentSpirv, sizeof kDrawFragmentSpirv},
      {kDrawFragmentBlendSpirv, sizeof kDrawFragmentBlendSpirv},
      {kFillVertexSpirv, sizeof kFillVertexSpirv},
      {kFillFragmentSpirv, sizeof kFillFragmentSpirv},
  };
  // Row m of the table lands in modules[m], and pipeline() picks modules by their named index, so
  // the rows must follow the order of those indices. All are tried before the check, so each
  // refused shader gets its own message.
  for (int m = 0; m < kModules; ++m) modules[m] = createShaderModule(kCode[m].code, kCode[m].size);
  for (VkShaderModule m : modules)
    if (!m) return fail("the shaders were refused");

  // Step 12: the placeholder.
  placeholder = createTexture(TextureKind::Sampled, 1, 1);
  // createTexture() has already printed the Vulkan result; error gets only this short text.
  if (placeholder.empty()) return fail("no texture");
  return true;
}

// Destroys children before their parents: device objects, then the device, then surface and
// messenger, then the instance. Handles are nulled on the way, so it copes with a half-built
// device and may run twice, as happens when the destructor follows a failed create.
void VulkanDevice::destroy() {
  if (device) {
    // Nothing may be destroyed while the card still uses it. After this wait the timeline values
    // no longer matter.
    vkDeviceWaitIdle(device);
    destroyTexture(placeholder);
    for (VulkanTexture& t : presentTargets) destroyTexture(t);
    presentIndex = -1;
    // The largest value counts every retired texture as reached, which empties the queue. It must
    // run before the pools go, because it still moves sets to the free lists.
    drainRetired(UINT64_MAX);
    // A key whose pipeline could not be built is kept with a null handle, hence the test.
    for (auto& [key, p] : pipelines)
      if (p) vkDestroyPipeline(device, p, nullptr);
    pipelines.clear();
    // Destroying a pool frees every set allocated from it. The free lists must be cleared with it,
    // or a later create would hand out dead sets.
    for (VkDescriptorPool pool : pools) vkDestroyDescriptorPool(device, pool, nullptr);
    pools.clear();
    freeSets[0].clear();
    freeSets[1].clear();
    for (VkShaderModule& m : modules) {
      if (m) vkDestroyShaderModule(device, m, nullptr);
      m = VK_NULL_HANDLE;
    }
    if (pipelineLayout) vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    pipelineLayout = VK_NULL_HANDLE;
    for (int set = 2; set >= 0; --set) {
      if (setLayouts[set]) vkDestroyDescriptorSetLayout(device, setLayouts[set], nullptr);
      setLayouts[set] = VK_NULL_HANDLE;
    }
    if (linear) vkDestroySampler(device, linear, nullptr);
    if (nearest) vkDestroySampler(device, nearest, nullptr);
    linear = nearest = VK_NULL_HANDLE;
    if (timeline) vkDestroySemaphore(device, timeline, nullptr);
    timeline = VK_NULL_HANDLE;
    vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
    queue = VK_NULL_HANDLE;
  }
  if (instance) {
    if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
    surface = VK_NULL_HANDLE;
    if (messenger) {
      auto drop = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (drop) drop(instance, messenger, nullptr);
      messenger = VK_NULL_HANDLE;
    }
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
  }
  physical = VK_NULL_HANDLE;
}

// Destroys at once, so the card must be done with the texture; retireTexture() is the way for one
// still in use. Its descriptor sets do not go to the free lists here.
void VulkanDevice::destroyTexture(VulkanTexture& texture) {
  if (texture.view) vkDestroyImageView(device, texture.view, nullptr);
  // The memory handle marks ownership of the image. A record with a view but no memory loses the
  // view only, and its image is left alone.
  if (texture.memory) {
    vkDestroyImage(device, texture.image, nullptr);
    vkFreeMemory(device, texture.memory, nullptr);
  }
  texture = VulkanTexture{};
}

// Finds the first memory type that is allowed and has all required properties, or returns -1. With
// allowedBits 6 (binary 110) only types 1 and 2 are looked at. A required value of 0 accepts any
// allowed type.
int VulkanDevice::memoryType(uint32_t allowedBits, VkMemoryPropertyFlags required) const {
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
    if ((allowedBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required) return int(i);
  return -1;
}

VkShaderModule VulkanDevice::createShaderModule(const uint32_t* code, size_t size) {
  auto ci = vkInfo<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // In bytes, although the code is passed as 32-bit words; the sizeof values from createOn() fit
  // this.
  ci.codeSize = size;
  ci.pCode = code;
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = vkCreateShaderModule(device, &ci, nullptr, &module); r != VK_SUCCESS) {
    say(vulkanFailure("a shader", r));
    return VK_NULL_HANDLE;
  }
  return module;
}

// Makes image, memory, view and two descriptor sets, one per sampler. On failure it undoes what it
// had made and returns an empty record, so callers test empty(). The image starts in the undefined
// layout and has no contents yet.
VulkanTexture VulkanDevice::createTexture(TextureKind kind, int32_t width, int32_t height) {
  const KindInfo& info = kKinds[int(kind)];
  VulkanTexture t;
  t.kind = kind;
  t.format = info.format;
  // Vulkan refuses an extent of 0, so a size of 0 or less becomes 1.
  t.width = std::max(width, 1);
  t.height = std::max(height, 1);
  auto ici = vkInfo<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  ici.imageType = VK_IMAGE_TYPE_2D;
  ici.format = info.format;
  ici.extent = {uint32_t(t.width), uint32_t(t.height), 1};
  ici.mipLevels = 1;
  ici.arrayLayers = 1;
  ici.samples = VK_SAMPLE_COUNT_1_BIT;
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | info.usage;
  ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (VkResult r = vkCreateImage(device, &ici, nullptr, &t.image); r != VK_SUCCESS) {
    say(vulkanFailure("a texture", r));
    return {};
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device, t.image, &req);
  int type = memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // Without a suitable device-local type, any type the image allows will do.
  if (type < 0) type = memoryType(req.memoryTypeBits, 0);
  auto mai = vkInfo<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  mai.allocationSize = req.size;
  // The clamp only keeps the cast in range; with a negative type the next line never reaches the
  // allocation.
  mai.memoryTypeIndex = uint32_t(std::max(type, 0));
  VkResult r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(device, &mai, nullptr, &t.memory);
  if (r == VK_SUCCESS) r = vkBindImageMemory(device, t.image, t.memory, 0);
  if (r != VK_SUCCESS) {
    say(vulkanFailure("a texture's memory", r));
    if (t.memory) vkFreeMemory(device, t.memory, nullptr);
    vkDestroyImage(device, t.image, nullptr);
    return {};
  }
  auto vci = vkInfo<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  vci.image = t.image;
  vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vci.format = info.format;
  vci.subresourceRange = {info.aspect, 0, 1, 0, 1};
  if (VkResult rv = vkCreateImageView(device, &vci, nullptr, &t.view); rv != VK_SUCCESS) {
    say(vulkanFailure("a texture's view", rv));
    vkDestroyImage(device, t.image, nullptr);
    vkFreeMemory(device, t.memory, nullptr);
    return {};
  }
  // Either set may be null when no pool could be had. The write below then skips it and the
  // texture is still returned.
  t.nearestSet = allocateTextureSet(0);
  t.linearSet = allocateTextureSet(0);
  // A descriptor names the layout the image will have when sampled, not its present one, so the
  // texture must be moved to this layout before a draw reads it.
  const VkImageLayout readLayout =
      isDepth(kind) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkDescriptorImageInfo images[2] = {{nearest, t.view, readLayout}, {linear, t.view, readLayout}};
  VkWriteDescriptorSet writes[2];
  uint32_t n = 0;
  for (int i = 0; i < 2; ++i) {
    VkDescriptorSet set = i == 0 ? t.nearestSet : t.linearSet;
    if (!set) continue;
    // A recycled set still points at the view of a destroyed texture, so it is rewritten here
    // before anyone can bind it. n counts only the sets that exist, which keeps the array free of
    // gaps.
    writes[n] = vkInfo<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    writes[n].dstSet = set;
    writes[n].dstBinding = 1;
    writes[n].descriptorCount = 1;
    writes[n].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[n].pImageInfo = &images[i];
    ++n;
  }
  if (n) vkUpdateDescriptorSets(device, n, writes, 0, nullptr);
  return t;
}

// The caller must hold descriptorLock, as both callers below do, because the pools and their list
// may not be used by two threads at once.
VkDescriptorSet VulkanDevice::allocateSet(VkDescriptorSetLayout layout) {
  auto tryPool = [&](VkDescriptorPool pool) -> VkDescriptorSet {
    auto ai = vkInfo<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    return vkAllocateDescriptorSets(device, &ai, &set) == VK_SUCCESS ? set : VK_NULL_HANDLE;
  };
  auto newPool = [&]() -> VkDescriptorPool {
    // Each set holds one descriptor, so 2048 texture sets and 64 uniform sets make up the 2112 of
    // maxSets.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPoolSamplers},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, kPoolUniforms}};
    auto pci = vkInfo<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pci.maxSets = kPoolSets;
    pci.poolSizeCount = 2;
    pci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (VkResult r = vkCreateDescriptorPool(device, &pci, nullptr, &pool); r != VK_SUCCESS) {
      say(vulkanFailure("no descriptor pool", r));
      return VK_NULL_HANDLE;
    }
    pools.push_back(pool);
    return pool;
  };
  // Only the newest pool is tried. An allocation it cannot meet leads to a new pool, which goes to
  // the back of the list and is tried from then on.
  VkDescriptorSet set = pools.empty() ? VK_NULL_HANDLE : tryPool(pools.back());
  if (set) return set;
  VkDescriptorPool pool = newPool();
  if (!pool) return VK_NULL_HANDLE;
  set = tryPool(pool);
  if (!set) newPool();
  return set;
}

// Hands out a set for layout 1 when which is 0 and for layout 2 otherwise, preferring one given
// back by drainRetired(). The caller must write a recycled set before binding it.
VkDescriptorSet VulkanDevice::allocateTextureSet(int which) {
  std::lock_guard<std::mutex> lock(descriptorLock);
  std::vector<VkDescriptorSet>& free = freeSets[which ? 1 : 0];
  if (!free.empty()) {
    VkDescriptorSet set = free.back();
    free.pop_back();
    return set;
  }
  return allocateSet(setLayouts[which ? 2 : 1]);
}

VkDescriptorSet VulkanDevice::allocateUniformSet() {
  std::lock_guard<std::mutex> lock(descriptorLock);
  return allocateSet(setLayouts[0]);
}

// Queues the texture for destruction once the timeline has reached value, which must be that of
// the last submission using it or a later one. The record is empty afterwards, so a second call on
// it does nothing.
void VulkanDevice::retireTexture(VulkanTexture& texture, uint64_t value) {
  if (texture.empty()) return;
  {
    std::lock_guard<std::mutex> lock(retireLock);
    // The order of the three sets matters: drainRetired() puts the first two on one free list and
    // the third on the other.
    retired.push_back({value,
                       texture.image,
                       texture.memory,
                       texture.view,
                       {texture.nearestSet, texture.linearSet, texture.frameSet}});
  }
  // The record forgets the image; the retire queue destroys it.
  texture.image = VK_NULL_HANDLE;
  texture.memory = VK_NULL_HANDLE;
  texture.view = VK_NULL_HANDLE;
  texture = VulkanTexture{};
}

// Destroys from the front and stops at the first entry not yet reached: with 5, 7, 9 queued and 7
// reached, 5 and 7 go and 9 stays. A smaller value behind a larger one waits for it, so an entry
// can go late but not early.
void VulkanDevice::drainRetired(uint64_t reached) {
  std::lock_guard<std::mutex> lock(retireLock);
  while (!retired.empty() && retired.front().value <= reached) {
    // A reference into the queue, so the entry may be popped only after its last use below.
    const Retired& r = retired.front();
    if (r.view) vkDestroyImageView(device, r.view, nullptr);
    if (r.memory) {
      vkDestroyImage(device, r.image, nullptr);
      vkFreeMemory(device, r.memory, nullptr);
    }
    {
      // Taken while retireLock is held. Code that needs both locks must keep this order, or two
      // threads could block each other.
      std::lock_guard<std::mutex> sets(descriptorLock);
      for (int i = 0; i < 2; ++i)
        if (r.sets[i]) freeSets[0].push_back(r.sets[i]);
      // Kept apart from the other two because it belongs to layout 2; a set handed out for the
      // wrong layout could not be bound in its place.
      if (r.sets[2]) freeSets[1].push_back(r.sets[2]);
    }
    retired.pop_front();
  }
}

// Returns the cached pipeline for the key or builds it on first use. The lock is held during the
// build, so two threads asking for one key do not both build it, and other callers wait meanwhile.
// The result may be null.
VkPipeline VulkanDevice::pipeline(const GpuDevice::PipelineKey& key) {
  std::lock_guard<std::mutex> lock(pipelineLock);
  const uint64_t packed = key.packed();
  if (auto it = pipelines.find(packed); it != pipelines.end()) return it->second;
  // Counts cache misses, including builds that then fail.
  ++pipelineAttempts;
  const bool fill = key.program == GpuDevice::PipelineKey::kFill;
  VkPipelineShaderStageCreateInfo stages[2] = {
      vkInfo<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
      vkInfo<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = modules[fill ? kFillVertex : kDrawVertex];
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = modules[fill ? kFillFragment
                                  : key.program == GpuDevice::PipelineKey::kDrawFrameBlend ? kDrawFragmentBlend
                                                                                          : kDrawFragment];
  stages[1].pName = "main";

  // Each vertex takes 32 bytes: two groups of three floats (12 + 12), four colour-like bytes (4)
  // and one float (4), hence the offsets 0, 12, 24 and 28. Vertex data and shader inputs have to
  // match this.
  const VkVertexInputBindingDescription binding{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription attributes[4] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                           {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
                                                           {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 24},
                                                           {3, 0, VK_FORMAT_R32_SFLOAT, 28}};
  auto vertexInput = vkInfo<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  // The fill program reads no vertex buffer, so its vertex shader has to work without one; four
  // vertices of the strip make a rectangle.
  if (!fill) {
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 4;
    vertexInput.pVertexAttributeDescriptions = attributes;
  }
  auto assembly = vkInfo<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = fill ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Only the counts are fixed here. Both values are dynamic state and must be set in the command
  // buffer before a draw.
  auto viewport = vkInfo<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster = vkInfo<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  auto multisample = vkInfo<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  auto depth = vkInfo<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  // Vulkan writes depth only while the test is enabled, so depthWrite has no effect with depthTest
  // 0. A depthTest of 1 passes every fragment and still allows writing.
  depth.depthTestEnable = key.depthTest ? VK_TRUE : VK_FALSE;
  depth.depthWriteEnable = key.depthWrite ? VK_TRUE : VK_FALSE;
  depth.depthCompareOp = kDepthTests[key.depthTest & 3];
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.blendEnable = key.blend ? VK_TRUE : VK_FALSE;
  attachment.colorBlendOp = key.equation < 3 ? kEquations[key.equation] : VK_BLEND_OP_ADD;
  attachment.srcColorBlendFactor = factor(key.srcColour);
  attachment.dstColorBlendFactor = factor(key.dstColour);
  attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  attachment.srcAlphaBlendFactor = factor(key.srcAlpha);
  attachment.dstAlphaBlendFactor = factor(key.dstAlpha);
  // The low four bits stand for red, green, blue and alpha: 7 writes the colour and leaves the
  // alpha as it is.
  attachment.colorWriteMask = key.writeMask & 15u;
  auto blend = vkInfo<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  const bool colour = key.format != GpuDevice::PipelineKey::kNoTarget;
  // Has to equal colorAttachmentCount below; both are 0 for a key without a colour target, as in a
  // depth-only pass.
  blend.attachmentCount = colour ? 1 : 0;
  blend.pAttachments = &attachment;
  const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dynamic = vkInfo<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamics;
  // Any other format means the swap chain's. It is read once, when the pipeline is built, so
  // swapChainFormat must be known by then.
  const VkFormat colourFormat = key.format == GpuDevice::PipelineKey::kRgba8      ? VK_FORMAT_R8G8B8A8_UNORM
                                : key.format == GpuDevice::PipelineKey::kR32Float ? VK_FORMAT_R32_SFLOAT
                                                                                  : swapChainFormat;
  auto rendering = vkInfo<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
  rendering.colorAttachmentCount = colour ? 1 : 0;
  rendering.pColorAttachmentFormats = colour ? &colourFormat : nullptr;
  // Must match the depth attachment of the rendering in which the pipeline is used: the format of
  // the depth kind when the key tests depth, none otherwise.
  rendering.depthAttachmentFormat = key.depthTest ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_UNDEFINED;
  auto gci = vkInfo<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  // With dynamic rendering there is no render pass object, so the attachment formats reach the
  // pipeline through this chain.
  gci.pNext = &rendering;
  gci.stageCount = 2;
  gci.pStages = stages;
  gci.pVertexInputState = &vertexInput;
  gci.pInputAssemblyState = &assembly;
  gci.pViewportState = &viewport;
  gci.pRasterizationState = &raster;
  gci.pMultisampleState = &multisample;
  gci.pDepthStencilState = &depth;
  gci.pColorBlendState = &blend;
  gci.pDynamicState = &dynamic;
  gci.layout = pipelineLayout;
  VkPipeline made = VK_NULL_HANDLE;
  // A program number above kFill never reaches Vulkan and is treated like a failed build.
  VkResult r = key.program > GpuDevice::PipelineKey::kFill
                   ? VK_ERROR_UNKNOWN
                   : vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gci, nullptr, &made);
  if (r != VK_SUCCESS) {
    say(vulkanFailure("a pipeline", r));
    made = VK_NULL_HANDLE;
  }
  // A failure is stored too, as null, so the same key is not built and reported again on each
  // draw.
  pipelines[packed] = made;
  return made;
}

// Hands the commands to the queue and returns the timeline value they signal when finished. The
// lock covers numbering and submission together, so values reach the queue in rising order, as a
// timeline needs, and no two threads use the queue at once.
uint64_t VulkanDevice::submit(VkCommandBuffer commands, VkSemaphore wait, VkSemaphore signal) {
  std::lock_guard<std::mutex> lock(queueLock);
  const uint64_t value = ++lastSignalled;
  const VkSemaphore signals[2] = {timeline, signal};
  // The arrays must have one value per semaphore. The 0 fills the place of the binary one, for
  // which Vulkan ignores the value.
  const uint64_t values[2] = {value, 0};
  auto tsi = vkInfo<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
  const uint64_t waitValue = 0;
  tsi.waitSemaphoreValueCount = wait ? 1 : 0;
  tsi.pWaitSemaphoreValues = wait ? &waitValue : nullptr;
  tsi.signalSemaphoreValueCount = signal ? 2 : 1;
  tsi.pSignalSemaphoreValues = values;
  // Only writing colour waits for the semaphore; earlier stages such as vertex work may already
  // run before the swap-chain image is ready.
  const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  auto si = vkInfo<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.pNext = &tsi;
  // A submission without commands is valid and still signals its value; waitIdle() relies on this.
  si.commandBufferCount = commands ? 1 : 0;
  si.pCommandBuffers = commands ? &commands : nullptr;
  si.waitSemaphoreCount = wait ? 1 : 0;
  si.pWaitSemaphores = wait ? &wait : nullptr;
  si.pWaitDstStageMask = wait ? &stage : nullptr;
  si.signalSemaphoreCount = signal ? 2 : 1;
  si.pSignalSemaphores = signals;
  if (VkResult r = vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE); r != VK_SUCCESS)
    say(vulkanFailure("commands were refused", r));
  return value;
}

// The highest timeline value the card has finished, without waiting. A lower testReachedCap makes
// finished work look pending.
uint64_t VulkanDevice::completedValue() {
  uint64_t value = 0;
  vkGetSemaphoreCounterValue(device, timeline, &value);
  return std::min(value, testReachedCap);
}

// Blocks without a time limit, so value must be one that a submission will signal.
void VulkanDevice::waitForValue(uint64_t value) {
  auto wi = vkInfo<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
  wi.semaphoreCount = 1;
  wi.pSemaphores = &timeline;
  wi.pValues = &value;
  vkWaitSemaphores(device, &wi, UINT64_MAX);
}

// An empty submission comes after everything already on the queue, and its signal waits for that
// work, so reaching its value means the earlier work is done. The queue lock is held only while
// submitting, so other threads can go on submitting during the wait.
void VulkanDevice::waitIdle() { waitForValue(submit(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE)); }

}  // namespace zant::video
