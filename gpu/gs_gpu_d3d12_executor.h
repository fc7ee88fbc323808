/*
 * Binds the executor template to Direct3D 12 through static functions that forward to the device
 * and its command context. The template calls them directly, so the interface is chosen at compile
 * time and adds no virtual call below Executor. Binding vertices and drawing a pass need
 * command-list work of their own and are defined in the .cpp file.
 */
#pragma once

#include <memory>
#include <mutex>

#include "gpu/d3d12_context.h"
#include "gpu/d3d12_device.h"
#include "gpu/gs_gpu_executor.h"
#include "gpu/gs_gpu_explicit_executor.h"

// The explicit-interface executor over the shared Direct3D 12 device: clip y
// = +1 is a target's first row, so the fill rectangles and the draw's y scale
// and offset are negated to keep row 0 of every texture row 0 of the picture.
namespace GSGpu::d3d12 {

// Holds no state: device and context come in as arguments. The executor owns its context, while
// the device is the published one and is only pointed to.
struct Api {
  using Device = zant::video::D3d12Device;
  using Context = zant::video::D3d12CommandContext;
  using Texture = zant::video::D3d12Texture;
  static constexpr bool kNegateY = true;

  // A null result makes start() return false.
  static Device* publishedDevice() { return zant::video::d3d12Device(); }
  static bool init(Context& c, Device* d) { return c.init(d); }
  static Texture createTexture(Device& d, GpuDevice::TextureKind kind, int32_t w, int32_t h) {
    return d.createTexture(kind, w, h);
  }
  static bool empty(const Texture& t) { return t.empty(); }
  static int32_t width(const Texture& t) { return t.width; }
  static int32_t height(const Texture& t) { return t.height; }
  static Texture& placeholder(Device& d) { return d.placeholder; }
  static std::mutex& presentLock(Device& d) { return d.presentLock; }
  static Texture& presentTarget(Device& d, int i) { return d.presentTargets[i]; }
  // A reference, because presentCopy reads the shown index and stores the new one through it.
  static int32_t& presentIndex(Device& d) { return d.presentIndex; }
  static void submit(Context& c) { c.submit(); }
  static void waitIdle(Device& d) { d.waitIdle(); }
  static void begin(Context& c) { c.begin(); }
  static bool recording(const Context& c) { return c.recording(); }
  static void release(Context& c, Texture& t) { c.releaseTexture(t); }
  static void clear(Context& c, Texture& t, float r, float g, float b, float a) { c.clear(t, r, g, b, a); }
  static void upload(Context& c, Texture& t, int32_t w, int32_t h, const void* px) { c.upload(t, w, h, px); }
  static void copy(Context& c, Texture& dst, int32_t dx, int32_t dy, Texture& src, int32_t sx, int32_t sy, int32_t w,
                   int32_t h) {
    c.copyRegion(dst, dx, dy, src, sx, sy, w, h);
  }
  static void readBack(Context& c, Texture& t, int32_t x, int32_t y, int32_t w, int32_t h, void* out,
                       int32_t rowLength) {
    c.readBack(t, x, y, w, h, out, rowLength);
  }
  // Depth writes pass a null colour, and scaled reads pass a null depth.
  static void setTargets(Context& c, Texture* colour, Texture* depth, int32_t w, int32_t h) {
    c.setTargets(colour, depth, w, h);
  }
  static void setScissor(Context& c, int32_t x, int32_t y, int32_t w, int32_t h) { c.setScissor(x, y, w, h); }
  static void fillQuad(Context& c, const GpuDevice::PipelineKey& key, Texture& t, bool linear,
                       const GpuDevice::FillUniforms& u) {
    c.drawQuad(key, t, linear, u);
  }
  // bytes is the space to reserve and view, used the part that is copied. They differ for an empty
  // batch, 4 against 0.
  static bool bindVertices(Context& c, Device& d, const Vertex* vertices, size_t bytes, size_t used);
  static bool drawPass(Context& c, Device& d, const GpuDevice::PipelineKey& key, Texture& texture, Texture& frame,
                       bool linear, const DrawUniforms& u, uint64_t first, uint64_t count);
  // Pixel shader read is the state in which the back end can sample the finished picture.
  static void showable(Context& c, Texture& t) { c.transition(t, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE); }
};

using D3d12Executor = ExplicitExecutor<Api>;

// The executor holds no device until start() finds one.
std::unique_ptr<Executor> makeD3d12Executor();

}  // namespace GSGpu::d3d12
