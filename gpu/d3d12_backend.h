#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/d3d12_context.h"
#include "gpu/d3d12_device.h"
#include "gpu/video_backend.h"

// The Direct3D 12 presentation back end: a flip-model swap chain of two
// buffers on the window, drawing the uploaded software frame or the GPU
// renderer's present target with the fill program. It owns the device layer
// and publishes it once started. Main thread only. This build has no DXGI:
// create answers false at once and the window draws with OpenGL.
namespace zant::video {

class Direct3D12 final : public Backend {
 public:
  // What the overlay's renderer reads through deviceInfo.
  struct DeviceRecord {
    ID3D12Device* device = nullptr;
    ID3D12CommandQueue* queue = nullptr;
    ID3D12DescriptorHeap* shaderResources = nullptr;
    DXGI_FORMAT swapChainFormat = DXGI_FORMAT_R8G8B8A8_UNORM;
    D3d12Device* layer = nullptr;
  };

  Direct3D12() = default;
  ~Direct3D12() override;

  bool create(void* window, int width, int height, std::string& error) override;
  void resize(int width, int height) override;
  void setVsync(bool on) override { vsync_ = on; }
  void uploadFrame(const uint8_t* rgba, int width, int height) override;
  void beginFrame(bool ready) override;
  void drawFrame(bool gpuFrame, float sourceWidth, float sourceHeight, float x, float y, float width, float height,
                 bool linear) override;
  void endFrame() override;
  bool readPresentedSurface(std::vector<uint8_t>& rgba, int& width, int& height) override;
  bool captureBackBuffer(std::vector<uint8_t>& rgba, int& width, int& height) override;
  const void* deviceInfo() const override { return &record_; }
  void* commandList() override { return frameOpen_ ? context_.list() : nullptr; }

 private:
  void createBackBuffers();
  void releaseBackBuffers();
  void bindBackBuffer();
  void releasePresentLock();
  D3d12Texture& currentBackBuffer();

  D3d12Device device_;
  D3d12CommandContext context_;
  d3d12sys::SwapChain* swapChain_ = nullptr;
  D3d12Texture backBuffers_[2];
  int32_t width_ = 0, height_ = 0;
  D3d12Texture frame_;
  bool frameOpen_ = false;
  bool vsync_ = false;
  bool presentLockHeld_ = false;
  std::unique_lock<std::mutex> presentLock_;
  DeviceRecord record_;
};

}  // namespace zant::video
