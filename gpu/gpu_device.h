#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// What the device layers of the explicit graphics interfaces share: the
// texture kinds, the pipeline key and the fill program's constants.
namespace GpuDevice {

enum class TextureKind : uint8_t {
  Sampled = 0,       // RGBA8, filled by upload
  ColourTarget = 1,  // RGBA8 colour target
  DepthTarget = 2,   // 32-bit float depth
  FloatTarget = 3,   // R32 float colour target
  FloatSampled = 4,  // R32 float, filled by upload
};

// Eleven values below 16, byte i in bits 4i..4i+3 of the packed key.
struct PipelineKey {
  enum Program : uint8_t { kDraw = 0, kDrawFrameBlend = 1, kFill = 2 };
  enum Format : uint8_t { kNoTarget = 0, kRgba8 = 1, kR32Float = 2, kSwapChain = 3 };
  uint8_t program = kDraw;
  uint8_t format = kRgba8;
  uint8_t blend = 0;
  uint8_t equation = 0;  // 0 add, 1 subtract, 2 reverse subtract
  uint8_t srcColour = 1, dstColour = 0, srcAlpha = 1, dstAlpha = 0;
  uint8_t writeMask = 15;
  uint8_t depthTest = 0;  // 0 off, 1 always, 2 greater or equal, 3 greater
  uint8_t depthWrite = 0;

  constexpr uint64_t packed() const {
    const uint8_t b[11] = {program, format, blend, equation, srcColour, dstColour,
                           srcAlpha, dstAlpha, writeMask, depthTest, depthWrite};
    uint64_t v = 0;
    for (int i = 0; i < 11; ++i) v |= uint64_t(b[i] & 15u) << (4 * i);
    return v;
  }
};

// A fill key: no blending, factors one, zero, one, zero, all channels.
constexpr PipelineKey fillKey(uint8_t format, uint8_t depthTest = 0, uint8_t depthWrite = 0) {
  PipelineKey k;
  k.program = PipelineKey::kFill;
  k.format = format;
  k.depthTest = depthTest;
  k.depthWrite = depthWrite;
  return k;
}

// The fill program's constants (std140, 64 bytes).
struct FillUniforms {
  float uRect[4] = {0, 0, 0, 0};  // clip-space x0, y0, x1, y1
  float uSize[2] = {0, 0};
  float uStep[2] = {0, 0};
  float uOrigin[2] = {0, 0};
  float uTexel[2] = {0, 0};
  int32_t uMode = 0;  // 0 texel load, 1 texel load with depth, 2 filtered
  int32_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(FillUniforms) == 64);

// Hands out the slots of one descriptor heap: the index released most
// recently first, then the never-used ones in order, -1 once all are taken.
// The heap itself and its handles are the device layer's; here they are plain
// numbers, so the bookkeeping is the same on every interface. Both calls hold
// the allocator's own lock (the overlay and the executor take slots from
// different threads).
class DescriptorAllocator {
 public:
  // Forgets every slot and serves `capacity` indices (negative: none) from
  // the handles cpuStart and gpuStart (0 when the heap is not shader
  // visible), `increment` bytes apart.
  void reset(int32_t capacity, uint64_t cpuStart = 0, uint64_t gpuStart = 0, uint32_t increment = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    capacity_ = capacity < 0 ? 0 : capacity;
    cpuStart_ = cpuStart;
    gpuStart_ = gpuStart;
    increment_ = increment;
    next_ = 0;
    free_.clear();
  }

  int32_t allocate() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!free_.empty()) {
      const int32_t index = free_.back();
      free_.pop_back();
      return index;
    }
    return next_ < capacity_ ? next_++ : -1;
  }

  // -1 and indices this allocator never gave out are ignored.
  void release(int32_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    if (index < 0 || index >= next_) return;
    free_.push_back(index);
  }

  int32_t capacity() const { return capacity_; }
  uint64_t cpuHandle(int32_t index) const { return cpuStart_ + uint64_t(index) * increment_; }
  uint64_t gpuHandle(int32_t index) const { return gpuStart_ + uint64_t(index) * increment_; }
  // The index of a CPU handle of this heap; -1 for one outside it or between
  // two slots.
  int32_t indexOf(uint64_t cpuHandle) const {
    if (increment_ == 0 || cpuHandle < cpuStart_) return -1;
    const uint64_t offset = cpuHandle - cpuStart_;
    if (offset % increment_ != 0 || offset / increment_ >= uint64_t(capacity_)) return -1;
    return int32_t(offset / increment_);
  }

 private:
  std::mutex lock_;
  int32_t capacity_ = 0;
  int32_t next_ = 0;
  std::vector<int32_t> free_;
  uint64_t cpuStart_ = 0, gpuStart_ = 0;
  uint32_t increment_ = 0;
};

}  // namespace GpuDevice
