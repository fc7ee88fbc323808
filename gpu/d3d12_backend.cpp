/*
 * Presents frames through a two-buffer swap chain, taking the picture from an uploaded software
 * frame or from the device layer's present targets. A frame runs beginFrame, drawFrame, endFrame,
 * all recorded into one command context; frameOpen_ tells whether there is a back buffer to draw
 * on and present. Drawing a GPU frame takes the device's presentLock, which is kept until the
 * commands that sample the target are submitted.
 */
#include "gpu/d3d12_backend.h"

#include <cstdio>
#include <cstring>

namespace zant::video {

Direct3D12::~Direct3D12() {
  releasePresentLock();
  frame_ = D3d12Texture{};
  releaseBackBuffers();
  d3d12sys::release(swapChain_);
  swapChain_ = nullptr;
  // The context and the device layer follow as members, in that order.
}

bool Direct3D12::create(void* window, int width, int height, std::string& error) {
  // Without DXGI there is nothing to present with: the caller's "not in this
  // build" stands.
  if (!d3d12sys::available()) return false;
  if (!device_.create(&error)) return false;
  // A Direct3D 12 swap chain is made on the command queue, not on the device, so the device layer
  // has to be up first.
  const HRESULT hr = d3d12sys::createSwapChain(device_.factory, device_.queue, window, width, height,
                                               device_.swapChainFormat, &swapChain_);
  if (FAILED(hr) || !swapChain_) {
    error = d3d12Failure("no swap chain", hr);
    return false;
  }
  if (!context_.init(&device_)) {
    error = "no command list";
    return false;
  }
  width_ = width;
  height_ = height;
  createBackBuffers();
  record_ = {device_.device, device_.queue, device_.shaderResources.heap, device_.swapChainFormat, &device_};
  // Published last, so other threads can only find a fully started device.
  publishD3d12Device(&device_);
  return true;
}

void Direct3D12::createBackBuffers() {
  for (UINT i = 0; i < 2; ++i) {
    D3d12Texture& b = backBuffers_[i];
    device_.renderTargets.release(b.targetIndex);
    b = D3d12Texture{};
    ID3D12Resource* buffer = nullptr;
    // A buffer that cannot be fetched leaves its slot empty, and the context skips clears and
    // target binding for an empty texture.
    if (FAILED(d3d12sys::buffer(swapChain_, i, &buffer)) || !buffer) continue;
    b.resource = buffer;
    b.kind = GpuDevice::TextureKind::ColourTarget;
    b.state = D3D12_RESOURCE_STATE_PRESENT;
    b.width = width_;
    b.height = height_;
    b.targetIndex = device_.renderTargets.allocate();
    if (b.targetIndex >= 0) device_.device->CreateRenderTargetView(buffer, nullptr, device_.renderTargets.cpu(b.targetIndex));
  }
}

void Direct3D12::releaseBackBuffers() {
  for (D3d12Texture& b : backBuffers_) {
    device_.renderTargets.release(b.targetIndex);
    b = D3d12Texture{};
  }
}

D3d12Texture& Direct3D12::currentBackBuffer() {
  return backBuffers_[d3d12sys::currentBackBufferIndex(swapChain_) & 1];
}

void Direct3D12::releasePresentLock() {
  if (presentLockHeld_) presentLock_.unlock();
  presentLockHeld_ = false;
}

void Direct3D12::resize(int width, int height) {
  if (!swapChain_) return;
  // Commands still being recorded may name the back buffers, so they are submitted before the
  // wait. ResizeBuffers fails while a reference to an old buffer is held, hence the release before
  // it.
  context_.submit();
  device_.waitIdle();
  releaseBackBuffers();
  if (FAILED(d3d12sys::resizeBuffers(swapChain_, 2, width, height, device_.swapChainFormat)))
    std::fprintf(stderr, "[d3d12] the swap chain could not be made %d by %d\n", width, height);
  width_ = width;
  height_ = height;
  createBackBuffers();
}

void Direct3D12::uploadFrame(const uint8_t* rgba, int width, int height) {
  if (!swapChain_) return;
  if (frame_.empty() || frame_.width != width || frame_.height != height) {
    // The GPU may still be sampling the old texture, so its release is deferred through the
    // context. If the new one cannot be made, frame_ stays empty and the next upload tries again.
    context_.releaseTexture(frame_);
    frame_ = device_.createTexture(GpuDevice::TextureKind::Sampled, width, height);
  }
  context_.upload(frame_, width, height, rgba);
}

void Direct3D12::bindBackBuffer() {
  D3d12Texture& b = currentBackBuffer();
  context_.setTargets(&b, nullptr, width_, height_);
}

void Direct3D12::beginFrame(bool ready) {
  if (!swapChain_) return;
  context_.begin();
  // When not ready, the list is still open for uploads, but drawFrame does nothing and endFrame
  // submits without presenting.
  frameOpen_ = ready;
  if (!ready) return;
  bindBackBuffer();
  context_.clear(currentBackBuffer(), 0, 0, 0, 1);
}

void Direct3D12::drawFrame(bool gpuFrame, float sourceWidth, float sourceHeight, float x, float y, float width,
                           float height, bool linear) {
  if (!frameOpen_) return;
  D3d12Texture* texture = &frame_;
  if (gpuFrame) {
    // std::mutex is not recursive, so a second GPU draw in the same frame must not lock again. The
    // early returns below keep the lock, and endFrame releases it.
    if (!presentLockHeld_) {
      presentLock_ = std::unique_lock<std::mutex>(device_.presentLock);
      presentLockHeld_ = true;
    }
    if (device_.presentIndex < 0) return;
    texture = &device_.presentTargets[device_.presentIndex & 1];
  }
  if (texture->empty()) return;
  const float W = float(width_), H = float(height_);
  GpuDevice::FillUniforms u;
  // Pixels become clip coordinates with y turned upwards. In a 640 by 480 window, a full-size
  // picture at 0,0 gives left -1, top 1, right 1, bottom -1.
  u.uRect[0] = 2 * x / W - 1;
  u.uRect[1] = 1 - 2 * y / H;
  u.uRect[2] = 2 * (x + width) / W - 1;
  u.uRect[3] = 1 - 2 * (y + height) / H;
  u.uSize[0] = sourceWidth;
  u.uSize[1] = sourceHeight;
  u.uStep[0] = u.uStep[1] = 1;
  u.uTexel[0] = 1.0f / float(texture->width);
  u.uTexel[1] = 1.0f / float(texture->height);
  u.uMode = 2;
  context_.drawQuad(GpuDevice::fillKey(GpuDevice::PipelineKey::kSwapChain), *texture, linear, u);
}

void Direct3D12::endFrame() {
  if (!swapChain_) return;
  context_.begin();
  // The back buffer must be in the PRESENT state when it is presented, so this barrier goes into
  // the same list as the draws.
  if (frameOpen_) context_.transition(currentBackBuffer(), D3D12_RESOURCE_STATE_PRESENT);
  context_.submit();
  releasePresentLock();
  if (frameOpen_) {
    d3d12sys::present(swapChain_, vsync_ ? 1 : 0);
    frameOpen_ = false;
  }
}

bool Direct3D12::readPresentedSurface(std::vector<uint8_t>& rgba, int& width, int& height) {
  if (!swapChain_) return false;
  std::unique_lock<std::mutex> held;
  if (!presentLockHeld_) held = std::unique_lock<std::mutex>(device_.presentLock);
  if (device_.presentIndex < 0) return false;
  D3d12Texture& target = device_.presentTargets[device_.presentIndex & 1];
  if (target.empty()) return false;
  width = target.width;
  height = target.height;
  rgba.assign(size_t(width) * size_t(height) * 4, 0);
  context_.readBack(target, 0, 0, width, height, rgba.data(), width);
  // readBack has already submitted its list and left the target as a copy source, so a second
  // short list returns it to the sampled state.
  context_.begin();
  context_.transition(target, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  context_.submit();
  // Alpha is every fourth byte: a 2 by 1 picture has 8 bytes, and bytes 3 and 7 are set to opaque.
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return true;
}

bool Direct3D12::captureBackBuffer(std::vector<uint8_t>& rgba, int& width, int& height) {
  if (!frameOpen_) return false;
  width = width_;
  height = height_;
  rgba.assign(size_t(width) * size_t(height) * 4, 0);
  context_.readBack(currentBackBuffer(), 0, 0, width, height, rgba.data(), width);
  releasePresentLock();
  // readBack submits the list in the middle of the frame, and a newly reset list has no targets or
  // viewport. They are bound again so that drawing can go on until endFrame.
  context_.begin();
  bindBackBuffer();
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return true;
}

}  // namespace zant::video
