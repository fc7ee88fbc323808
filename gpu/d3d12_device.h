#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gpu/d3d12_headers.h"
#include "gpu/d3d12_system.h"
#include "gpu/gpu_device.h"

// The one Direct3D 12 device of the process, shared by the Direct3D 12
// presentation back end (main thread) and the GPU renderer's Direct3D 12
// executor (its worker), each recording through a command context of its own.
namespace zant::video {

// A texture of one of the shared kinds. Records move, they are not copied; an
// empty record has no resource and both indices -1.
struct D3d12Texture {
  ID3D12Resource* resource = nullptr;  // owned
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  GpuDevice::TextureKind kind = GpuDevice::TextureKind::Sampled;
  int32_t width = 0, height = 0;
  int32_t srvIndex = -1;     // shader-resource descriptor
  int32_t targetIndex = -1;  // render-target or depth-stencil descriptor

  D3d12Texture() = default;
  D3d12Texture(D3d12Texture&& other) noexcept { *this = static_cast<D3d12Texture&&>(other); }
  D3d12Texture& operator=(D3d12Texture&& other) noexcept;
  D3d12Texture(const D3d12Texture&) = delete;
  D3d12Texture& operator=(const D3d12Texture&) = delete;
  ~D3d12Texture();
  bool empty() const { return resource == nullptr; }
};

// A descriptor heap and the indices handed out in it.
struct D3d12DescriptorHeap {
  ID3D12DescriptorHeap* heap = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE cpuStart{};
  D3D12_GPU_DESCRIPTOR_HANDLE gpuStart{};  // shader-visible heaps only
  UINT increment = 0;
  GpuDevice::DescriptorAllocator indices;

  // False (printed as "descriptor heap" with the code) when it cannot be made.
  bool create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, int32_t count, bool shaderVisible);
  int32_t allocate() { return indices.allocate(); }
  void release(int32_t index) { indices.release(index); }
  D3D12_CPU_DESCRIPTOR_HANDLE cpu(int32_t index) const {
    return {cpuStart.ptr + SIZE_T(index) * increment};
  }
  D3D12_GPU_DESCRIPTOR_HANDLE gpu(int32_t index) const {
    return {gpuStart.ptr + UINT64(index) * increment};
  }
  ~D3d12DescriptorHeap();
};

// "%s (0x%08lX)": a step's words and the result code of its call.
std::string d3d12Failure(const char* step, HRESULT code);

// Compiles HLSL text with entry point "main" for the profile; null with
// `error` set to "<name>: <compiler message>" (or "not compiled") on failure.
ID3DBlob* d3d12CompileShader(const char* source, const char* profile, const char* name, std::string& error);

class D3d12Device {
 public:
  D3d12Device() = default;
  ~D3d12Device();
  D3d12Device(const D3d12Device&) = delete;
  D3d12Device& operator=(const D3d12Device&) = delete;

  // False with `error` set (printed when error is null).
  bool create(std::string* error);
  // Width and height are raised to at least 1; empty on failure.
  D3d12Texture createTexture(GpuDevice::TextureKind kind, int32_t width, int32_t height);
  // The cached pipeline state of the key, made on first request; a failed
  // creation is remembered as null.
  ID3D12PipelineState* pipelineState(const GpuDevice::PipelineKey& key);
  // What pipelineState asks the device to make for the key.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pipelineDesc(const GpuDevice::PipelineKey& key) const;
  void waitForFence(uint64_t value);
  void waitIdle();
  // Moves the texture into the retire queue; the record is left empty.
  void retireTexture(D3d12Texture& texture, uint64_t fenceValue);
  // Returns the descriptors and releases the resources of retired textures
  // the GPU has finished with.
  void drainRetired();
  void flushDebugMessages();

  d3d12sys::Factory* factory = nullptr;
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ID3D12Fence* fence = nullptr;
  std::mutex queueLock;
  uint64_t fenceValue = 0;  // the last value signalled
  D3d12DescriptorHeap shaderResources;  // shader-visible, 65,536
  D3d12DescriptorHeap renderTargets;    // 8,192
  D3d12DescriptorHeap depthStencils;    // 2,048
  ID3D12DescriptorHeap* samplerHeap = nullptr;  // slot 0 point, slot 1 linear
  UINT samplerIncrement = 0;
  ID3D12RootSignature* rootSignature = nullptr;
  enum Shader { kDrawVertex, kDrawPixel, kDrawPixelBlend, kFillVertex, kFillPixel, kShaderCount };
  ID3DBlob* shaders[kShaderCount] = {};
  std::mutex pipelineLock;
  std::unordered_map<uint64_t, ID3D12PipelineState*> pipelines;
  DXGI_FORMAT swapChainFormat = DXGI_FORMAT_R8G8B8A8_UNORM;
  struct Retired {
    uint64_t fenceValue = 0;
    ID3D12Resource* resource = nullptr;
    int32_t srvIndex = -1, targetIndex = -1;
    bool depth = false;
  };
  std::mutex retireLock;
  std::deque<Retired> retired;
  std::mutex presentLock;
  D3d12Texture presentTargets[2];
  int32_t presentIndex = -1;  // -1 until the first present copy
  D3d12Texture placeholder;   // 1x1, second texture of quads that have none
  ID3D12InfoQueue* infoQueue = nullptr;  // with ZANT_GRAPHICS_DEBUG

  D3D12_GPU_DESCRIPTOR_HANDLE sampler(bool linear) const;

 private:
  D3d12Texture makeTexture(GpuDevice::TextureKind kind, int32_t width, int32_t height, D3D12_RESOURCE_STATES initial);
  bool fail(std::string* error, std::string text);
  void releaseResource(Retired& r);
};

// The device the back end published, or null.
D3d12Device* d3d12Device();
void publishD3d12Device(D3d12Device* device);

}  // namespace zant::video
