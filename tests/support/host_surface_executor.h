/*
 * Executes GPU calls on plain arrays of 32-bit words, so a test can check both the pixels and the
 * calls that produced them. The executor holds a shared HostGpu, which lets the test look at
 * surfaces and calls even after the renderer has dropped its executor. A surface is defined or
 * uploaded first, then rows and draws change its words and the read methods copy them out. One
 * mutex in HostGpu guards surfaces, calls and draws.
 */
#pragma once

// A GPU executor that keeps its surfaces in host memory, for tests of the GS
// side of the GPU renderer: rows, uploads and read-backs move real pixels,
// and a draw fills the bounding box of its vertices (inside the scissor)
// with the first vertex's colour bytes, and its depth where it writes depth.
// Every call is also noted as a line of text.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gs_gpu_executor.h"

namespace zant::test {

struct HostSurface {
  GSGpu::SurfaceDesc desc;
  std::vector<std::uint32_t> words;  // colour words, texels, or depth float bits
  // Row-major with a stride of desc.width: in a surface 640 wide, (3, 2) is word 1283. There is no
  // bounds check, so callers must stay inside the surface.
  std::uint32_t& at(std::int32_t x, std::int32_t y) { return words[std::size_t(y) * std::size_t(desc.width) + x]; }
};

// Shared between a test and the executors its renderers own.
struct HostGpu {
  std::mutex lock;
  std::map<std::uint32_t, HostSurface> surfaces;
  std::vector<std::string> calls;
  std::vector<GSGpu::DrawCall> draws;

  // Takes the lock itself. Methods that already hold it push to calls directly, because std::mutex
  // is not recursive and calling note there would deadlock.
  void note(std::string line) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(std::move(line));
  }
  // Returns a copy, so the test can walk the list while an executor on another thread keeps adding
  // to it.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  // Matches at the start of the line only. "draw " counts the draws of every target, while "define
  // 1" also counts "define 12"; add the following space to pick out one id.
  std::size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock);
    return std::size_t(std::count_if(calls.begin(), calls.end(),
                                     [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  // Surfaces stay, so a test can set up its pixels, clear the log and then check only what
  // follows.
  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    calls.clear();
    draws.clear();
  }
};

class HostSurfaceExecutor : public GSGpu::Executor {
 public:
  explicit HostSurfaceExecutor(std::shared_ptr<HostGpu> gpu) : gpu_(std::move(gpu)) {}

  bool start() override { return true; }
  void stop() override {}
  void beginBatch(const GSGpu::Vertex* vertices, std::size_t count) override {
    // Only the pointer is kept. The vertex array must stay alive and unmoved until the last draw
    // of the batch, since draw reads it through firstVertex.
    vertices_ = vertices;
    gpu_->note("beginBatch " + std::to_string(count));
  }
  void endBatch() override {}
  void defineSurface(std::uint32_t id, const GSGpu::SurfaceDesc& d) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    // Creates the entry for a new id; an id already in use gets the new description and has its
    // words zeroed.
    HostSurface& s = gpu_->surfaces[id];
    s.desc = d;
    s.words.assign(std::size_t(d.width) * std::size_t(d.height), 0);
    gpu_->calls.push_back("define " + std::to_string(id) + " " + std::to_string(d.kind) + " " +
                          std::to_string(d.width) + "x" + std::to_string(d.height));
  }
  void resizeSurface(std::uint32_t id, const GSGpu::SurfaceDesc&, const GSGpu::SurfaceDesc& after) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    HostSurface& s = gpu_->surfaces[id];
    // Words keep their linear index, so old rows stay in place as long as the width is unchanged.
    // Added words are zero.
    s.words.resize(std::size_t(after.width) * std::size_t(after.height), 0);
    s.desc = after;
    gpu_->calls.push_back("resize " + std::to_string(id) + " " + std::to_string(after.height));
  }
  void destroySurface(std::uint32_t id) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    gpu_->surfaces.erase(id);
    gpu_->calls.push_back("destroy " + std::to_string(id));
  }
  void uploadSurface(std::uint32_t id, std::int32_t w, std::int32_t h, bool, const std::uint8_t* rgba) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    HostSurface& s = gpu_->surfaces[id];
    // The upload sets the surface's size but leaves the other fields of desc as they were. rgba
    // must hold w * h * 4 bytes.
    s.desc.width = w;
    s.desc.height = h;
    s.words.resize(std::size_t(w) * std::size_t(h));
    std::memcpy(s.words.data(), rgba, s.words.size() * 4);
    gpu_->calls.push_back("upload " + std::to_string(id));
  }
  void writeSurfaceRows(std::uint32_t id, const GSGpu::SurfaceDesc&, bool depth, std::int32_t x, std::int32_t y,
                        std::int32_t w, std::int32_t h, const std::uint8_t* rows) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    HostSurface& s = gpu_->surfaces[id];
    // The source rows are packed at w pixels each, while the destination steps by the surface's
    // own width, hence one copy per row.
    for (std::int32_t r = 0; r < h; ++r)
      std::memcpy(&s.at(x, y + r), rows + std::size_t(r) * std::size_t(w) * 4, std::size_t(w) * 4);
    gpu_->calls.push_back(std::string(depth ? "depthRows " : "colourRows ") + std::to_string(id) + " " +
                          std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                          std::to_string(h));
  }
  // Moves no pixels and leaves no line in calls.
  void copyToScratch(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                     std::int32_t) override {}
  void draw(const GSGpu::DrawCall& call) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    // Recorded before the target is looked up, so a draw to an unknown surface or without vertices
    // still shows up in draws and calls.
    gpu_->draws.push_back(call);
    gpu_->calls.push_back("draw " + std::to_string(call.target) + " " + std::to_string(call.vertexCount));
    auto target = gpu_->surfaces.find(call.target);
    if (target == gpu_->surfaces.end() || call.vertexCount == 0) return;
    HostSurface& t = target->second;
    const GSGpu::Vertex* v = vertices_ + call.firstVertex;
    // Takes the vertices three at a time and fills one box per triple; with 7 vertices, two boxes
    // are filled and the last vertex is ignored.
    for (std::uint64_t shape = 0; shape + 3 <= call.vertexCount; shape += 3) {
      float minX = v[shape].x, maxX = minX, minY = v[shape].y, maxY = minY;
      for (int i = 1; i < 3; ++i) {
        minX = std::min(minX, v[shape + i].x);
        maxX = std::max(maxX, v[shape + i].x);
        minY = std::min(minY, v[shape + i].y);
        maxY = std::max(maxY, v[shape + i].y);
      }
      // The scissor is divided by the surface's scale to bring it to the units of the vertices and
      // words. With scaleX 2, scissorX 24 and scissorWidth 100, the limits are 12 and 62; vertices
      // from x 10.4 to 20.5 round to 10 and 21, so columns 12 to 20 are filled, the right edge
      // being exclusive.
      const std::int32_t sx = t.desc.scaleX, sy = t.desc.scaleY;
      const std::int32_t x0 = std::max<std::int32_t>(std::int32_t(std::lround(minX)), call.scissorX / sx);
      const std::int32_t y0 = std::max<std::int32_t>(std::int32_t(std::lround(minY)), call.scissorY / sy);
      const std::int32_t x1 = std::min<std::int32_t>(std::int32_t(std::lround(maxX)),
                                                     std::min((call.scissorX + call.scissorWidth) / sx, t.desc.width));
      const std::int32_t y1 = std::min<std::int32_t>(std::int32_t(std::lround(maxY)),
                                                     std::min((call.scissorY + call.scissorHeight) / sy, t.desc.height));
      const GSGpu::Vertex& first = v[shape];
      // Red goes in the lowest byte: r 0x11, g 0x22, b 0x33, a 0x44 give 0x44332211, which a
      // little-endian host stores in the r, g, b, a order that uploads use.
      const std::uint32_t colour = std::uint32_t(first.r) | std::uint32_t(first.g) << 8 |
                                   std::uint32_t(first.b) << 16 | std::uint32_t(first.a) << 24;
      auto depth = gpu_->surfaces.find(call.depth);
      // A depth id of 0 means no depth surface, and only the first pass decides whether depth is
      // written.
      const bool writesDepth = call.depth != 0 && depth != gpu_->surfaces.end() && call.passCount > 0 &&
                               call.passes[0].depthWrite;
      for (std::int32_t y = y0; y < y1; ++y)
        for (std::int32_t x = x0; x < x1; ++x) {
          t.at(x, y) = colour;
          // Stores the bits of the float unchanged. The whole box gets the first vertex's z, with
          // no interpolation and no depth test.
          if (writesDepth) std::memcpy(&depth->second.at(x, y), &first.z, 4);
        }
    }
  }
  // rowLength is the destination's stride in pixels, not bytes, and may be larger than w; the gap
  // after each row is left untouched.
  void readPixels(std::uint32_t id, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                  std::uint8_t* dst, std::int32_t rowLength) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    HostSurface& s = gpu_->surfaces[id];
    for (std::int32_t r = 0; r < h; ++r)
      std::memcpy(dst + std::size_t(r) * std::size_t(rowLength) * 4, &s.at(x, y + r), std::size_t(w) * 4);
    gpu_->calls.push_back("readPixels " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) +
                          " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void readScaledRows(std::uint32_t id, const GSGpu::SurfaceDesc&, std::int32_t x, std::int32_t y, std::int32_t w,
                      std::int32_t h, std::uint8_t* dst) override {
    // Reads the words unscaled and packed. readPixels takes the lock, so it must not be held here,
    // and the call is logged as "readPixels".
    readPixels(id, x, y, w, h, dst, w);
  }
  void readDepth(std::uint32_t id, const GSGpu::SurfaceDesc&, std::int32_t x, std::int32_t y, std::int32_t w,
                 std::int32_t h, std::uint32_t* dst) override {
    std::lock_guard<std::mutex> hold(gpu_->lock);
    HostSurface& s = gpu_->surfaces[id];
    // dst counts in 32-bit words, so the row step has no factor of 4, unlike the byte pointer in
    // readPixels. The values are float bits, as draw stored them.
    for (std::int32_t r = 0; r < h; ++r) std::memcpy(dst + std::size_t(r) * std::size_t(w), &s.at(x, y + r), std::size_t(w) * 4);
    gpu_->calls.push_back("readDepth " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                          std::to_string(w) + "x" + std::to_string(h));
  }
  void presentCopy(std::uint32_t id, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t) override {
    gpu_->note("present " + std::to_string(id));
  }

 private:
  std::shared_ptr<HostGpu> gpu_;
  const GSGpu::Vertex* vertices_ = nullptr;
};

}  // namespace zant::test
