/*
 * Records vertex bindings and draw passes on a Direct3D 12 command list for the shared executor
 * template. bindVertices copies a batch into upload memory, and each drawPass then draws a range
 * of it with its own pipeline, constants and descriptors. The vertices must be bound before the
 * first pass and again after recording restarts, which ExplicitExecutor::draw sees to.
 */
#include "gpu/gs_gpu_d3d12_executor.h"

#include <cstring>

namespace GSGpu::d3d12 {

static_assert(sizeof(Vertex) == 32, "the draw program's vertex layout is 32 bytes");
static_assert(sizeof(DrawUniforms) <= 256, "the draw constants fit one 256-byte slice");

bool Api::bindVertices(Context& c, Device&, const Vertex* vertices, size_t bytes, size_t used) {
  Context::UploadSpace space = c.uploadAlloc(bytes, 4);
  if (!space.pointer) return false;
  // An empty batch gets 4 bytes of space but uses none, so nothing is copied.
  if (vertices && used) std::memcpy(space.pointer, vertices, used);
  const D3D12_VERTEX_BUFFER_VIEW view{space.address, UINT(bytes), UINT(sizeof(Vertex))};
  c.list()->IASetVertexBuffers(0, 1, &view);
  return true;
}

bool Api::drawPass(Context& c, Device& d, const GpuDevice::PipelineKey& key, Texture& texture, Texture& frame,
                   bool linear, const DrawUniforms& u, uint64_t first, uint64_t count) {
  // Looked up first, so a key without a pipeline returns before upload space is taken.
  ID3D12PipelineState* state = d.pipelineState(key);
  if (!state) return false;
  c.transition(texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  c.transition(frame, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // Direct3D 12 wants constant buffer addresses on 256-byte boundaries.
  Context::UploadSpace space = c.uploadAlloc(256, 256);
  if (!space.pointer) return false;
  std::memcpy(space.pointer, &u, sizeof u);
  ID3D12GraphicsCommandList* list = c.list();
  list->SetPipelineState(state);
  list->SetGraphicsRootConstantBufferView(0, space.address);
  list->SetGraphicsRootDescriptorTable(1, d.shaderResources.gpu(texture.srvIndex));
  list->SetGraphicsRootDescriptorTable(2, d.shaderResources.gpu(frame.srvIndex));
  list->SetGraphicsRootDescriptorTable(3, d.sampler(linear));
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(UINT(count), 1, UINT(first), 0);
  return true;
}

std::unique_ptr<Executor> makeD3d12Executor() { return std::make_unique<D3d12Executor>(); }

}  // namespace GSGpu::d3d12
