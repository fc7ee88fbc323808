/*
 * Records Vulkan commands and keeps the memory and textures they use until the GPU is done with
 * them. The recording methods begin a recording when none is open; submit ends it and marks the
 * command buffer, the upload pages and the released textures with the submission's timeline value,
 * which decides when buffers and pages may be used again. Textures carry their current layout,
 * which transition reads and updates, so drawing and copying need not know what came before.
 * Rendering is opened late, by beginRendering, and closed by a change of targets or of a layout.
 */
#include "gpu/vulkan_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zant::video {

namespace {

constexpr VkDeviceSize kPageSize = 4u << 20;
constexpr VkDeviceSize kReadBackMinimum = 1u << 20;

struct Sync {
  VkAccessFlags access;
  VkPipelineStageFlags stage;
};

// The accesses and stages that use an image in a given layout, for either side of a barrier. The
// default serves UNDEFINED and PRESENT_SRC, which name no access. Sampling is tied to the fragment
// stage, so a vertex shader that reads a texture would need its stage added here.
Sync syncOf(VkImageLayout layout) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
              VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      return {VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
              VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      return {VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return {VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return {VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    default: return {0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
  }
}

VkImageAspectFlags aspectOf(const VulkanTexture& t) {
  return t.kind == GpuDevice::TextureKind::DepthTarget ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

VkImageLayout readLayoutOf(const VulkanTexture& t) {
  return t.kind == GpuDevice::TextureKind::DepthTarget ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                       : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

void say(const std::string& text) { std::fprintf(stderr, "[vulkan] %s\n", text.c_str()); }

}  // namespace

VulkanCommandContext::~VulkanCommandContext() { shutdown(); }

bool VulkanCommandContext::init(VulkanDevice* device) {
  device_ = device;
  auto ci = vkInfo<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // Lets a single buffer be begun again, which resets it; without the flag only the whole pool
  // could be reset, and begin recycles buffers one by one.
  ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  ci.queueFamilyIndex = device->queueFamily;
  if (VkResult r = vkCreateCommandPool(device->device, &ci, nullptr, &pool_); r != VK_SUCCESS) {
    pool_ = VK_NULL_HANDLE;
    say(vulkanFailure("command pool", r));
    return false;
  }
  return true;
}

// Returns at once when init never ran or a shutdown already did, so the destructor may follow an
// explicit call. The device must still be alive.
void VulkanCommandContext::shutdown() {
  if (!device_ || !device_->device) return;
  VkDevice dev = device_->device;
  if (recording_) submit();
  else if (!waiting_.empty()) submit();
  device_->waitIdle();
  device_->drainRetired(device_->completedValue());
  for (Page& p : pages_) {
    vkUnmapMemory(dev, p.memory);
    vkDestroyBuffer(dev, p.buffer, nullptr);
    vkFreeMemory(dev, p.memory, nullptr);
  }
  pages_.clear();
  currentPage_ = -1;
  if (readBack_) {
    vkUnmapMemory(dev, readBackMemory_);
    vkDestroyBuffer(dev, readBack_, nullptr);
    vkFreeMemory(dev, readBackMemory_, nullptr);
  }
  readBack_ = VK_NULL_HANDLE;
  readBackMemory_ = VK_NULL_HANDLE;
  readBackMapped_ = nullptr;
  readBackCapacity_ = 0;
  if (pool_) vkDestroyCommandPool(dev, pool_, nullptr);
  pool_ = VK_NULL_HANDLE;
  buffers_.clear();
  device_ = nullptr;
}

void VulkanCommandContext::begin() {
  if (recording_) return;
  const uint64_t reached = device_->completedValue();
  size_t found = buffers_.size();
  // A buffer is free when the timeline has reached its last submission. With the timeline at 7,
  // buffers marked 9, 7 and 5 give the second one; if none is free the list grows.
  for (size_t i = 0; i < buffers_.size(); ++i)
    if (buffers_[i].value <= reached) {
      found = i;
      break;
    }
  if (found == buffers_.size()) {
    auto ai = vkInfo<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device_->device, &ai, &cb);
    buffers_.push_back({cb, 0});
  }
  inUse_ = found;
  current_ = buffers_[found].commands;
  // A buffer in use is marked as never reached until it is submitted.
  buffers_[found].value = UINT64_MAX;
  auto bi = vkInfo<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(current_, &bi);
  rendering_ = false;
  colour_ = depth_ = nullptr;
  colourImage_ = depthImage_ = VK_NULL_HANDLE;
  recording_ = true;
}

// Ends the recording and returns its timeline value, or 0 when nothing was being recorded. The
// targets are forgotten, so drawing afterwards needs setTargets again.
uint64_t VulkanCommandContext::submit() {
  if (!recording_) {
    // Without a recording, a waiting texture can only have been used by earlier submissions, so
    // the last value signalled covers it.
    uint64_t last;
    {
      std::lock_guard<std::mutex> lock(device_->queueLock);
      last = device_->lastSignalled;
    }
    for (VulkanTexture& t : waiting_) device_->retireTexture(t, last);
    waiting_.clear();
    return 0;
  }
  endRendering();
  vkEndCommandBuffer(current_);
  const uint64_t value = device_->submit(current_, waitSemaphore, signalSemaphore);
  // The semaphores serve one submission; if kept, the next one would wait for a signal that has
  // already been consumed.
  waitSemaphore = signalSemaphore = VK_NULL_HANDLE;
  for (VulkanTexture& t : waiting_) device_->retireTexture(t, value);
  waiting_.clear();
  buffers_[inUse_].value = value;
  // Pages filled for this recording become reusable at its value. currentPage_ is dropped with
  // them: keeping it would let the next recording fill a page that is no longer marked busy.
  for (Page& p : pages_)
    if (p.busy) {
      p.value = value;
      p.busy = false;
    }
  currentPage_ = -1;
  recording_ = false;
  current_ = VK_NULL_HANDLE;
  colour_ = depth_ = nullptr;
  colourImage_ = depthImage_ = VK_NULL_HANDLE;
  device_->drainRetired(device_->completedValue());
  return value;
}

// Does nothing when the layout is the same, so repeated draws from one texture cost no barrier and
// leave rendering open. Otherwise rendering is ended first, because such a barrier may not be
// recorded inside it, and the next beginRendering opens it again.
void VulkanCommandContext::transition(VulkanTexture& texture, VkImageLayout layout) {
  if (texture.empty() || texture.layout == layout) return;
  begin();
  endRendering();
  const Sync from = syncOf(texture.layout), to = syncOf(layout);
  auto b = vkInfo<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  b.srcAccessMask = from.access;
  b.dstAccessMask = to.access;
  b.oldLayout = texture.layout;
  b.newLayout = layout;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = texture.image;
  b.subresourceRange = {aspectOf(texture), 0, 1, 0, 1};
  vkCmdPipelineBarrier(current_, from.stage, to.stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  texture.layout = layout;
}

// Takes the texture over and leaves the caller's empty. During a recording it waits for that
// recording's submission, which may use it; otherwise it is retired now.
void VulkanCommandContext::releaseTexture(VulkanTexture& texture) {
  if (texture.empty()) return;
  // Compared by image handle, not by address, so the target is recognised even when the caller
  // holds its record elsewhere. Rendering into it has to end before the image can go.
  if ((colour_ && colourImage_ == texture.image) || (depth_ && depthImage_ == texture.image)) {
    endRendering();
    colour_ = depth_ = nullptr;
    colourImage_ = depthImage_ = VK_NULL_HANDLE;
  }
  waiting_.push_back(std::move(texture));
  texture = VulkanTexture{};
  if (!recording_) submit();
}

// Adds one host-visible page of at least 4 MiB, mapped for its whole life. A 1920 by 1080 RGBA
// frame needs 8,294,400 bytes, more than 4,194,304, so it gets a page of exactly its size.
// Coherent memory needs no flush after the CPU writes.
bool VulkanCommandContext::makePage(VkDeviceSize size) {
  VkDevice dev = device_->device;
  Page p;
  p.capacity = std::max(size, kPageSize);
  auto bci = vkInfo<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  bci.size = p.capacity;
  bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
              VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = vkCreateBuffer(dev, &bci, nullptr, &p.buffer);
  if (r == VK_SUCCESS) {
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, p.buffer, &req);
    const int type = device_->memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    auto mai = vkInfo<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = uint32_t(std::max(type, 0));
    r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(dev, &mai, nullptr, &p.memory);
  }
  if (r == VK_SUCCESS) r = vkBindBufferMemory(dev, p.buffer, p.memory, 0);
  void* mapped = nullptr;
  if (r == VK_SUCCESS) r = vkMapMemory(dev, p.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
  if (r != VK_SUCCESS) {
    // Printed, and the operation that needed the space is skipped.
    say(vulkanFailure("an upload page", r));
    if (p.buffer) vkDestroyBuffer(dev, p.buffer, nullptr);
    if (p.memory) vkFreeMemory(dev, p.memory, nullptr);
    return false;
  }
  p.mapped = static_cast<uint8_t*>(mapped);
  p.uniformSet = device_->allocateUniformSet();
  if (p.uniformSet) {
    // The set covers 256 bytes from offset 0; draws shift that window with a dynamic offset, so
    // one set serves the whole page. drawQuad reserves 256 bytes for each draw to match.
    VkDescriptorBufferInfo info{p.buffer, 0, 256};
    auto w = vkInfo<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = p.uniformSet;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    w.pBufferInfo = &info;
    vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);
  }
  pages_.push_back(p);
  return true;
}

// Hands out space from the current page, else from one the GPU has finished with, else from a new
// one. The space holds until the recording is submitted, and a null pointer means no memory.
VulkanCommandContext::UploadSpace VulkanCommandContext::uploadAlloc(VkDeviceSize size, VkDeviceSize alignment) {
  // Division rather than a bit mask works for alignments that are not powers of two, but alignment
  // must not be 0. At 300 bytes used, alignment 256 gives (300+255)/256*256 = 512, and 256 bytes
  // more leave 768 used.
  auto roundUp = [&](VkDeviceSize v) { return (v + alignment - 1) / alignment * alignment; };
  if (currentPage_ >= 0) {
    Page& p = pages_[size_t(currentPage_)];
    const VkDeviceSize at = roundUp(p.used);
    if (at + size <= p.capacity) {
      p.used = at + size;
      return {p.mapped + at, p.buffer, at, p.uniformSet};
    }
  }
  const uint64_t reached = device_->completedValue();
  int found = -1;
  // Busy pages belong to the open recording and still carry an old value, so the timeline alone
  // cannot rule them out. The start of the chosen page needs no rounding: offset 0 suits each
  // alignment.
  for (size_t i = 0; i < pages_.size(); ++i)
    if (!pages_[i].busy && pages_[i].value <= reached && pages_[i].capacity >= size) {
      found = int(i);
      break;
    }
  if (found < 0) {
    if (!makePage(size)) return {};
    found = int(pages_.size() - 1);
  }
  currentPage_ = found;
  Page& p = pages_[size_t(found)];
  p.busy = true;
  p.used = size;
  return {p.mapped, p.buffer, 0, p.uniformSet};
}

// Copies tightly packed 4-byte pixels to the texture's top-left corner; width and height must fit
// in it.
void VulkanCommandContext::upload(VulkanTexture& texture, int32_t width, int32_t height, const void* pixels) {
  if (texture.empty() || width <= 0 || height <= 0) return;
  begin();
  const VkDeviceSize bytes = VkDeviceSize(width) * VkDeviceSize(height) * 4;
  UploadSpace space = uploadAlloc(bytes, 4);
  if (!space.pointer) return;
  std::memcpy(space.pointer, pixels, size_t(bytes));
  transition(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy c{};
  c.bufferOffset = space.offset;
  c.imageSubresource = {aspectOf(texture), 0, 0, 1};
  c.imageExtent = {uint32_t(width), uint32_t(height), 1};
  vkCmdCopyBufferToImage(current_, space.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
}

// Copies a rectangle back to the caller and blocks until it is there. It submits the whole
// recording so far, so the targets have to be set again afterwards. On a failed allocation the
// destination stays as it was.
void VulkanCommandContext::readBack(VulkanTexture& texture, int32_t x, int32_t y, int32_t width, int32_t height,
                                    void* destination, int32_t rowLength) {
  if (texture.empty() || width <= 0 || height <= 0) return;
  VkDevice dev = device_->device;
  const VkDeviceSize bytes = VkDeviceSize(width) * VkDeviceSize(height) * 4;
  if (readBackCapacity_ < bytes) {
    if (readBack_) {
      device_->waitIdle();
      ++readBackWaits;
      vkUnmapMemory(dev, readBackMemory_);
      vkDestroyBuffer(dev, readBack_, nullptr);
      vkFreeMemory(dev, readBackMemory_, nullptr);
      readBack_ = VK_NULL_HANDLE;
      readBackMemory_ = VK_NULL_HANDLE;
      readBackMapped_ = nullptr;
    }
    const VkDeviceSize capacity = std::max(bytes, kReadBackMinimum);
    auto bci = vkInfo<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bci.size = capacity;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkResult r = vkCreateBuffer(dev, &bci, nullptr, &readBack_);
    if (r == VK_SUCCESS) {
      VkMemoryRequirements req;
      vkGetBufferMemoryRequirements(dev, readBack_, &req);
      const int type = device_->memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                    VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      auto mai = vkInfo<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
      mai.allocationSize = req.size;
      mai.memoryTypeIndex = uint32_t(std::max(type, 0));
      r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(dev, &mai, nullptr, &readBackMemory_);
    }
    if (r == VK_SUCCESS) r = vkBindBufferMemory(dev, readBack_, readBackMemory_, 0);
    void* mapped = nullptr;
    if (r == VK_SUCCESS) r = vkMapMemory(dev, readBackMemory_, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r != VK_SUCCESS) {
      say(vulkanFailure("a read-back buffer", r));
      if (readBack_) vkDestroyBuffer(dev, readBack_, nullptr);
      if (readBackMemory_) vkFreeMemory(dev, readBackMemory_, nullptr);
      readBack_ = VK_NULL_HANDLE;
      readBackMemory_ = VK_NULL_HANDLE;
      readBackCapacity_ = 0;
      return;
    }
    readBackMapped_ = static_cast<uint8_t*>(mapped);
    readBackCapacity_ = capacity;
  }
  begin();
  transition(texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy c{};
  c.imageSubresource = {aspectOf(texture), 0, 0, 1};
  c.imageOffset = {x, y, 0};
  c.imageExtent = {uint32_t(width), uint32_t(height), 1};
  vkCmdCopyImageToBuffer(current_, texture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBack_, 1, &c);
  device_->waitForValue(submit());
  auto* out = static_cast<uint8_t*>(destination);
  // rowLength counts pixels, not bytes: for width 100 and rowLength 128, row 2 is read at 2*100*4
  // = 800 and written at 2*128*4 = 1024. The bytes between rows are left alone.
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(out + size_t(row) * size_t(rowLength) * 4, readBackMapped_ + size_t(row) * size_t(width) * 4,
                size_t(width) * 4);
}

// Keeps open rendering when images and size are unchanged, but resets the scissor to the full
// target either way. The texture pointers are kept, so both must stay where they are until the
// targets change or the recording is submitted. clearPending takes effect only when rendering is
// next opened.
void VulkanCommandContext::setTargets(VulkanTexture* colour, VulkanTexture* depth, int32_t width, int32_t height) {
  begin();
  const VkImage ci = colour ? colour->image : VK_NULL_HANDLE, di = depth ? depth->image : VK_NULL_HANDLE;
  if ((ci != colourImage_ || di != depthImage_ || width != targetWidth_ || height != targetHeight_) && rendering_)
    endRendering();
  colour_ = colour && colour->image ? colour : nullptr;
  depth_ = depth && depth->image ? depth : nullptr;
  colourImage_ = ci;
  depthImage_ = di;
  targetWidth_ = width;
  targetHeight_ = height;
  scissor_ = {{0, 0}, {uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0))}};
}

void VulkanCommandContext::setScissor(int32_t x, int32_t y, int32_t width, int32_t height) {
  // The ends are clipped to the target in 64 bits, so x + width cannot overflow. In a target 100
  // wide, x -10 and width 50 give 0 to 40; x 120 and width 50 give an empty span at 100.
  const int64_t x0 = std::min<int64_t>(std::max<int64_t>(x, 0), targetWidth_);
  const int64_t y0 = std::min<int64_t>(std::max<int64_t>(y, 0), targetHeight_);
  const int64_t x1 = std::min<int64_t>(std::max<int64_t>(int64_t(x) + width, x0), targetWidth_);
  const int64_t y1 = std::min<int64_t>(std::max<int64_t>(int64_t(y) + height, y0), targetHeight_);
  scissor_ = {{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
}

void VulkanCommandContext::beginRendering() {
  if (rendering_) return;
  begin();
  if (colour_) transition(*colour_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  if (depth_) transition(*depth_, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  auto colour = vkInfo<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
  auto depth = vkInfo<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
  auto ri = vkInfo<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
  ri.renderArea = {{0, 0}, {uint32_t(targetWidth_), uint32_t(targetHeight_)}};
  ri.layerCount = 1;
  if (colour_) {
    colour.imageView = colour_->view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Cleared only once per request: rendering reopened after a barrier must load, or the quads
    // drawn so far would be lost.
    colour.loadOp = clearPending ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
  }
  if (depth_) {
    depth.imageView = depth_->view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ri.pDepthAttachment = &depth;
  }
  clearPending = false;
  vkCmdBeginRendering(current_, &ri);
  const VkViewport viewport{0.0f, 0.0f, float(targetWidth_), float(targetHeight_), 0.0f, 1.0f};
  vkCmdSetViewport(current_, 0, 1, &viewport);
  rendering_ = true;
}

void VulkanCommandContext::endRendering() {
  if (!rendering_) return;
  vkCmdEndRendering(current_);
  rendering_ = false;
}

void VulkanCommandContext::drawQuad(const GpuDevice::PipelineKey& key, VulkanTexture& texture, bool linear,
                                    const GpuDevice::FillUniforms& constants) {
  VkPipeline pipeline = device_->pipeline(key);
  if (!pipeline || texture.empty()) return;
  begin();
  // The texture's layout change has to come before beginRendering, or it would close the rendering
  // just opened.
  transition(texture, readLayoutOf(texture));
  UploadSpace space = uploadAlloc(256, device_->uniformAlignment);
  if (!space.pointer || !space.uniformSet) return;
  std::memcpy(space.pointer, &constants, sizeof constants);
  beginRendering();
  vkCmdSetScissor(current_, 0, 1, &scissor_);
  vkCmdBindPipeline(current_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkDescriptorSet sets[2] = {space.uniformSet, linear ? texture.linearSet : texture.nearestSet};
  const uint32_t offset = uint32_t(space.offset);
  vkCmdBindDescriptorSets(current_, VK_PIPELINE_BIND_POINT_GRAPHICS, device_->pipelineLayout, 0, 2, sets, 1,
                          &offset);
  vkCmdDraw(current_, 4, 1, 0, 0);
}

// Source and destination must be different textures, since the second transition would take a
// shared one out of the layout the copy names for its source. Both are left in transfer layouts,
// and a later draw or rendering moves them on.
void VulkanCommandContext::copyRegion(VulkanTexture& destination, int32_t dx, int32_t dy, VulkanTexture& source,
                                      int32_t sx, int32_t sy, int32_t width, int32_t height) {
  if (destination.empty() || source.empty() || width <= 0 || height <= 0) return;
  begin();
  transition(source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  transition(destination, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageCopy c{};
  c.srcSubresource = {aspectOf(source), 0, 0, 1};
  c.srcOffset = {sx, sy, 0};
  c.dstSubresource = {aspectOf(destination), 0, 0, 1};
  c.dstOffset = {dx, dy, 0};
  c.extent = {uint32_t(width), uint32_t(height), 1};
  vkCmdCopyImage(current_, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
}

// A depth texture is cleared to 0 and ignores the colour given. This is a transfer command over
// the whole image, untouched by the scissor.
void VulkanCommandContext::clear(VulkanTexture& texture, float r, float g, float b, float a) {
  if (texture.empty()) return;
  begin();
  transition(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  if (texture.kind == GpuDevice::TextureKind::DepthTarget) {
    const VkClearDepthStencilValue value{0.0f, 0};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(current_, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  } else {
    VkClearColorValue value{};
    value.float32[0] = r;
    value.float32[1] = g;
    value.float32[2] = b;
    value.float32[3] = a;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(current_, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  }
}

}  // namespace zant::video
