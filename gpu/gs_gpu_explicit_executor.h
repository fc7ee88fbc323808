/*
 * Carries out the renderer's surface, draw, read and present requests by recording them into one
 * command context, with textures looked up by surface id. start() must succeed before the other
 * operations, since they use the device it stores. beginBatch only notes where the vertices are;
 * the first draw uploads them, and endBatch submits the work and forgets the pointer. Row writes
 * go through a staging texture and a fill quad, while scaled and depth reads are drawn into a work
 * target and read back from there. Read-backs and present copies mark the vertices unbound, so a
 * later draw in the batch uploads them again.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "gpu/gpu_device.h"
#include "gpu/gs_gpu_executor.h"
#include "gpu/gs_gpu_present.h"
#include "platform/fnv1a.h"

// The executor over an explicit graphics interface, written once: surfaces as
// device textures, fill-program passes for row writes, depth copies and
// scaled reads, draw passes with cached pipelines, and the hand-over of the
// two present targets to the presentation back end. The interface's policy
// `Api` supplies only its device, command context and texture record and the
// steps that differ between interfaces:
//   Api::Device, Api::Context, Api::Texture
//   Api::kNegateY: clip y = +1 is a target's first row (the rectangles and
//     uToClip's y scale and offset are negated)
//   Api::publishedDevice(), Api::init(context, device) -> bool,
//   Api::createTexture(device, kind, w, h), Api::empty(texture),
//   Api::width(texture), Api::height(texture), Api::placeholder(device),
//   Api::presentLock(device), Api::presentTarget(device, i),
//   Api::presentIndex(device) (a reference), Api::submit(context),
//   Api::waitIdle(device), Api::begin(context), Api::release(context, t),
//   Api::clear(context, t, r, g, b, a), Api::upload(context, t, w, h, px),
//   Api::copy(context, dst, dx, dy, src, sx, sy, w, h),
//   Api::readBack(context, t, x, y, w, h, destination, rowLength),
//   Api::setTargets(context, colour or null, depth or null, w, h),
//   Api::setScissor(context, x, y, w, h),
//   Api::fillQuad(context, key, texture, linear, FillUniforms),
//   Api::bindVertices(context, device, vertices, bytes) -> bool,
//   Api::drawPass(context, device, key, texture, frame, linear, uniforms,
//     first, count) -> bool (false: no pipeline for the key),
//   Api::recording(context): something is being recorded,
//   Api::showable(context, texture): the finished present target made
//     readable by the back end.
namespace GSGpu {

template <class Api>
class ExplicitExecutor final : public Executor {
 public:
  using Texture = typename Api::Texture;
  // Only heights are split into runs of this size, so the width of a row write, scaled read or
  // depth read must not exceed it.
  static constexpr int32_t kWork = 1024;  // work textures and runs of rows

  ExplicitExecutor() = default;
  ~ExplicitExecutor() override {
    // Without a device no texture was ever made, so there is nothing to release.
    if (!device_) return;
    for (Texture* t : {&stagingColour_, &stagingDepth_, &readColour_, &readDepth_, &scratch_}) Api::release(context_, *t);
    for (auto& [id, t] : surfaces_) Api::release(context_, t);
    surfaces_.clear();
    Api::submit(context_);
  }

  bool start() override {
    device_ = Api::publishedDevice();
    if (!device_) return false;
    if (!Api::init(context_, device_)) {
      // Cleared so that the destructor does not release or submit through a context that failed to
      // initialise.
      device_ = nullptr;
      return false;
    }
    stagingColour_ = Api::createTexture(*device_, GpuDevice::TextureKind::Sampled, kWork, kWork);
    stagingDepth_ = Api::createTexture(*device_, GpuDevice::TextureKind::FloatSampled, kWork, kWork);
    readColour_ = Api::createTexture(*device_, GpuDevice::TextureKind::ColourTarget, kWork, kWork);
    readDepth_ = Api::createTexture(*device_, GpuDevice::TextureKind::FloatTarget, kWork, kWork);
    // If one work texture is missing, start() fails but device_ stays set, so the destructor still
    // releases the others.
    return !Api::empty(stagingColour_) && !Api::empty(stagingDepth_) && !Api::empty(readColour_) &&
           !Api::empty(readDepth_);
  }

  void stop() override {
    // Submitted first so that the wait covers the work recorded last. Needs the device that
    // start() found.
    Api::submit(context_);
    Api::waitIdle(*device_);
  }

  void beginBatch(const Vertex* vertices, size_t count) override {
    // Borrowed, not copied: the array must stay alive and unchanged until endBatch, because a draw
    // may upload it late or more than once.
    vertices_ = vertices;
    vertexCount_ = count;
    verticesBound_ = false;
  }

  void endBatch() override {
    Api::submit(context_);
    vertices_ = nullptr;
    vertexCount_ = 0;
    verticesBound_ = false;
  }

  void defineSurface(uint32_t id, const SurfaceDesc& d) override {
    Texture t = Api::createTexture(*device_, kindOf(d), scaledWidth(d), scaledHeight(d));
    // Targets start at zero, depth included. A sampled texture is skipped, as its contents come
    // from uploadSurface.
    if (d.kind != kTexture) Api::clear(context_, t, 0, 0, 0, 0);
    // Defining an id again replaces its texture, and the old one is released rather than just
    // overwritten.
    if (Texture* old = find(id)) Api::release(context_, *old);
    surfaces_[id] = std::move(t);
  }

  void resizeSurface(uint32_t id, const SurfaceDesc& before, const SurfaceDesc& after) override {
    Texture* entry = find(id);
    if (!entry) return;
    // Moved out so that the old texture can serve as the source. The map entry stays in place and
    // receives the new texture at the end.
    Texture old = std::move(*entry);
    Texture made = Api::createTexture(*device_, kindOf(before), scaledWidth(after), scaledHeight(after));
    Api::clear(context_, made, 0, 0, 0, 0);
    // The part both sizes share, in scaled pixels. Going from 640 x 448 to 640 x 512 at scale 2
    // keeps 1280 x 896, and the 128 new rows stay at the cleared zero.
    const int32_t w = std::min(before.width, after.width) * before.scaleX;
    const int32_t h = std::min(before.height, after.height) * before.scaleY;
    if (!Api::empty(old) && !Api::empty(made) && w > 0 && h > 0) {
      if (before.kind == kDepthTarget) {
        const int32_t W = Api::width(made), H = Api::height(made);
        Api::setTargets(context_, nullptr, &made, W, H);
        GpuDevice::FillUniforms c;
        // The rectangle covers w x h pixels from the first corner. With 896 of 1024 rows kept, the
        // far y edge is 2 * 896 / 1024 - 1 = 0.75 before any negation.
        rect(c, -1.0f, -1.0f, 2.0f * float(w) / float(W) - 1.0f, 2.0f * float(h) / float(H) - 1.0f);
        c.uSize[0] = float(w);
        c.uSize[1] = float(h);
        c.uStep[0] = c.uStep[1] = 1.0f;
        c.uMode = 1;
        // Depth is redrawn, not copied. Test 1 is "always" and writing is on, so the old values
        // land whatever the cleared depth is.
        Api::fillQuad(context_, GpuDevice::fillKey(GpuDevice::PipelineKey::kNoTarget, 1, 1), old, false, c);
      } else {
        Api::copy(context_, made, 0, 0, old, 0, 0, w, h);
      }
    }
    // Released after the copy or quad that reads from it has been recorded.
    Api::release(context_, old);
    *find(id) = std::move(made);
  }

  void destroySurface(uint32_t id) override {
    auto it = surfaces_.find(id);
    if (it == surfaces_.end()) return;
    Api::release(context_, it->second);
    surfaces_.erase(it);
  }

  void uploadSurface(uint32_t id, int32_t width, int32_t height, bool sameSize, const uint8_t* rgba) override {
    Texture* t = find(id);
    if (!t) return;
    // An empty texture is remade even when the caller says the size is the same, since there is
    // nothing to upload into.
    if (!sameSize || Api::empty(*t)) {
      Api::release(context_, *t);
      *t = Api::createTexture(*device_, GpuDevice::TextureKind::Sampled, width, height);
    }
    Api::upload(context_, *t, width, height, rgba);
  }

  void writeSurfaceRows(uint32_t id, const SurfaceDesc& d, bool depth, int32_t x, int32_t y, int32_t width,
                        int32_t height, const uint8_t* rows) override {
    Texture* t = find(id);
    if (!t || Api::empty(*t)) return;
    Texture& staging = depth ? stagingDepth_ : stagingColour_;
    // Unscaled surface size, at least 1 to avoid dividing by zero. Clip coordinates built from it
    // fit any scale: x 160 and width 320 on a 640-wide surface give -0.5 to 0.5.
    const float W = float(std::max(d.width, 1)), H = float(std::max(d.height, 1));
    const auto key = depth ? GpuDevice::fillKey(GpuDevice::PipelineKey::kNoTarget, 1, 1)
                           : GpuDevice::fillKey(GpuDevice::PipelineKey::kRgba8);
    // A height of 2500 takes three runs, of 1024, 1024 and 452 rows.
    for (int32_t off = 0; off < height; off += kWork) {
      const int32_t run = std::min(kWork, height - off);
      // Both staging formats hold 4 bytes per pixel, so one offset formula serves colour and
      // depth. The size_t factors keep the product from overflowing an int.
      Api::upload(context_, staging, width, run, rows + size_t(off) * size_t(width) * 4);
      Api::setTargets(context_, depth ? nullptr : t, depth ? t : nullptr, Api::width(*t), Api::height(*t));
      GpuDevice::FillUniforms c;
      rect(c, 2.0f * float(x) / W - 1.0f, 2.0f * float(y + off) / H - 1.0f, 2.0f * float(x + width) / W - 1.0f,
           2.0f * float(y + off + run) / H - 1.0f);
      // Counted in staging texels while the rectangle covers scaled pixels, so at scale 2 one
      // source pixel has a 2 x 2 block as its share.
      c.uSize[0] = float(width);
      c.uSize[1] = float(run);
      c.uStep[0] = c.uStep[1] = 1.0f;
      c.uMode = depth ? 1 : 0;
      Api::fillQuad(context_, key, staging, false, c);
    }
  }

  void copyToScratch(uint32_t id, int32_t scratchWidth, int32_t scratchHeight, int32_t x0, int32_t y0, int32_t x1,
                     int32_t y1) override {
    // The scratch texture only grows, each side on its own: 800 x 300 followed by a request for
    // 640 x 448 gives 800 x 448. Its earlier contents are not carried over.
    if (Api::empty(scratch_) || Api::width(scratch_) < scratchWidth || Api::height(scratch_) < scratchHeight) {
      const int32_t w = std::max(Api::empty(scratch_) ? 0 : Api::width(scratch_), scratchWidth);
      const int32_t h = std::max(Api::empty(scratch_) ? 0 : Api::height(scratch_), scratchHeight);
      Api::release(context_, scratch_);
      scratch_ = Api::createTexture(*device_, GpuDevice::TextureKind::Sampled, w, h);
    }
    Texture* t = find(id);
    // Source and destination use the same coordinates, so a scaled pixel keeps its position in the
    // scratch texture. An empty rectangle copies nothing.
    if (t && !Api::empty(*t) && x0 < x1 && y0 < y1) Api::copy(context_, scratch_, x0, y0, *t, x0, y0, x1 - x0, y1 - y0);
  }

  void draw(const DrawCall& call) override {
    Texture* target = find(call.target);
    if (!target || Api::empty(*target)) return;
    Texture* depth = nullptr;
    // Id 0 means no depth surface. Any other id must be held, or the whole draw is dropped.
    if (call.depth != 0) {
      depth = find(call.depth);
      if (!depth || Api::empty(*depth)) return;
    }
    Texture& placeholder = Api::placeholder(*device_);
    // Both texture slots get something to bind: the placeholder stands in when the draw is
    // untextured or its texture is missing or empty.
    Texture* texture = &placeholder;
    if (call.textured) {
      Texture* t = call.sampleScratch ? &scratch_ : find(call.texture);
      if (t && !Api::empty(*t)) texture = t;
    }
    Texture* frame = call.frameCopy && !Api::empty(scratch_) ? &scratch_ : &placeholder;
    // Bindings last only as long as the recording they were made in, so a context that is no
    // longer recording needs them again even if the flag is set.
    if (!verticesBound_ || !Api::recording(context_)) {
      Api::begin(context_);
      // At least 4 bytes are asked for, so an empty batch does not request a zero-sized block. On
      // failure the flag stays false and the next draw tries again.
      if (!Api::bindVertices(context_, *device_, vertices_, std::max<size_t>(4, vertexCount_ * sizeof(Vertex)),
                             vertexCount_ * sizeof(Vertex)))
        return;
      verticesBound_ = true;
      ++vertexUploads;
    }
    // The depth texture is bound only while it is tested.
    Api::setTargets(context_, target, call.depthTest ? depth : nullptr, Api::width(*target), Api::height(*target));
    Api::setScissor(context_, call.scissorX, call.scissorY, call.scissorWidth, call.scissorHeight);
    // A copy, because the call is const and each pass overwrites some of its fields.
    DrawUniforms u = call.uniforms;
    if (Api::kNegateY) {
      // Clip y is row times scale plus offset, so both must change sign to flip it. With scale
      // 2/448 and offset -1, row 0 moves from -1 to +1.
      u.uToClip[1] = -u.uToClip[1];
      u.uToClip[3] = -u.uToClip[3];
    }
    // Clamped to the four entries that DrawCall::passes holds.
    for (int i = 0; i < std::min(call.passCount, 4); ++i) {
      const DrawCallPass& pass = call.passes[i];
      GpuDevice::PipelineKey key;
      key.program = call.frameBlend ? GpuDevice::PipelineKey::kDrawFrameBlend : GpuDevice::PipelineKey::kDraw;
      key.format = GpuDevice::PipelineKey::kRgba8;
      key.blend = pass.blend ? 1 : 0;
      key.equation = pass.equation;
      key.srcColour = pass.srcColour;
      key.dstColour = pass.dstColour;
      key.srcAlpha = pass.srcAlpha;
      key.dstAlpha = pass.dstAlpha;
      key.writeMask = pass.colourMask & 15;
      // Without a depth surface the test is off whatever the call asks, which keeps the key in
      // step with the targets bound above.
      key.depthTest = depth ? call.depthTest : 0;
      // Writing depth requires the test to be on; a pass that must write unconditionally uses test
      // 1, "always".
      key.depthWrite = key.depthTest && pass.depthWrite ? 1 : 0;
      u.uAlphaTest = pass.uAlphaTest;
      u.uOutput = pass.uOutput;
      u.uAlphaSplit = pass.uAlphaSplit;
      std::memcpy(u.uBlendSource, pass.uBlendSource, sizeof u.uBlendSource);
      std::memcpy(u.uBlendDest, pass.uBlendDest, sizeof u.uBlendDest);
      // The result is not used: a pass that cannot be drawn is left out and the next ones still
      // run.
      Api::drawPass(context_, *device_, key, *texture, *frame, call.linear != 0, u, call.firstVertex,
                    call.vertexCount);
    }
  }

  void readPixels(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* destination,
                  int32_t rowLength) override {
    Texture* t = find(id);
    if (!t || Api::empty(*t)) return;
    Api::readBack(context_, *t, x, y, width, height, destination, rowLength);
    verticesBound_ = false;
  }

  void readScaledRows(uint32_t id, const SurfaceDesc& d, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint8_t* destination) override {
    readThroughTarget(id, d, x, y, width, height, destination, false);
  }

  void readDepth(uint32_t id, const SurfaceDesc& d, int32_t x, int32_t y, int32_t width, int32_t height,
                 uint32_t* destination) override {
    readThroughTarget(id, d, x, y, width, height, reinterpret_cast<uint8_t*>(destination), true);
  }

  void presentCopy(uint32_t id, int32_t x, int32_t y, int32_t copyWidth, int32_t copyHeight, int32_t presentWidth,
                   int32_t presentHeight) override {
    // Held to the end of the function, so that the target's replacement, its drawing and the index
    // change are one step to others that take this lock.
    std::lock_guard<std::mutex> lock(Api::presentLock(*device_));
    int32_t& shown = Api::presentIndex(*device_);
    // Picks the target that is not being shown: 0 leads to 1, and any other value to 0.
    const int32_t chosen = shown == 0 ? 1 : 0;
    Texture& target = Api::presentTarget(*device_, chosen);
    if (Api::empty(target) || Api::width(target) != presentWidth || Api::height(target) != presentHeight) {
      Api::release(context_, target);
      target = Api::createTexture(*device_, GpuDevice::TextureKind::ColourTarget, presentWidth, presentHeight);
    }
    if (!Api::empty(target)) {
      Texture* source = find(id);
      const bool copies = source && !Api::empty(*source) && copyWidth > 0 && copyHeight > 0;
      // Opaque black fills whatever the copy will not cover. A copy at least as large as the
      // target makes the clear needless, so it is skipped.
      if (!copies || copyWidth < presentWidth || copyHeight < presentHeight) Api::clear(context_, target, 0, 0, 0, 1);
      if (copies) Api::copy(context_, target, 0, 0, *source, x, y, copyWidth, copyHeight);
    }
    // Makes sure a recording is open for the step below, even when nothing was cleared or copied.
    Api::begin(context_);
    Api::showable(context_, target);
    Api::submit(context_);
    verticesBound_ = false;
    // Changed only after the commands that fill the target have been submitted.
    shown = chosen;
    // Published numbers start at 1, so target 0 is 1 and target 1 is 2.
    publishPresentedFrame(uint32_t(chosen + 1), presentWidth, presentHeight);
  }

  // Observers for tests and benchmarks.
  Texture* surface(uint32_t id) { return find(id); }
  Texture& scratch() { return scratch_; }
  typename Api::Context& context() { return context_; }
  int vertexUploads = 0;  // vertex uploads since the executor started
  int readRuns = 0;       // fill passes of scaled and depth reads

 private:
  struct IdHash {
    size_t operator()(uint32_t id) const { return size_t(zant::fnv1a(&id, sizeof id)); }
  };

  static GpuDevice::TextureKind kindOf(const SurfaceDesc& d) {
    return d.kind == kDepthTarget ? GpuDevice::TextureKind::DepthTarget
           : d.kind == kTexture   ? GpuDevice::TextureKind::Sampled
                                  : GpuDevice::TextureKind::ColourTarget;
  }
  // At least 1, so a surface of zero size still gets a valid 1 x 1 texture.
  static int32_t scaledWidth(const SurfaceDesc& d) { return std::max(d.width * d.scaleX, 1); }
  static int32_t scaledHeight(const SurfaceDesc& d) { return std::max(d.height * d.scaleY, 1); }
  // Negates the y edges without swapping them, so y0 still belongs to the first row: -1 becomes +1
  // where kNegateY holds.
  static void rect(GpuDevice::FillUniforms& c, float x0, float y0, float x1, float y1) {
    const float s = Api::kNegateY ? -1.0f : 1.0f;
    c.uRect[0] = x0;
    c.uRect[1] = s * y0;
    c.uRect[2] = x1;
    c.uRect[3] = s * y1;
  }

  // The pointer stays good while other ids are added, since std::unordered_map does not move its
  // elements, and ends when this id is erased.
  Texture* find(uint32_t id) {
    auto it = surfaces_.find(id);
    return it == surfaces_.end() ? nullptr : &it->second;
  }

  // Brings a scaled surface back to surface pixels on the GPU, one output pixel per surface pixel,
  // then reads that smaller picture. Depth travels as R32 float, so the destination receives the
  // float's bits.
  void readThroughTarget(uint32_t id, const SurfaceDesc& d, int32_t x, int32_t y, int32_t width, int32_t height,
                         uint8_t* destination, bool depth) {
    Texture* t = find(id);
    if (!t || Api::empty(*t)) return;
    Texture& read = depth ? readDepth_ : readColour_;
    const auto key = GpuDevice::fillKey(depth ? GpuDevice::PipelineKey::kR32Float : GpuDevice::PipelineKey::kRgba8);
    for (int32_t off = 0; off < height; off += kWork) {
      const int32_t run = std::min(kWork, height - off);
      Api::setTargets(context_, &read, nullptr, kWork, kWork);
      // Opens the scissor to the whole work target, as an earlier draw may have left a smaller
      // one.
      Api::setScissor(context_, 0, 0, kWork, kWork);
      GpuDevice::FillUniforms c;
      // Just the corner that is needed gets drawn: a width of 640 ends at 2 * 640 / 1024 - 1 =
      // 0.25.
      rect(c, -1.0f, -1.0f, 2.0f * float(width) / float(kWork) - 1.0f, 2.0f * float(run) / float(kWork) - 1.0f);
      c.uSize[0] = float(width);
      c.uSize[1] = float(run);
      c.uStep[0] = float(d.scaleX);
      c.uStep[1] = float(d.scaleY);
      if (depth) {
        // Depth takes one texel from the middle of each scaled block and is never averaged. At
        // scale 3, x = 10 covers texels 30 to 32 and reads 1 + 30 = 31.
        c.uOrigin[0] = float(d.scaleX / 2 + d.scaleX * x);
        c.uOrigin[1] = float(d.scaleY / 2 + d.scaleY * (y + off));
        c.uMode = 0;
      } else {
        // Colour starts at the block's first texel and is filtered, with uTexel giving the size of
        // one texel in texture coordinates.
        c.uOrigin[0] = float(d.scaleX * x);
        c.uOrigin[1] = float(d.scaleY * (y + off));
        c.uTexel[0] = 1.0f / float(Api::width(*t));
        c.uTexel[1] = 1.0f / float(Api::height(*t));
        c.uMode = 2;
      }
      Api::fillQuad(context_, key, *t, !depth, c);
      ++readRuns;
      // Read before the next run draws over the work target. Rows are packed width pixels apart at
      // 4 bytes each, so the runs join without gaps.
      Api::readBack(context_, read, 0, 0, width, run, destination + size_t(off) * size_t(width) * 4, width);
    }
    verticesBound_ = false;
  }

  // Not owned. Null until start() succeeds in initialising the context.
  typename Api::Device* device_ = nullptr;
  typename Api::Context context_;
  std::unordered_map<uint32_t, Texture, IdHash> surfaces_;
  Texture stagingColour_, stagingDepth_, readColour_, readDepth_;
  Texture scratch_;
  const Vertex* vertices_ = nullptr;
  size_t vertexCount_ = 0;
  // True once the current batch's vertices are bound in the open recording.
  bool verticesBound_ = false;
};

}  // namespace GSGpu
