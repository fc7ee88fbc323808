/*
 * Draws ImGui's finished draw data over the colour target of a command context, with its own
 * shaders and pipeline but the device's shared pipeline layout. init() must succeed before
 * render() draws anything. Each render() brings the pipeline in line with the swap-chain format,
 * refreshes the font texture if needed, copies vertices, indices and projection into upload space,
 * and only then records draws under the device's queue lock. shutdown() still uses the device, so
 * it has to run while that device is alive.
 */
#include "gpu/vulkan_overlay.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gpu/shaders/overlay_fragment.h"
#include "gpu/shaders/overlay_vertex.h"

namespace zant::video {

namespace {

// Maps ImGui display coordinates to clip space as position * scale + translate. The four floats
// are copied as they stand to the start of the uniform space, so their order is part of the shader
// interface.
struct Projection {
  float scale[2];
  float translate[2];
};

}  // namespace

// Can be called again: shutdown() first drops whatever an earlier call made. The pipeline layout
// is checked because makePipeline() builds against it.
bool VulkanOverlayRenderer::init(VulkanDevice* device) {
  shutdown();
  if (!device || !device->device || !device->pipelineLayout) return false;
  device_ = device;
  recordedFrames_ = 0;
  fontUploads_ = 0;
  atlasStale_ = true;
  vertex_ = device->createShaderModule(kOverlayVertexSpirv, sizeof kOverlayVertexSpirv);
  fragment_ = device->createShaderModule(kOverlayFragmentSpirv, sizeof kOverlayFragmentSpirv);
  // device_ is already set here, so shutdown() can free whichever of the shader modules was made
  // before the failure.
  if (!vertex_ || !fragment_ || !makePipeline(device->swapChainFormat)) {
    shutdown();
    return false;
  }
  return true;
}

// Builds the pipeline for one colour format, replacing any earlier one. On failure pipeline_ stays
// null, and render() then returns at its first test until init() succeeds again.
bool VulkanOverlayRenderer::makePipeline(VkFormat format) {
  if (pipeline_) {
    // The old pipeline may still be in a recorded frame.
    device_->waitIdle();
    vkDestroyPipeline(device_->device, pipeline_, nullptr);
    pipeline_ = VK_NULL_HANDLE;
  }
  VkPipelineShaderStageCreateInfo stages[2] = {
      vkInfo<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
      vkInfo<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_;
  stages[1].pName = "main";
  // One interleaved buffer in ImGui's own vertex layout. The colour is four bytes read as
  // normalised values, so 255 reaches the shader as 1.0.
  const VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription attributes[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(ImDrawVert, pos))},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(ImDrawVert, uv))},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, uint32_t(offsetof(ImDrawVert, col))}};
  auto vertexInput =
      vkInfo<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  vertexInput.vertexBindingDescriptionCount = 1;
  vertexInput.pVertexBindingDescriptions = &binding;
  vertexInput.vertexAttributeDescriptionCount = 3;
  vertexInput.pVertexAttributeDescriptions = attributes;
  auto assembly =
      vkInfo<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  auto viewport = vkInfo<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster =
      vkInfo<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Triangles of either winding are drawn, so the vertex order in ImGui's lists does not matter.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  auto multisample =
      vkInfo<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Left zeroed, depth and stencil tests are off: what is drawn later covers what was drawn
  // earlier, so list and command order must be kept.
  auto depth =
      vkInfo<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  // Straight alpha over the picture, the alpha channel kept towards opaque,
  // as ImGui's own renderers blend.
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.blendEnable = VK_TRUE;
  attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  attachment.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha adds up towards 1: a source of 0.5 over a target of 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
  attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  attachment.colorWriteMask = 15;
  auto blend = vkInfo<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  // With viewport and scissor dynamic, a new target size needs no new pipeline, but both must be
  // set in the command buffer before a draw.
  const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dynamic = vkInfo<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamics;
  // Dynamic rendering uses no render pass object; the colour format is fixed in the pipeline
  // instead, which is why render() compares pipelineFormat_ with the swap chain's.
  auto rendering = vkInfo<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;
  auto gci = vkInfo<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  gci.pNext = &rendering;
  gci.stageCount = 2;
  gci.pStages = stages;
  gci.pVertexInputState = &vertexInput;
  gci.pInputAssemblyState = &assembly;
  gci.pViewportState = &viewport;
  gci.pRasterizationState = &raster;
  gci.pMultisampleState = &multisample;
  gci.pDepthStencilState = &depth;
  gci.pColorBlendState = &blend;
  gci.pDynamicState = &dynamic;
  gci.layout = device_->pipelineLayout;
  if (vkCreateGraphicsPipelines(device_->device, VK_NULL_HANDLE, 1, &gci, nullptr, &pipeline_) != VK_SUCCESS) {
    pipeline_ = VK_NULL_HANDLE;
    pipelineFormat_ = VK_FORMAT_UNDEFINED;
    return false;
  }
  pipelineFormat_ = format;
  return true;
}

// Makes font_ match ImGui's atlas and returns early when nothing changed. If the texture cannot be
// made, font_ is empty, render() skips the frame and the next one tries again.
void VulkanOverlayRenderer::uploadFont(VulkanCommandContext& context) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!pixels || width <= 0 || height <= 0) return;
  // Pointer and size alone cannot show an atlas rebuilt at the same address with the same size;
  // atlasStale_ covers that case.
  if (!font_.empty() && !atlasStale_ && pixels == fontPixels_ && width == fontWidth_ && height == fontHeight_)
    return;
  // The old texture goes to the context instead of being destroyed here, since commands recorded
  // earlier may still refer to it.
  if (!font_.empty()) context.releaseTexture(font_);
  font_ = device_->createTexture(GpuDevice::TextureKind::Sampled, width, height);
  if (font_.empty()) return;
  context.upload(font_, width, height, pixels);
  context.transition(font_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  fontPixels_ = pixels;
  fontWidth_ = width;
  fontHeight_ = height;
  atlasStale_ = false;
  ++fontUploads_;
}

// Only marks the atlas; the upload waits for the next render(). Passing the same version again
// does not clear a pending mark.
void VulkanOverlayRenderer::setAtlasVersion(uint32_t version) {
  if (version != atlasVersion_) atlasStale_ = true;
  atlasVersion_ = version;
}

void VulkanOverlayRenderer::render(ImDrawData* data, VulkanCommandContext& context) {
  // Without vertices or indices there is nothing to allocate or draw.
  if (!pipeline_ || !data || data->TotalVtxCount <= 0 || data->TotalIdxCount <= 0) return;
  VulkanTexture* target = context.colourTarget();
  // A display size of zero has to stop here, because it is a divisor further down.
  if (!target || target->empty() || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) return;
  if (pipelineFormat_ != device_->swapChainFormat && !makePipeline(device_->swapChainFormat)) return;
  uploadFont(context);
  if (font_.empty()) return;

  // Everything the commands read goes into upload pages first: a page can
  // only be had outside the queue lock (a full set waits on the queue).
  const VkDeviceSize vertexBytes = VkDeviceSize(data->TotalVtxCount) * sizeof(ImDrawVert);
  const VkDeviceSize indexBytes = VkDeviceSize(data->TotalIdxCount) * sizeof(ImDrawIdx);
  // Four-byte alignment suits both index widths ImGui can be built with, 16 and 32 bits.
  VulkanCommandContext::UploadSpace vertices = context.uploadAlloc(vertexBytes, sizeof(float));
  VulkanCommandContext::UploadSpace indices = context.uploadAlloc(indexBytes, sizeof(uint32_t));
  // The offset of this space is later bound as a dynamic uniform offset, which Vulkan requires to
  // be a multiple of the device's alignment.
  VulkanCommandContext::UploadSpace frame = context.uploadAlloc(256, device_->uniformAlignment);
  if (!vertices.pointer || !indices.pointer || !frame.pointer || !frame.uniformSet) return;
  uint8_t* v = vertices.pointer;
  uint8_t* i = indices.pointer;
  // Packs all lists back to back. The draw loop below walks them in the same order, so its running
  // bases match these positions.
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    const size_t vb = size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
    const size_t ib = size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
    std::memcpy(v, list->VtxBuffer.Data, vb);
    std::memcpy(i, list->IdxBuffer.Data, ib);
    v += vb;
    i += ib;
  }
  // With a display 1280 wide at position 100, scale is 0.0015625 and translate -1.15625, so x =
  // 100 lands on -1 and x = 1380 on 1. Y needs no flip, as -1 is the top in Vulkan.
  Projection projection{};
  projection.scale[0] = 2.0f / data->DisplaySize.x;
  projection.scale[1] = 2.0f / data->DisplaySize.y;
  projection.translate[0] = -1.0f - data->DisplayPos.x * projection.scale[0];
  projection.translate[1] = -1.0f - data->DisplayPos.y * projection.scale[1];
  std::memcpy(frame.pointer, &projection, sizeof projection);

  context.beginRendering();
  const VkCommandBuffer commands = context.commandBuffer();
  // The display rectangle covers the whole target.
  const float toTargetX = float(target->width) / data->DisplaySize.x;
  const float toTargetY = float(target->height) / data->DisplaySize.y;
  const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
  // Held to the end of the function. std::mutex is not recursive, so nothing below, draw callbacks
  // included, may take this lock again.
  std::lock_guard<std::mutex> lock(device_->queueLock);
  const VkViewport viewport{0.0f, 0.0f, float(target->width), float(target->height), 0.0f, 1.0f};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  const VkDescriptorSet sets[2] = {frame.uniformSet, font_.linearSet};
  const uint32_t uniformOffset = uint32_t(frame.offset);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, device_->pipelineLayout, 0, 2, sets, 1,
                          &uniformOffset);
  vkCmdBindVertexBuffers(commands, 0, 1, &vertices.buffer, &vertices.offset);
  vkCmdBindIndexBuffer(commands, indices.buffer, indices.offset,
                       sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  int32_t vertexBase = 0;
  uint32_t indexBase = 0;
  bool drew = false;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // ImDrawCallback_ResetRenderState is a marker value and not a real function, so it must
      // never be called.
      if (cmd.UserCallback) {
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      // Only the font texture is bound, so commands naming another texture are skipped; a zero id
      // is taken to mean the atlas.
      if (cmd.TextureId != atlas && cmd.TextureId != ImTextureID{}) continue;
      // Clip rectangles are moved to the display origin, scaled to target pixels and clamped,
      // since Vulkan forbids negative scissor offsets. On a 2560 target for a 1280 display, a clip
      // from -5 to 100 becomes 0 to 200.
      const float x0 = std::max((cmd.ClipRect.x - data->DisplayPos.x) * toTargetX, 0.0f);
      const float y0 = std::max((cmd.ClipRect.y - data->DisplayPos.y) * toTargetY, 0.0f);
      const float x1 = std::min((cmd.ClipRect.z - data->DisplayPos.x) * toTargetX, float(target->width));
      const float y1 = std::min((cmd.ClipRect.w - data->DisplayPos.y) * toTargetY, float(target->height));
      if (x1 <= x0 || y1 <= y0) continue;
      // The width is measured from the truncated left edge: 10.6 to 20.4 gives offset 10 and width
      // 10, so the right edge is 20.
      const VkRect2D scissor{{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - float(int32_t(x0))),
                                                          uint32_t(y1 - float(int32_t(y0)))}};
      vkCmdSetScissor(commands, 0, 1, &scissor);
      // If the first list has 100 vertices and 150 indices, a command of the second with IdxOffset
      // 6 and VtxOffset 0 starts at index 156 and adds 100 to each index.
      vkCmdDrawIndexed(commands, cmd.ElemCount, 1, indexBase + cmd.IdxOffset, vertexBase + int32_t(cmd.VtxOffset),
                       0);
      drew = true;
    }
    // Advanced per list, even when all its commands were skipped, because its data was still
    // copied.
    vertexBase += list->VtxBuffer.Size;
    indexBase += uint32_t(list->IdxBuffer.Size);
  }
  // The context's own draws set their scissor again; leave it as it was.
  const VkRect2D kept = context.scissor();
  vkCmdSetScissor(commands, 0, 1, &kept);
  if (drew) ++recordedFrames_;
}

// Does nothing without a device, so repeated calls are harmless. The wait comes first because
// submitted frames may still use the pipeline.
void VulkanOverlayRenderer::shutdown() {
  if (!device_) return;
  device_->waitIdle();
  if (pipeline_) vkDestroyPipeline(device_->device, pipeline_, nullptr);
  if (vertex_) vkDestroyShaderModule(device_->device, vertex_, nullptr);
  if (fragment_) vkDestroyShaderModule(device_->device, fragment_, nullptr);
  if (!font_.empty()) {
    // After the wait, the font is retired at a value already reached, so the drain that follows
    // can destroy it at once.
    device_->retireTexture(font_, device_->completedValue());
    device_->drainRetired(device_->completedValue());
  }
  pipeline_ = VK_NULL_HANDLE;
  vertex_ = fragment_ = VK_NULL_HANDLE;
  pipelineFormat_ = VK_FORMAT_UNDEFINED;
  fontPixels_ = nullptr;
  fontWidth_ = fontHeight_ = 0;
  device_ = nullptr;
}

}  // namespace zant::video
