/*
 * Carries out the Vulkan steps of a draw: vertices and uniforms go into the context's upload
 * space, and the commands that use them into its command buffer. Vertices must be bound before a
 * pass draws from them. A step that gets no upload space, pipeline or frame set returns false
 * before recording its draw.
 */
#include "gpu/gs_gpu_vulkan_executor.h"

#include <cstring>

namespace GSGpu::vulkan {

namespace {

// Descriptor writes and transitions both take the layout from here, because the two must agree
// when a draw samples the image.
VkImageLayout readLayout(const Api::Texture& t) {
  return t.kind == GpuDevice::TextureKind::DepthTarget ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                       : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

}  // namespace

bool Api::bindVertices(Context& c, Device&, const Vertex* vertices, size_t bytes, size_t used) {
  Context::UploadSpace space = c.uploadAlloc(bytes, 4);
  if (!space.pointer) return false;
  if (vertices && used) std::memcpy(space.pointer, vertices, used);
  const VkDeviceSize offset = space.offset;
  vkCmdBindVertexBuffers(c.commandBuffer(), 0, 1, &space.buffer, &offset);
  return true;
}

VkDescriptorSet Api::frameSet(Device& d, Texture& t) {
  // The set is made once and kept with the texture, naming the view held at that moment. A failed
  // allocation stores no set, so the next call tries again.
  if (t.frameSet || t.empty()) return t.frameSet;
  t.frameSet = d.allocateTextureSet(1);
  if (!t.frameSet) return VK_NULL_HANDLE;
  const VkDescriptorImageInfo image{d.nearest, t.view, readLayout(t)};
  auto w = zant::video::vkInfo<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  w.dstSet = t.frameSet;
  w.dstBinding = 2;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &image;
  vkUpdateDescriptorSets(d.device, 1, &w, 0, nullptr);
  return t.frameSet;
}

bool Api::drawPass(Context& c, Device& d, const GpuDevice::PipelineKey& key, Texture& texture, Texture& frame,
                   bool linear, const DrawUniforms& u, uint64_t first, uint64_t count) {
  VkPipeline pipeline = d.pipeline(key);
  if (!pipeline) return false;
  // Transitions come before beginRendering, since image layouts cannot be changed freely inside a
  // rendering pass.
  c.transition(texture, readLayout(texture));
  c.transition(frame, readLayout(frame));
  const VkDescriptorSet frameBinding = frameSet(d, frame);
  // DrawUniforms must fit in these 256 bytes. The offset is bound as a dynamic one, so it has to
  // meet the device's uniform alignment.
  Context::UploadSpace space = c.uploadAlloc(256, d.uniformAlignment);
  if (!space.pointer || !space.uniformSet || !frameBinding) return false;
  std::memcpy(space.pointer, &u, sizeof u);
  const VkRect2D scissor = c.scissor();
  c.beginRendering();
  VkCommandBuffer cb = c.commandBuffer();
  vkCmdSetScissor(cb, 0, 1, &scissor);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkDescriptorSet sets[3] = {space.uniformSet, linear ? texture.linearSet : texture.nearestSet, frameBinding};
  const uint32_t offset = uint32_t(space.offset);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipelineLayout, 0, 3, sets, 1, &offset);
  vkCmdDraw(cb, uint32_t(count), 1, uint32_t(first), 0);
  return true;
}

std::unique_ptr<Executor> makeVulkanExecutor() { return std::make_unique<VulkanExecutor>(); }

}  // namespace GSGpu::vulkan
