#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/d3d12_device.h"

// Records and submits Direct3D 12 work on the shared device. One per user
// (the presentation back end, the executor), each used by one thread only.
namespace zant::video {

class D3d12CommandContext {
 public:
  struct UploadSpace {
    void* pointer = nullptr;
    ID3D12Resource* buffer = nullptr;
    uint64_t offset = 0;
    D3D12_GPU_VIRTUAL_ADDRESS address = 0;
  };

  D3d12CommandContext() = default;
  ~D3d12CommandContext();
  D3d12CommandContext(const D3d12CommandContext&) = delete;
  D3d12CommandContext& operator=(const D3d12CommandContext&) = delete;

  bool init(D3d12Device* device);
  void begin();
  // The fence value of the submission; 0 when nothing was recorded.
  uint64_t submit();
  void transition(D3d12Texture& texture, D3D12_RESOURCE_STATES state);
  // A failed upload page is printed and answers an empty space.
  UploadSpace uploadAlloc(size_t size, size_t alignment);
  void upload(D3d12Texture& texture, int32_t width, int32_t height, const void* rgba);
  void readBack(D3d12Texture& texture, int32_t x, int32_t y, int32_t width, int32_t height, void* destination,
                int32_t rowLength);
  void drawQuad(const GpuDevice::PipelineKey& key, D3d12Texture& texture, bool linear,
                const GpuDevice::FillUniforms& constants);
  void copyRegion(D3d12Texture& destination, int32_t dx, int32_t dy, D3d12Texture& source, int32_t sx, int32_t sy,
                  int32_t width, int32_t height);
  void clear(D3d12Texture& texture, float r, float g, float b, float a);
  // Defers the release to the next submission; the record is left empty.
  void releaseTexture(D3d12Texture& texture);

  // The texture as the only colour target, or the depth texture with no
  // colour target, with viewport and scissor over width x height.
  void setTargets(D3d12Texture* colour, D3d12Texture* depth, int32_t width, int32_t height);
  void setScissor(int32_t x, int32_t y, int32_t width, int32_t height);

  bool recording() const { return recording_; }
  ID3D12GraphicsCommandList* list() const { return list_; }
  D3d12Device* device() const { return device_; }

 private:
  struct Allocator {
    ID3D12CommandAllocator* allocator = nullptr;
    uint64_t fenceValue = 0;
  };
  struct UploadPage {
    ID3D12Resource* buffer = nullptr;
    uint8_t* mapped = nullptr;
    size_t capacity = 0, used = 0;
    uint64_t fenceValue = 0;
    bool busy = false;
  };

  D3d12Device* device_ = nullptr;
  ID3D12GraphicsCommandList* list_ = nullptr;
  bool recording_ = false;
  std::vector<Allocator> allocators_;
  size_t current_ = 0;
  std::vector<UploadPage> pages_;
  int page_ = -1;
  std::vector<D3d12Texture> waiting_;
  ID3D12Resource* readBuffer_ = nullptr;
  size_t readCapacity_ = 0;
};

}  // namespace zant::video
