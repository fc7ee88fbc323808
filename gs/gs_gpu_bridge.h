#pragma once

// The GS side of the GPU renderer. Local memory stays the reference copy;
// render targets live on the GPU as surfaces keyed by the layout of the
// buffer they mirror. Per page of local memory the back end knows which
// surface holds it (`pageOwner`), whether that copy matches local memory
// (`pageCopyStamp` against the page stamps) and whether the page's newest
// content is on the GPU (`pageGpuNewer`). The bridge uploads pages into a
// surface before the GPU draws over them and reads pages back before the CPU
// reads or writes them. Everything here runs under the back end's lock on
// the thread that draws for it; read-backs wait for the renderer's worker.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/gs_gpu_renderer.h"
#include "gs/gs_swizzle.h"
#include "gs/gs_texture_copies.h"

class GSCpuBackend;

// Why pages went back to local memory (the order of the statistics line).
enum GsReadBackReason : int {
  kReadBackTexture = 0,
  kReadBackClut = 1,
  kReadBackSoftware = 2,
  kReadBackOtherSurface = 3,
  kReadBackImage = 4,
  kReadBackDisplay = 5,
  kReadBackEverything = 6,
};

// A colour or depth surface mirroring one buffer layout at one scale.
struct GsGpuSurface {
  std::uint32_t id = 0;  // 0 until defined
  std::int32_t width = 0, height = 0;  // GS pixels
  GsSwizzle layout;
  std::uint64_t scaleKey = 0;  // horizontal scale low, vertical high
  std::int32_t depthClass = -1;  // -1 colour, 0 Z32, 1 Z24, 2 Z16
  double worstWrongShare = 0.0;  // the GPU comparison's highest share of wrong pixels so far
};

// One texture of the GPU texture cache: texels decoded from local memory.
struct GsGpuTexture {
  std::uint32_t id = 0;
  std::int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // texel rectangle, inclusive
  std::uint64_t stamp = 0;        // changeStamp at the last upload or check
  std::uint64_t uploadStamp = 0;  // lastUploadStamp at the last check
  std::uint64_t hash = 0;
  std::uint64_t useSerial = 0;
  std::uint8_t maxAlpha = 0;
};

// The bridge's statistics, in the order of its line.
struct GsGpuCounters {
  std::uint64_t primitives = 0;
  std::uint64_t fromSurface = 0, fromCopy = 0, fromMemory = 0, decoded = 0, sent = 0;
  std::uint64_t fills = 0, pagesFilled = 0;
  std::uint64_t backTimes = 0, backPages = 0;
  std::uint64_t reasons[7] = {};
  std::uint64_t changedHands = 0, givenUp = 0;
  std::uint64_t shufflePieces = 0;
};

// The GPU texture cache evicts once it holds more than this many entries,
// every entry not used within the last kGsGpuTextureAge uses.
inline constexpr std::size_t kGsGpuTextureLimit = 4096;
inline constexpr std::uint64_t kGsGpuTextureAge = 200000;
// A batch is handed to the renderer's worker at this many vertices.
inline constexpr std::size_t kGsGpuSubmitVertices = 96000;
// Surfaces hold at most this many rows.
inline constexpr std::int32_t kGsGpuMaxRows = 2048;
// The renderer's worker reads and writes at most this many columns at once.
inline constexpr std::int32_t kGsGpuMaxColumns = 1024;

class GsGpuBridge {
 public:
  explicit GsGpuBridge(std::unique_ptr<GSGpu::Renderer> renderer);
  // Stops the renderer after it replayed everything queued.
  ~GsGpuBridge();
  GsGpuBridge(const GsGpuBridge&) = delete;
  GsGpuBridge& operator=(const GsGpuBridge&) = delete;

  // The key of a layout's surface at a scale; depth surfaces (class >= 0)
  // have bit 63 set.
  static std::uint64_t surfaceKey(const GsSwizzle& layout, std::uint64_t scaleKey, std::int32_t depthClass);
  // The layout as uploads record theirs (page-width shift, base page within
  // a page row, width in pages, bits per pixel), bit 31 for depth.
  static std::uint32_t layoutSignature(const GsSwizzle& layout, bool depth);
  // Same kind, bits per pixel, width in pages and page shifts, bases a whole
  // number of page rows apart.
  static bool layoutsCompatible(const GsSwizzle& a, const GsSwizzle& b);

  // The surface of a key, or null.
  GsGpuSurface* surfaceOf(std::uint64_t key);
  // The surface of a layout, defined (or made taller) to hold rowsNeeded
  // rows raised to whole pages, at most 2048; returns its id.
  std::uint32_t findOrCreateSurface(const GsSwizzle& layout, std::uint64_t scaleKey, std::int32_t depthClass,
                                    std::int32_t rowsNeeded);
  // The same with the surface key already at hand.
  std::uint32_t findOrCreateSurface(std::uint64_t key, const GsSwizzle& layout, std::uint64_t scaleKey,
                                    std::int32_t depthClass, std::int32_t rowsNeeded);
  // Copies the stale pages of the rectangle from local memory into the
  // layout's surface; with takeWhole the pages it covers completely are
  // taken without upload.
  void uploadPages(GSCpuBackend& backend, const GsSwizzle& layout, std::uint64_t scaleKey, std::int32_t depthClass,
                   std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, bool takeWhole);

  GSGpu::Renderer& gpu() { return *renderer; }
  const GsGpuCounters& counters() const { return stats; }
  std::unordered_map<std::uint64_t, GsGpuSurface>& surfaceMap() { return surfaces; }
  std::unordered_map<std::uint64_t, GsGpuTexture, GsMixedKeyHash>& textureCache() { return textures; }
  // The texture cache's use serial (tests set it to age entries).
  std::uint64_t& textureUseSerial() { return textureUses; }
  // Destroys every cached texture's surface and empties the cache.
  void dropTextures();
  // Destroys one texture surface.
  void destroySurface(std::uint32_t id);
  // The statistics line, with its new line.
  std::string statsLine() const;

 private:
  friend class GSCpuBackend;
  struct CacheEntry {
    std::uint64_t key = 0;
    GsGpuSurface* record = nullptr;
  };

  std::unique_ptr<GSGpu::Renderer> renderer;
  std::unordered_map<std::uint64_t, GsGpuSurface> surfaces;
  CacheEntry lastColor, lastDepth;
  GsGpuSurface* current = nullptr;
  std::unordered_map<std::uint64_t, GsGpuTexture, GsMixedKeyHash> textures;
  std::uint64_t textureUses = 0;
  std::int32_t maxTextureAlpha = 255;
  // Scratch.
  std::vector<std::uint32_t> pageList;
  std::vector<std::uint32_t> downloadList;
  std::vector<std::uint32_t> colorRows;
  std::vector<float> depthRows;
  std::vector<std::uint32_t> texels;
  std::int32_t readBackReason = kReadBackEverything;
  GsGpuCounters stats;
};

// The largest alpha byte of `count` RGBA texels (0 for none).
std::uint8_t gsLargestAlpha(const std::uint32_t* texels, std::size_t count);
// The GPU texture cache's hash of decoded texels.
std::uint64_t gsGpuTexelHash(const std::uint32_t* texels, std::size_t count);

namespace gs_gpu_bridge::testing {
// Makes the renderer of the next bridges instead of GSGpu::Renderer::start
// (null: start it the ordinary way).
using RendererMaker = std::unique_ptr<GSGpu::Renderer> (*)();
void setRendererMaker(RendererMaker maker);
}  // namespace gs_gpu_bridge::testing
