#pragma once

// A software back end over a copy of local memory of its own, for tests that
// draw the same primitives on two roads and compare what they leave: the
// frame at page 0 (640 wide) and depth at kDepthPage as the raster scenes
// keep them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "tests/support/raster_scenes.h"

namespace raster_scenes {

struct Memory {
  explicit Memory(std::vector<std::uint8_t> bytes) : vram(std::move(bytes)) {
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
  }
  std::uint32_t frame32(std::int32_t x, std::int32_t y) const { return backend->readPixelRaw(GsPsm::CT32, 0, 10, x, y); }
  std::uint32_t depth32(std::int32_t x, std::int32_t y) const {
    return backend->readPixelRaw(GsPsm::Z32, kDepthPage * 32, 10, x, y);
  }
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

// The first byte where two memories differ, or -1.
inline long firstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return -1;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

// The largest difference between the four 8-bit channels of two pixels.
inline int channelDistance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int c = 0; c < 32; c += 8)
    worst = std::max(worst, std::abs(static_cast<int>((a >> c) & 0xFF) - static_cast<int>((b >> c) & 0xFF)));
  return worst;
}

}  // namespace raster_scenes
