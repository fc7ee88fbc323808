/*
 * Records copies, clears and quads into one command list and recycles its memory by fence value.
 * The drawing and copying calls open the list themselves through begin; submit closes and runs it,
 * then stamps the allocator, the upload pages and the textures waiting for release with the new
 * fence value. Nothing stamped is used again or freed until the fence reaches that value. If no
 * allocator or list can be had, recording_ stays false and the calls do nothing.
 */
#include "gpu/d3d12_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zant::video {

namespace {

template <class T>
void releaseCom(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

void printFailure(const char* step, HRESULT code) { std::fprintf(stderr, "[d3d12] %s\n", d3d12Failure(step, code).c_str()); }

// Smallest sizes of an upload page, 4 MiB, and of the read-back buffer, 1 MiB. A larger request
// gets a buffer of its own size.
constexpr size_t kPageSize = size_t(4) << 20;
constexpr size_t kReadBackSize = size_t(1) << 20;

// Rounds up to a multiple of a, which need not be a power of two. A row 641 pixels wide has 2564
// bytes, and with a = 256 that gives 2816.
size_t roundUp(size_t v, size_t a) { return a ? (v + a - 1) / a * a : v; }

// The buffer side of a copy: 32-bit float rows for the float kinds and for
// depth (whose typeless resource copies only as a 32-bit single-channel
// format), RGBA8 rows otherwise.
DXGI_FORMAT footprintFormat(GpuDevice::TextureKind kind) {
  return kind == GpuDevice::TextureKind::FloatTarget || kind == GpuDevice::TextureKind::FloatSampled ||
                 kind == GpuDevice::TextureKind::DepthTarget
             ? DXGI_FORMAT_R32_FLOAT
             : DXGI_FORMAT_R8G8B8A8_UNORM;
}

// Describes pixel rows lying in a buffer, pitch bytes apart. Both footprint formats take 4 bytes a
// pixel, which is why the callers use width * 4 for every texture kind.
D3D12_TEXTURE_COPY_LOCATION footprint(ID3D12Resource* buffer, uint64_t offset, GpuDevice::TextureKind kind,
                                      int32_t width, int32_t height, UINT pitch) {
  D3D12_TEXTURE_COPY_LOCATION at{};
  at.pResource = buffer;
  at.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  at.PlacedFootprint.Offset = offset;
  at.PlacedFootprint.Footprint = {footprintFormat(kind), UINT(width), UINT(height), 1, pitch};
  return at;
}

D3D12_TEXTURE_COPY_LOCATION subresource(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION at{};
  at.pResource = texture;
  at.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  // The device layer makes its textures with one mip level and one array slice, so index 0 is the
  // whole texture.
  at.SubresourceIndex = 0;
  return at;
}

}  // namespace

D3d12CommandContext::~D3d12CommandContext() {
  waiting_.clear();
  releaseCom(readBuffer_);
  for (UploadPage& p : pages_) releaseCom(p.buffer);
  for (Allocator& a : allocators_) releaseCom(a.allocator);
  releaseCom(list_);
}

bool D3d12CommandContext::init(D3d12Device* device) {
  if (!device || !device->device || !device->fence) return false;
  device_ = device;
  Allocator a;
  HRESULT hr = device_->device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&a.allocator));
  if (FAILED(hr)) {
    printFailure("command allocator", hr);
    return false;
  }
  allocators_.push_back(a);
  hr = device_->device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, a.allocator, nullptr,
                                          IID_PPV_ARGS(&list_));
  if (FAILED(hr)) {
    printFailure("command list", hr);
    list_ = nullptr;
    return false;
  }
  // A new list is created open, but begin resets it, and Reset needs a closed list.
  list_->Close();
  return true;
}

// Calling it while recording does nothing, so each recording method can call it without knowing
// who came first. Callers test recording_ afterwards, because a failed allocator leaves it false.
void D3d12CommandContext::begin() {
  if (recording_ || !list_) return;
  const uint64_t completed = device_->fence->GetCompletedValue();
  size_t chosen = allocators_.size();
  for (size_t i = 0; i < allocators_.size(); ++i)
    if (allocators_[i].fenceValue <= completed) {
      chosen = i;
      break;
    }
  if (chosen == allocators_.size()) {
    Allocator a;
    const HRESULT hr =
        device_->device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&a.allocator));
    if (FAILED(hr)) {
      printFailure("command allocator", hr);
      return;
    }
    allocators_.push_back(a);
  }
  current_ = chosen;
  allocators_[current_].allocator->Reset();
  list_->Reset(allocators_[current_].allocator, nullptr);
  ID3D12DescriptorHeap* heaps[] = {device_->shaderResources.heap, device_->samplerHeap};
  // A reset list has lost its state. The heaps and the root signature are set here once, ahead of
  // the descriptor tables that drawQuad sets.
  list_->SetDescriptorHeaps(2, heaps);
  list_->SetGraphicsRootSignature(device_->rootSignature);
  recording_ = true;
}

uint64_t D3d12CommandContext::submit() {
  if (!list_) return 0;
  // With no list open, the waiting textures can only be in use by work already submitted, so they
  // retire with the last value given out. The answer 0 makes waitForFence return at once.
  if (!recording_) {
    uint64_t last = 0;
    {
      std::lock_guard<std::mutex> lock(device_->queueLock);
      last = device_->fenceValue;
    }
    for (D3d12Texture& t : waiting_) device_->retireTexture(t, last);
    waiting_.clear();
    return 0;
  }
  list_->Close();
  uint64_t value = 0;
  {
    // Execution, the new value and its signal stay under one lock, so that values from several
    // contexts reach the queue in rising order.
    std::lock_guard<std::mutex> lock(device_->queueLock);
    ID3D12CommandList* lists[] = {list_};
    device_->queue->ExecuteCommandLists(1, lists);
    value = ++device_->fenceValue;
    device_->queue->Signal(device_->fence, value);
  }
  for (D3d12Texture& t : waiting_) device_->retireTexture(t, value);
  waiting_.clear();
  allocators_[current_].fenceValue = value;
  // Pages used by this list become free when its value is reached. Clearing page_ makes the next
  // list look for a page afresh instead of adding to one in flight.
  for (UploadPage& p : pages_)
    if (p.busy) {
      p.fenceValue = value;
      p.busy = false;
    }
  page_ = -1;
  recording_ = false;
  device_->flushDebugMessages();
  device_->drainRetired();
  return value;
}

// Records a barrier only when the state differs, and needs an open list. The state is kept in the
// texture as of recording time, so two contexts sharing a texture have to submit in the order they
// recorded its barriers.
void D3d12CommandContext::transition(D3d12Texture& texture, D3D12_RESOURCE_STATES state) {
  if (texture.empty() || texture.state == state || !recording_) return;
  const D3D12_RESOURCE_BARRIER barrier = CD3DX12_RESOURCE_BARRIER::Transition(texture.resource, texture.state, state);
  list_->ResourceBarrier(1, &barrier);
  texture.state = state;
}

// Hands out space from the current page by moving its used mark forward. With 1000 bytes used, a
// request for 256 at alignment 256 starts at 1024 and leaves 1280 used. Call it while recording:
// submit is what stamps the page and frees it for later.
D3d12CommandContext::UploadSpace D3d12CommandContext::uploadAlloc(size_t size, size_t alignment) {
  UploadSpace space;
  if (!list_) return space;
  if (page_ >= 0) {
    UploadPage& p = pages_[size_t(page_)];
    const size_t at = roundUp(p.used, alignment);
    if (at + size <= p.capacity) {
      p.used = at + size;
      return {p.mapped + at, p.buffer, at, p.buffer->GetGPUVirtualAddress() + at};
    }
  }
  const uint64_t completed = device_->fence->GetCompletedValue();
  int chosen = -1;
  for (size_t i = 0; i < pages_.size(); ++i)
    if (!pages_[i].busy && pages_[i].fenceValue <= completed && pages_[i].capacity >= size) {
      chosen = int(i);
      break;
    }
  if (chosen < 0) {
    UploadPage p;
    p.capacity = std::max(size, kPageSize);
    const D3D12_HEAP_PROPERTIES heap = CD3DX12_HEAP_PROPERTIES(D3D12_HEAP_TYPE_UPLOAD);
    const D3D12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(UINT64(p.capacity));
    HRESULT hr = device_->device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                          D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                          IID_PPV_ARGS(&p.buffer));
    void* mapped = nullptr;
    // The page stays mapped for its whole life; Direct3D 12 allows the CPU to write to an upload
    // heap without unmapping it before the GPU reads.
    if (SUCCEEDED(hr)) hr = p.buffer->Map(0, nullptr, &mapped);
    if (FAILED(hr) || !mapped) {
      // Printed and answered empty: the caller skips the operation.
      printFailure("an upload page", hr);
      releaseCom(p.buffer);
      return space;
    }
    p.mapped = static_cast<uint8_t*>(mapped);
    pages_.push_back(p);
    chosen = int(pages_.size() - 1);
  }
  page_ = chosen;
  UploadPage& p = pages_[size_t(chosen)];
  p.busy = true;
  // A page taken anew starts at offset 0, which meets any alignment.
  p.used = size;
  return {p.mapped, p.buffer, 0, p.buffer->GetGPUVirtualAddress()};
}

// Copies tightly packed rows into an upload page and records the copy to the texture's top left
// corner. The caller's pixels are read before it returns, so they may be changed afterwards.
void D3d12CommandContext::upload(D3d12Texture& texture, int32_t width, int32_t height, const void* rgba) {
  if (texture.empty() || width <= 0 || height <= 0 || !rgba) return;
  begin();
  if (!recording_) return;
  const size_t pitch = roundUp(size_t(width) * 4, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
  UploadSpace space = uploadAlloc(pitch * size_t(height), D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
  if (!space.pointer) return;
  const auto* from = static_cast<const uint8_t*>(rgba);
  auto* to = static_cast<uint8_t*>(space.pointer);
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(to + size_t(row) * pitch, from + size_t(row) * size_t(width) * 4, size_t(width) * 4);
  transition(texture, D3D12_RESOURCE_STATE_COPY_DEST);
  const D3D12_TEXTURE_COPY_LOCATION src = footprint(space.buffer, space.offset, texture.kind, width, height, UINT(pitch));
  const D3D12_TEXTURE_COPY_LOCATION dst = subresource(texture.resource);
  list_->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
}

// Blocks until the GPU has made the copy. It submits all that was recorded so far, so afterwards
// the list is closed and its targets and viewport are gone. rowLength is the destination's row in
// pixels and may be larger than width.
void D3d12CommandContext::readBack(D3d12Texture& texture, int32_t x, int32_t y, int32_t width, int32_t height,
                                   void* destination, int32_t rowLength) {
  if (texture.empty() || width <= 0 || height <= 0 || !destination) return;
  if (!list_) return;
  const size_t pitch = roundUp(size_t(width) * 4, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
  const size_t bytes = pitch * size_t(height);
  // The buffer only grows. The GPU no longer uses the old one, because an earlier call waited for
  // its copy before returning.
  if (readCapacity_ < bytes) {
    releaseCom(readBuffer_);
    readCapacity_ = std::max(bytes, kReadBackSize);
    const D3D12_HEAP_PROPERTIES heap = CD3DX12_HEAP_PROPERTIES(D3D12_HEAP_TYPE_READBACK);
    const D3D12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(UINT64(readCapacity_));
    const HRESULT hr = device_->device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                                D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                                IID_PPV_ARGS(&readBuffer_));
    if (FAILED(hr)) {
      printFailure("a read-back buffer", hr);
      readBuffer_ = nullptr;
      readCapacity_ = 0;
      return;
    }
  }
  begin();
  if (!recording_) return;
  transition(texture, D3D12_RESOURCE_STATE_COPY_SOURCE);
  const D3D12_TEXTURE_COPY_LOCATION dst = footprint(readBuffer_, 0, texture.kind, width, height, UINT(pitch));
  const D3D12_TEXTURE_COPY_LOCATION src = subresource(texture.resource);
  // The right and bottom edges of the box are exclusive: x 10 and width 20 cover columns 10 to 29.
  const D3D12_BOX box{UINT(x), UINT(y), 0, UINT(x + width), UINT(y + height), 1};
  list_->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
  device_->waitForFence(submit());
  void* mapped = nullptr;
  const D3D12_RANGE range{0, bytes};
  const HRESULT hr = readBuffer_->Map(0, &range, &mapped);
  if (FAILED(hr) || !mapped) {
    printFailure("a read-back", hr);
    return;
  }
  const auto* from = static_cast<const uint8_t*>(mapped);
  auto* to = static_cast<uint8_t*>(destination);
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(to + size_t(row) * size_t(rowLength) * 4, from + size_t(row) * pitch, size_t(width) * 4);
  // An empty range tells the driver that the CPU wrote nothing.
  const D3D12_RANGE nothingWritten{0, 0};
  readBuffer_->Unmap(0, &nothingWritten);
}

// Draws into the targets bound by setTargets. The pipeline is looked up first, so a key that
// failed to build records nothing.
void D3d12CommandContext::drawQuad(const GpuDevice::PipelineKey& key, D3d12Texture& texture, bool linear,
                                   const GpuDevice::FillUniforms& constants) {
  ID3D12PipelineState* state = device_ ? device_->pipelineState(key) : nullptr;
  if (!state || texture.empty()) return;
  begin();
  if (!recording_) return;
  transition(texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // A constant buffer address must be a multiple of 256, and the constants have to fit in this one
  // block.
  UploadSpace space = uploadAlloc(256, 256);
  if (!space.pointer) return;
  std::memcpy(space.pointer, &constants, sizeof constants);
  list_->SetPipelineState(state);
  // The root parameter numbers follow the root signature made by D3d12Device::create: constants,
  // first texture, second texture, sampler. This program has one texture, so the placeholder fills
  // the second table.
  list_->SetGraphicsRootConstantBufferView(0, space.address);
  list_->SetGraphicsRootDescriptorTable(1, device_->shaderResources.gpu(texture.srvIndex));
  list_->SetGraphicsRootDescriptorTable(2, device_->shaderResources.gpu(device_->placeholder.srvIndex));
  list_->SetGraphicsRootDescriptorTable(3, device_->sampler(linear));
  list_->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  // Four strip vertices with no vertex buffer bound; the vertex shader has to make the corners
  // itself.
  list_->DrawInstanced(4, 1, 0, 0);
}

// Source and destination must be different textures, since a texture record holds a single state
// and the copy needs two.
void D3d12CommandContext::copyRegion(D3d12Texture& destination, int32_t dx, int32_t dy, D3d12Texture& source,
                                     int32_t sx, int32_t sy, int32_t width, int32_t height) {
  if (destination.empty() || source.empty() || width <= 0 || height <= 0) return;
  begin();
  if (!recording_) return;
  transition(source, D3D12_RESOURCE_STATE_COPY_SOURCE);
  transition(destination, D3D12_RESOURCE_STATE_COPY_DEST);
  const D3D12_TEXTURE_COPY_LOCATION dst = subresource(destination.resource);
  const D3D12_TEXTURE_COPY_LOCATION src = subresource(source.resource);
  const D3D12_BOX box{UINT(sx), UINT(sy), 0, UINT(sx + width), UINT(sy + height), 1};
  list_->CopyTextureRegion(&dst, UINT(dx), UINT(dy), 0, &src, &box);
}

void D3d12CommandContext::clear(D3d12Texture& texture, float r, float g, float b, float a) {
  if (texture.empty() || texture.targetIndex < 0) return;
  begin();
  if (!recording_) return;
  if (texture.kind == GpuDevice::TextureKind::DepthTarget) {
    transition(texture, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    // Depth is cleared to 0, the farthest value, because the depth tests of the pipelines let
    // greater values pass. The colour arguments are not used here.
    list_->ClearDepthStencilView(device_->depthStencils.cpu(texture.targetIndex), D3D12_CLEAR_FLAG_DEPTH, 0.0f, 0, 0,
                                 nullptr);
    return;
  }
  transition(texture, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const float colour[4] = {r, g, b, a};
  list_->ClearRenderTargetView(device_->renderTargets.cpu(texture.targetIndex), colour, 0, nullptr);
}

void D3d12CommandContext::releaseTexture(D3d12Texture& texture) {
  if (texture.empty() && texture.srvIndex < 0 && texture.targetIndex < 0) return;
  // The texture may be named in the open list, so it waits for that list's fence value. With no
  // list open, submit retires it straight away.
  waiting_.push_back(std::move(texture));
  texture = D3d12Texture{};
  if (!recording_) submit();
}

void D3d12CommandContext::setTargets(D3d12Texture* colour, D3d12Texture* depth, int32_t width, int32_t height) {
  begin();
  if (!recording_) return;
  D3D12_CPU_DESCRIPTOR_HANDLE rtv{}, dsv{};
  // A texture without a target slot counts as absent. With neither target the list is bound to
  // none, while viewport and scissor are still set.
  const bool hasColour = colour && !colour->empty() && colour->targetIndex >= 0;
  const bool hasDepth = depth && !depth->empty() && depth->targetIndex >= 0;
  if (hasColour) {
    transition(*colour, D3D12_RESOURCE_STATE_RENDER_TARGET);
    rtv = device_->renderTargets.cpu(colour->targetIndex);
  }
  if (hasDepth) {
    transition(*depth, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    dsv = device_->depthStencils.cpu(depth->targetIndex);
  }
  list_->OMSetRenderTargets(hasColour ? 1 : 0, hasColour ? &rtv : nullptr, FALSE, hasDepth ? &dsv : nullptr);
  const D3D12_VIEWPORT viewport{0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  list_->RSSetViewports(1, &viewport);
  // Direct3D 12 always applies the scissor, and a reset list has an empty one that would cut off
  // every pixel.
  setScissor(0, 0, width, height);
}

void D3d12CommandContext::setScissor(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!recording_) return;
  const D3D12_RECT rect{LONG(x), LONG(y), LONG(x + width), LONG(y + height)};
  list_->RSSetScissorRects(1, &rect);
}

}  // namespace zant::video
