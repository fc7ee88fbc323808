#pragma once

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/vulkan_context.h"
#include "gpu/vulkan_device.h"

namespace zant::test {

// While it lives the device sees the timeline stopped where it was: later
// submissions count as not yet passed by the GPU.
class HeldTimeline {
 public:
  explicit HeldTimeline(video::VulkanDevice& device) : device_(device) {
    device.testReachedCap = device.completedValue();
  }
  ~HeldTimeline() { release(); }
  void release() { device_.testReachedCap = UINT64_MAX; }

 private:
  video::VulkanDevice& device_;
};

// A fill quad over the pixels (x0, y0)-(x1, y1) of a w x h target, loading
// texel (0, 0) of its source.
inline GpuDevice::FillUniforms fillRect(int x0, int y0, int x1, int y1, int w, int h) {
  GpuDevice::FillUniforms c;
  c.uRect[0] = 2.0f * float(x0) / float(w) - 1.0f;
  c.uRect[1] = 2.0f * float(y0) / float(h) - 1.0f;
  c.uRect[2] = 2.0f * float(x1) / float(w) - 1.0f;
  c.uRect[3] = 2.0f * float(y1) / float(h) - 1.0f;
  c.uSize[0] = float(x1 - x0);
  c.uSize[1] = float(y1 - y0);
  c.uStep[0] = c.uStep[1] = 0.0f;  // every pixel reads texel (0, 0)
  return c;
}

inline uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

// Every "[vulkan]" line of a captured stream that is not the device's name.
// Lavapipe's own SPIR-V reader warns about the Invariant decoration glslang
// puts on gl_Position's block member (legal SPIR-V for a built-in block); that
// driver note is not ours and is left out.
inline std::vector<std::string> vulkanReports(const std::string& captured, const std::string& deviceName) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < captured.size()) {
    size_t end = captured.find('\n', at);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(at, end - at);
    static const std::string kNote = "    Decoration not allowed on struct members: SpvDecorationInvariant";
    const bool driverNote = line.rfind("[vulkan] SPIR-V offset ", 0) == 0 &&
                            captured.compare(end + 1, kNote.size(), kNote) == 0;
    if (line.rfind("[vulkan] ", 0) == 0 && line != "[vulkan] " + deviceName && !driverNote) out.push_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace zant::test
