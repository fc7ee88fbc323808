// The GPU bridge's surfaces and page ownership: surface keys, surfaces made
// and grown, pages uploaded into a surface before the GPU draws over them and
// read back into local memory before the CPU needs them.

#include "gs/gs_gpu_bridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"

namespace {

// Tracks, page by page, whether the newest pixels of GS local memory lie in that memory or in a
// GPU surface, and moves them between the two. A page's owner key and copy stamp say which surface
// matches it, while its GPU-newer flag says the owner holds pixels that memory lacks;
// gpuNewerCount follows those flags so that many calls can return early. Before a GPU draw,
// prepareGpuTarget adopts pages, reads them back or uploads them. Read-backs for textures, images,
// the display or a full flush meet in readPagesBack, which writes the pixels into memory and
// clears the flags.
constinit std::atomic<gs_gpu_bridge::testing::RendererMaker> gRendererMaker{nullptr};

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// A scale key packs the horizontal scale into its low 32 bits and the vertical one into its high
// 32 bits, so 0x0000000200000003 means 3 across and 2 down.
std::uint32_t scaleXOf(std::uint64_t scaleKey) { return static_cast<std::uint32_t>(scaleKey); }
std::uint32_t scaleYOf(std::uint64_t scaleKey) { return static_cast<std::uint32_t>(scaleKey >> 32); }

// Calls f(page, pageRow, pageColumn, whole) for every page of the page grid
// of a rectangle (negative coordinates as 0), and for a layout starting
// inside a page also for the page after each (never whole).
template <typename F>
void forEachPage(const GsSwizzle& l, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, F&& f) {
  // The test for an empty rectangle comes before the clamping, so x from -8 to -1 becomes 0 to 0
  // and still visits page column 0.
  if (!l.table || x1 < x0 || y1 < y0) return;
  const std::uint32_t ux0 = static_cast<std::uint32_t>(std::max(x0, 0));
  const std::uint32_t uy0 = static_cast<std::uint32_t>(std::max(y0, 0));
  const std::uint32_t ux1 = static_cast<std::uint32_t>(std::max(x1, 0));
  const std::uint32_t uy1 = static_cast<std::uint32_t>(std::max(y1, 0));
  const std::uint32_t pw = 1u << l.pageWidthLog2, ph = 1u << l.pageHeightLog2;
  for (std::uint32_t row = uy0 >> l.pageHeightLog2; row <= uy1 >> l.pageHeightLog2; ++row) {
    // A page row counts as whole only when its first and last pixel rows are both inside. With
    // 32-row pages, y from 0 to 40 makes row 0 whole but not row 1, which ends at 63.
    const bool wholeRows = uy0 <= row * ph && row * ph + ph - 1 <= uy1;
    for (std::uint32_t col = ux0 >> l.pageWidthLog2; col <= ux1 >> l.pageWidthLog2; ++col) {
      // Page numbers wrap at the end of local memory: in a 512-page memory, base 510 with column 3
      // gives page 1. A large rectangle can therefore visit the same page twice, and callbacks
      // must bear that.
      const std::uint32_t page = (l.basePage + row * l.widthInPages + col) % kGsPageCount;
      const bool whole = !l.spansTwoPages && wholeRows && ux0 <= col * pw && col * pw + pw - 1 <= ux1;
      f(page, row, col, whole);
      // A layout that starts inside a page spills into the following one, so neither can be called
      // whole here.
      if (l.spansTwoPages) f((page + 1) % kGsPageCount, row, col, false);
    }
  }
}

// A 32-bit depth value from the float a surface holds.
std::uint32_t depthFromFloat(float v, std::int32_t depthClass, std::uint32_t stored) {
  // NaN and negative depths become 0, since converting them straight to an unsigned integer would
  // be undefined.
  const double d = std::isnan(v) || v < 0.0f ? 0.0 : static_cast<double>(v);
  switch (depthClass) {
    // Adding 0.5 rounds to the nearest step and the minimum keeps the result in range: 1.0 gives
    // 65536.5, which is cut to 65535 instead of overflowing 16 bits.
    case 2: return static_cast<std::uint32_t>(std::min(d * 65536.0 + 0.5, 65535.0));
    // Only 24 bits are depth; the top byte belongs to whatever else is stored in the word, so it
    // is carried over from memory.
    case 1: return static_cast<std::uint32_t>(std::min(d * 16777216.0 + 0.5, 16777215.0)) | (stored & 0xFF000000u);
    default: return static_cast<std::uint32_t>(std::min(d * 4294967296.0 + 0.5, 4294967295.0));
  }
}

// Maps a depth word to the range 0 to 1. Values of 16 and 24 bits fit a float exactly and survive
// the trip back through depthFromFloat. A 32-bit word keeps only 24 significant bits: 0x01000001
// comes back as 0x01000000.
float depthToFloat(std::uint32_t word, std::int32_t depthClass) {
  switch (depthClass) {
    case 2: return static_cast<float>(word & 0xFFFFu) * (1.0f / 65536.0f);
    case 1: return static_cast<float>(word & 0xFFFFFFu) * (1.0f / 16777216.0f);
    default: return static_cast<float>(static_cast<double>(word) * (1.0 / 4294967296.0));
  }
}

}  // namespace

// Must be set before a back end first calls ensureGpuRenderer, which reads the maker on its single
// attempt. Null restores the normal start.
void gs_gpu_bridge::testing::setRendererMaker(RendererMaker maker) {
  gRendererMaker.store(maker, std::memory_order_relaxed);
}

// Returns the largest top byte of the texels, or 0 when count is 0.
std::uint8_t gsLargestAlpha(const std::uint32_t* texels, std::size_t count) {
  std::uint32_t largest = 0;
  std::size_t i = 0;
#if defined(__AVX2__)
  // The largest word has the largest top byte: unsigned maxima of whole
  // words, 16 texels a step.
  __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
  for (; i + 16 <= count; i += 16) {
    a = _mm256_max_epu32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels + i)));
    b = _mm256_max_epu32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels + i + 8)));
  }
  a = _mm256_max_epu32(a, b);
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
  for (std::uint32_t lane : lanes) largest = std::max(largest, lane >> 24);
#endif
  // Takes what the 16-texel steps left over, at most 15 texels, or the whole array in builds
  // without AVX2.
  for (; i < count; ++i) largest = std::max(largest, texels[i] >> 24);
  return static_cast<std::uint8_t>(largest);
}

std::uint64_t gsGpuTexelHash(const std::uint32_t* texels, std::size_t count) {
  std::uint64_t h = 0x452821E638D01377ull;
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(texels);
  const std::size_t length = count * 4;
  std::size_t i = 0;
  // Eight bytes, or two texels, are mixed at a time. memcpy is used because texels are only 4-byte
  // aligned. An odd count leaves one texel for the byte loop below.
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ w) * kGsHashGolden;
    h ^= h >> 29;
  }
  for (; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

GsGpuBridge::GsGpuBridge(std::unique_ptr<GSGpu::Renderer> made) : renderer(std::move(made)) {}

GsGpuBridge::~GsGpuBridge() { GSGpu::destroyRenderer(renderer); }

// Identifies a surface by scale, base page, width, depth of pixel and two entries of the swizzle
// table, which tell apart layouts of equal pixel size whose words are ordered differently. At
// scale 1 by 1 the scale term is 17, and the XOR with -512 sets bit 9, which the shifts carry to
// bit 63; so such a colour key cannot be 0, the value tested elsewhere as no owner.
std::uint64_t GsGpuBridge::surfaceKey(const GsSwizzle& layout, std::uint64_t scaleKey, std::int32_t depthClass) {
  std::uint64_t k = (std::uint64_t{scaleXOf(scaleKey)} * 16 + scaleYOf(scaleKey)) ^ static_cast<std::uint64_t>(-512);
  k = (k << 10) ^ layout.basePage;
  k = (k << 10) ^ layout.widthInPages;
  k = (k << 6) ^ layout.bitsPerPixel;
  k = (k << 14) ^ (layout.table ? layout.table[1] : 0u);
  k = (k << 14) ^ (layout.table ? layout.table[std::size_t{1} << layout.pageWidthLog2] : 0u);
  if (depthClass < 0) return k;
  // Mixing in the depth class separates a depth surface from a colour surface over the same
  // layout, and one depth class from another.
  std::uint64_t d = (static_cast<std::uint64_t>(depthClass + 208) ^ k) * kGsHashGolden;
  d ^= d >> 32;
  return d | std::uint64_t{1} << 63;
}

// A coarser identity than surfaceKey, compared with the layout of a page's last upload. It leaves
// out the scale and the swizzle table and keeps the base only modulo the width: with 10 pages per
// row, bases 0 and 20 give the same signature. A width of 0 counts as 1 to avoid dividing by zero.
std::uint32_t GsGpuBridge::layoutSignature(const GsSwizzle& layout, bool depth) {
  const std::uint32_t width = layout.widthInPages ? layout.widthInPages : 1;
  return std::uint32_t{layout.pageWidthLog2} << 24 | (layout.basePage % width) << 16 | (width & 0xFF) << 8 |
         layout.bitsPerPixel | (depth ? 0x80000000u : 0u);
}

// Compatible layouts place a page's pixels on the same page grid, so one's pages can be brought
// back for the other. The swizzle table is not compared, and telling depth from colour is left to
// surfaceCompatible.
bool GsGpuBridge::layoutsCompatible(const GsSwizzle& a, const GsSwizzle& b) {
  if (a.bitsPerPixel != b.bitsPerPixel || a.widthInPages != b.widthInPages || a.pageWidthLog2 != b.pageWidthLog2 ||
      a.pageHeightLog2 != b.pageHeightLog2 || a.widthInPages == 0)
    return false;
  // Bases whole page rows apart: the difference of the page numbers, not
  // taken modulo the 512 pages (which no width but powers of two divides).
  const std::int64_t apart = std::int64_t{a.basePage} - std::int64_t{b.basePage};
  // With 10 pages per row, bases 10 and 30 are compatible and bases 10 and 35 are not. The sign of
  // the difference does not matter for a zero remainder, and the check above has already ruled out
  // a width of 0.
  return apart % static_cast<std::int64_t>(a.widthInPages) == 0;
}

// Tries the last colour and last depth surface before the map, and returns null for an unknown
// key. The cached pointers rely on the map leaving its elements in place while others are
// inserted.
GsGpuSurface* GsGpuBridge::surfaceOf(std::uint64_t key) {
  if (lastColor.record && lastColor.key == key) return lastColor.record;
  if (lastDepth.record && lastDepth.key == key) return lastDepth.record;
  auto it = surfaces.find(key);
  return it == surfaces.end() ? nullptr : &it->second;
}

std::uint32_t GsGpuBridge::findOrCreateSurface(const GsSwizzle& layout, std::uint64_t scaleKey,
                                               std::int32_t depthClass, std::int32_t rowsNeeded) {
  return findOrCreateSurface(surfaceKey(layout, scaleKey, depthClass), layout, scaleKey, depthClass, rowsNeeded);
}

// Returns the id of the key's surface, queueing a command to define it at first use or to grow it
// when more rows are needed. The key must be the one surfaceKey gives for the other arguments,
// because an existing record is not checked against them.
std::uint32_t GsGpuBridge::findOrCreateSurface(std::uint64_t key, const GsSwizzle& layout, std::uint64_t scaleKey,
                                               std::int32_t depthClass, std::int32_t rowsNeeded) {
  const std::int32_t pageHeight = 1 << layout.pageHeightLog2;
  std::int32_t rows = std::max(rowsNeeded, pageHeight);
  // Rounds up to whole pages: with 32-row pages, 40 rows become 64 and 0 rows become 32. The cap
  // means a surface may end up shorter than asked, so callers have to clip to its height.
  rows = std::min((rows + pageHeight - 1) / pageHeight * pageHeight, kGsGpuMaxRows);
  CacheEntry& cache = depthClass < 0 ? lastColor : lastDepth;
  GsGpuSurface* record = cache.record && cache.key == key ? cache.record : nullptr;
  if (!record) {
    record = &surfaces[key];
    cache = {key, record};
  }
  // Left for the caller, as uploadPages reads the surface's height from it right after the call.
  current = record;
  GSGpu::RendererState& state = renderer->state();
  // An id of 0 marks a record the map has just created. The define command is queued here, ahead
  // of any command that uses the new id.
  if (record->id == 0) {
    record->id = state.nextSurfaceId++;
    record->width = static_cast<std::int32_t>(layout.widthInPages << layout.pageWidthLog2);
    record->height = rows;
    record->layout = layout;
    record->scaleKey = scaleKey;
    record->depthClass = depthClass;
    GSGpu::Command& c = renderer->appendCommand(GSGpu::Op::DefineSurface);
    c.kind = static_cast<std::uint8_t>(depthClass < 0 ? GSGpu::kColourTarget : GSGpu::kDepthTarget);
    c.surface = record->id;
    c.width = record->width;
    c.height = rows;
    c.scaleX = static_cast<std::int32_t>(std::max(1u, scaleXOf(scaleKey)));
    c.scaleY = static_cast<std::int32_t>(std::max(1u, scaleYOf(scaleKey)));
  } else if (record->height < rows) {
    // Surfaces grow and are not shrunk here. The width stays as it was, because a different page
    // width would have produced a different key.
    record->height = rows;
    GSGpu::Command& c = renderer->appendCommand(GSGpu::Op::ResizeSurface);
    c.surface = record->id;
    c.width = record->width;
    c.height = rows;
  }
  return record->id;
}

// Queues the destruction only; the record that held the id is the caller's to clear. An id of 0
// means there is nothing to destroy.
void GsGpuBridge::destroySurface(std::uint32_t id) {
  if (id == 0) return;
  renderer->appendCommand(GSGpu::Op::DestroySurface).surface = id;
}

void GsGpuBridge::dropTextures() {
  for (auto& [key, entry] : textures) destroySurface(entry.id);
  textures.clear();
}

// Copies the stale pages of a rectangle from local memory into the key's surface. With takeWhole,
// pages the rectangle covers completely are adopted without a copy, because the draw will replace
// them. Raster work that still writes these pages must be finished first, and pages newer on the
// GPU must be brought back first, or old pixels are sent.
void GsGpuBridge::uploadPages(GSCpuBackend& b, const GsSwizzle& layout, std::uint64_t scaleKey,
                              std::int32_t depthClass, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                              std::int32_t y1, bool takeWhole) {
  // 1. 16- or 32-bit layouts; colour surfaces hold 32-bit words only.
  if (layout.bitsPerPixel != 16 && layout.bitsPerPixel != 32) return;
  if (depthClass < 0 && layout.bitsPerPixel != 32) return;
  const std::uint64_t key = surfaceKey(layout, scaleKey, depthClass);
  GsChangeTracker& changes = b.changes;
  // 2. The stale pages.
  struct Collected {
    std::uint32_t page, row, col;
  };
  std::vector<Collected> collected;
  forEachPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t row, std::uint32_t col, bool whole) {
    // pageCurrent may also renew the page's copy stamp.
    if (b.pageCurrent(page, key)) return;
    if (takeWhole && whole) {
      b.pageCopyStamp[page] = changes.pageWriteStamp[page];
      if (b.pageOwner[page] != key) ++stats.changedHands;
      b.pageOwner[page] = key;
      return;
    }
    for (const Collected& c : collected)
      if (c.page == page) return;
    collected.push_back({page, row, col});
  });
  // When takeWhole has adopted all the stale pages, the surface is not even created here.
  if (collected.empty()) return;
  // 3. The surface, tall enough for the last collected page row.
  std::uint32_t rowMin = ~0u, rowMax = 0, colMin = ~0u, colMax = 0;
  for (const Collected& c : collected) {
    rowMin = std::min(rowMin, c.row);
    rowMax = std::max(rowMax, c.row);
    colMin = std::min(colMin, c.col);
    colMax = std::max(colMax, c.col);
  }
  const std::int32_t pw = 1 << layout.pageWidthLog2, ph = 1 << layout.pageHeightLog2;
  // Asks for rows down to the bottom of the last page row: a rowMax of 2 with 32-row pages needs
  // 96.
  const std::uint32_t id =
      findOrCreateSurface(layout, scaleKey, depthClass, static_cast<std::int32_t>((rowMax + 1) * std::uint32_t(ph)));
  const std::int32_t surfaceRows = current->height;
  const std::uint8_t* memory = b.localMemory;
  const bool sixteen = layout.bitsPerPixel == 16;
  // 4. Rows commands: the bounding rectangle when the pages fill it, else
  // one per page; at most 1024 columns each.
  auto writeRows = [&](std::int32_t rx, std::int32_t ry, std::int32_t rw, std::int32_t rh) {
    // The height cap can leave the surface shorter than the rectangle. A rectangle entirely below
    // its end gets a count of 0 or less, which keeps the loop from running.
    rh = std::min(rh, surfaceRows - ry);
    // A width of 1280 becomes two commands, 1024 columns and then 256, each with its own bytes in
    // the batch.
    for (std::int32_t cx = rx; cx < rx + rw && rh > 0; cx += kGsGpuMaxColumns) {
      const std::int32_t cw = std::min(kGsGpuMaxColumns, rx + rw - cx);
      std::vector<std::uint8_t>& bytes = renderer->state().batch.bytes;
      const std::size_t offset = bytes.size();
      bytes.resize(offset + std::size_t(cw) * std::size_t(rh) * 4);
      // Taken after the resize, which may have moved the buffer. The command therefore stores an
      // offset and not a pointer.
      std::uint8_t* out = bytes.data() + offset;
      for (std::int32_t y = ry; y < ry + rh; ++y)
        for (std::int32_t x = cx; x < cx + cw; ++x, out += 4) {
          const std::uint32_t unit = layout.unitAt(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
          std::uint32_t word = 0;
          if (sixteen) {
            std::uint16_t half;
            // The mask wraps addresses at the end of local memory and keeps them even; it depends
            // on the memory size being a power of two.
            std::memcpy(&half, memory + ((unit * 2) & (kGsLocalMemorySize - 2)), 2);
            word = half;
          } else {
            std::memcpy(&word, memory + ((unit * 4) & (kGsLocalMemorySize - 4)), 4);
          }
          if (depthClass >= 0) {
            // Depth surfaces hold floats, so 16-bit depth also takes four bytes per pixel in the
            // batch.
            const float f = depthToFloat(word, depthClass);
            std::memcpy(out, &f, 4);
          } else {
            std::memcpy(out, &word, 4);
          }
        }
      GSGpu::Command& c =
          renderer->appendCommand(depthClass < 0 ? GSGpu::Op::WriteColorRows : GSGpu::Op::WriteDepthRows);
      c.surface = id;
      c.x = cx;
      c.y = ry;
      c.width = cw;
      c.height = rh;
      c.offset = offset;
      c.length = std::uint64_t(cw) * std::uint64_t(rh) * 4;
      ++stats.fills;
    }
  };
  // If three pages of a 2 by 2 box are stale, the counts are 4 and 3 and the pages go one by one.
  // Sending the whole box would overwrite the fourth page, which the surface already holds current
  // and perhaps newer than memory.
  const std::size_t boxPages = std::size_t(rowMax - rowMin + 1) * std::size_t(colMax - colMin + 1);
  if (memory) {
    if (boxPages == collected.size()) {
      writeRows(static_cast<std::int32_t>(colMin) * pw, static_cast<std::int32_t>(rowMin) * ph,
                static_cast<std::int32_t>(colMax - colMin + 1) * pw, static_cast<std::int32_t>(rowMax - rowMin + 1) * ph);
    } else {
      for (const Collected& c : collected)
        writeRows(static_cast<std::int32_t>(c.col) * pw, static_cast<std::int32_t>(c.row) * ph, pw, ph);
    }
  }
  // 5. The pages now match local memory.
  for (const Collected& c : collected) {
    // Equal stamps make pageCurrent succeed at its quick test until something writes the page
    // again.
    b.pageCopyStamp[c.page] = changes.pageWriteStamp[c.page];
    if (b.pageOwner[c.page] != key) ++stats.changedHands;
    b.pageOwner[c.page] = key;
  }
  stats.pagesFilled += collected.size();
}

// The seven reason counts are printed in index order, so the words in the text must keep the order
// of the read-back reason values. Text beyond 767 characters is cut.
std::string GsGpuBridge::statsLine() const {
  const GsGpuCounters& s = stats;
  char line[768];
  std::snprintf(line, sizeof line,
                "[gs-gpu] %llu primitives: textures %llu from a surface, %llu from a decoded copy, %llu from VRAM "
                "(%llu decoded, %llu sent); %llu fills of %llu pages; back to VRAM %llu times, %llu pages (for a "
                "texture %llu, a CLUT %llu, software drawing %llu, another surface %llu, an image %llu, the display "
                "%llu, everything %llu); %llu pages changed hands, %llu given up to images; %llu pieces of channel "
                "shuffles; %zu surfaces, %zu VRAM textures\n",
                ull(s.primitives), ull(s.fromSurface), ull(s.fromCopy), ull(s.fromMemory), ull(s.decoded),
                ull(s.sent), ull(s.fills), ull(s.pagesFilled), ull(s.backTimes), ull(s.backPages), ull(s.reasons[0]),
                ull(s.reasons[1]), ull(s.reasons[2]), ull(s.reasons[3]), ull(s.reasons[4]), ull(s.reasons[5]),
                ull(s.reasons[6]), ull(s.changedHands), ull(s.givenUp), ull(s.shufflePieces), surfaces.size(),
                textures.size());
  return line;
}

// ---- The back end's page operations ----

bool GSCpuBackend::hasGpuBridge() const { return gpuBridge != nullptr; }

// Makes the bridge on the first call and returns whether there is one. Later calls only report the
// outcome.
bool GSCpuBackend::ensureGpuRenderer() {
  if (gpuTried) return hasGpuBridge();
  // Set before the checks, so a failed attempt is final for this back end, even if it failed only
  // because no memory was bound yet.
  gpuTried = true;
  // The back end that builds the displayed picture on another thread never
  // gets a renderer.
  if (!isGpuRendererSelected() || !localMemory || localMemory != gsPublishedLocalMemory()) return false;
  const gs_gpu_bridge::testing::RendererMaker maker = gRendererMaker.load(std::memory_order_relaxed);
  std::unique_ptr<GSGpu::Renderer> renderer = maker ? maker() : GSGpu::Renderer::start();
  if (!renderer) {
    std::fputs("[gs-gpu] no graphics context for the renderer: drawing in software\n", stderr);
    return false;
  }
  gpuBridge = std::make_unique<GsGpuBridge>(std::move(renderer));
  // Read once for the process. The variable only has to exist: a value of 0 also turns comparing
  // on.
  static const bool comparing = std::getenv("ZANT_GPU_COMPARE") != nullptr;
  gpuOnly = isGpuRendererAlone() && !comparing;
  return true;
}

// Tells whether the surface with this key holds the page as local memory has it. A moved write
// stamp alone does not make the page stale; it is stale only if a draw or a block upload is newer
// than the copy. With copy 10, write 14, render 9 and no block upload above 10, the page is
// current.
bool GSCpuBackend::pageCurrent(std::uint32_t page, std::uint64_t key) {
  if (pageOwner[page] != key) return false;
  const std::uint64_t copy = pageCopyStamp[page];
  if (copy == changes.pageWriteStamp[page]) return true;
  if (copy < changes.pageRenderStamp[page]) return false;
  const std::uint32_t firstBlock = page * kGsBlocksPerPage;
  for (std::uint32_t block = firstBlock; block < firstBlock + kGsBlocksPerPage; ++block)
    if (changes.blockUploadStamp[block] > copy) return false;
  // Moves the copy stamp up so that the next call need not scan the blocks again.
  pageCopyStamp[page] = changes.pageWriteStamp[page];
  return true;
}

// The page walk cannot be stopped early, so the flag makes the remaining visits cheap. An empty
// rectangle has no stale page.
bool GSCpuBackend::anyPageStale(const GsSwizzle& layout, std::uint64_t key, std::int32_t x0, std::int32_t y0,
                                std::int32_t x1, std::int32_t y1) {
  bool stale = false;
  forEachPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t, std::uint32_t, bool) {
    if (!stale && !pageCurrent(page, key)) stale = true;
  });
  return stale;
}

// Hands the pages to the key without copying or looking at the former owner. A GPU-newer flag left
// from that owner would afterwards make readPagesBack read the new owner's surface, so such pages
// must be settled beforehand, as prepareGpuTarget does.
void GSCpuBackend::markPagesCurrent(const GsSwizzle& layout, std::uint64_t key, std::int32_t x0, std::int32_t y0,
                                    std::int32_t x1, std::int32_t y1) {
  forEachPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t, std::uint32_t, bool) {
    pageCopyStamp[page] = changes.pageWriteStamp[page];
    pageOwner[page] = key;
  });
}

bool GSCpuBackend::anyPageGpuNewer(const GsSwizzle& layout, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                   std::int32_t y1) const {
  // With no page newer on the GPU the walk is skipped.
  if (gpuNewerCount == 0) return false;
  bool newer = false;
  forEachPage(layout, x0, y0, x1, y1,
              [&](std::uint32_t page, std::uint32_t, std::uint32_t, bool) { newer = newer || pageGpuNewer[page] != 0; });
  return newer;
}

void GSCpuBackend::markGpuNewer(const GsSwizzle& layout, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                std::int32_t y1) {
  forEachPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t, std::uint32_t, bool) {
    // Testing the flag first counts a page once, even when the walk meets it twice or an earlier
    // draw has marked it.
    if (!pageGpuNewer[page]) {
      pageGpuNewer[page] = 1;
      ++gpuNewerCount;
    }
  });
}

// Depth surfaces hold floats and colour surfaces hold raw words, so the two kinds do not match
// even over the same page grid.
bool GSCpuBackend::surfaceCompatible(const GsGpuSurface& a, const GsGpuSurface& b) {
  return (a.depthClass < 0) == (b.depthClass < 0) && GsGpuBridge::layoutsCompatible(a.layout, b.layout);
}

// Makes the key's surface current over a rectangle before the GPU draws there. Pages are adopted
// as they are, or passed through local memory when their newest pixels sit in a compatible
// surface, or filled from local memory. The bridge must exist. takeWhole promises that the draw
// replaces all pixels of the pages it covers completely.
void GSCpuBackend::prepareGpuTarget(const GsSwizzle& layout, std::uint64_t key, std::uint64_t scaleKey,
                                    std::int32_t depthClass, bool takeWhole, std::int32_t x0, std::int32_t y0,
                                    std::int32_t x1, std::int32_t y1) {
  GsGpuBridge& bridge = *gpuBridge;
  // 1. Nothing to do while every page is current.
  if (!anyPageStale(layout, key, x0, y0, x1, y1)) return;
  // Exists only to hand the target's layout and depth class to surfaceCompatible.
  GsGpuSurface probe;
  probe.layout = layout;
  probe.depthClass = depthClass;
  const std::uint32_t signature = GsGpuBridge::layoutSignature(layout, depthClass >= 0);
  // 2. Pages held elsewhere.
  bridge.downloadList.clear();
  forEachPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t, std::uint32_t, bool whole) {
    if (pageCurrent(page, key)) return;
    bool taken = false;
    // Another surface holds the newest pixels. They are worth reading back only when the draw
    // leaves some of them visible and the owner's layout fits the target; otherwise the page is
    // simply taken over.
    if (pageGpuNewer[page] && pageOwner[page] != key) {
      const GsGpuSurface* owner = bridge.surfaceOf(pageOwner[page]);
      if (takeWhole && whole)
        taken = true;
      else if (owner && surfaceCompatible(*owner, probe))
        bridge.downloadList.push_back(page);
      else
        taken = true;
    } else if (changes.pageWriteStamp[page] == changes.pageUploadStamp[page] &&
               changes.pageUploadLayout[page] != signature && pageOwner[page] != 0) {
      // The last write was an upload through a different layout and the page already has an owner,
      // so it changes hands without being filled from memory.
      taken = true;
    }
    if (taken) {
      pageCopyStamp[page] = changes.pageWriteStamp[page];
      if (pageOwner[page] != key) ++bridge.stats.changedHands;
      pageOwner[page] = key;
      if (pageGpuNewer[page]) {
        // What the other surface held newer is replaced by this draw.
        pageGpuNewer[page] = 0;
        --gpuNewerCount;
      }
    }
  });
  // 3. Compatible owners' newer pages come back first.
  if (!bridge.downloadList.empty()) {
    bridge.readBackReason = kReadBackOtherSurface;
    std::vector<std::uint32_t> pages;
    // readPagesBack empties the vector it is given, so the list is moved to a local one, which
    // also leaves the bridge's list empty for the next use.
    pages.swap(bridge.downloadList);
    // Afterwards memory has the newest pixels but the old owner is still recorded, so these pages
    // remain stale for the key and are uploaded below.
    readPagesBack(pages);
  }
  // 4. The rest from local memory, after the raster work writing it.
  if (!anyPageStale(layout, key, x0, y0, x1, y1)) return;
  if (takeWhole) {
    // Covers whole pages the first pass left alone, such as those with no newer GPU pixels. They
    // need no upload, since the draw replaces them.
    forEachPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t, std::uint32_t, bool whole) {
      if (!whole || pageCurrent(page, key)) return;
      pageCopyStamp[page] = changes.pageWriteStamp[page];
      if (pageOwner[page] != key) ++bridge.stats.changedHands;
      pageOwner[page] = key;
    });
    if (!anyPageStale(layout, key, x0, y0, x1, y1)) return;
  }
  // Must come before the upload; otherwise software drawing still in progress would be missing
  // from the copied pixels.
  settleRect(*this, layout, x0, y0, x1, y1, false, "shadow");
  // Whole pages have been adopted by now if that was allowed, so takeWhole is false for the rest.
  bridge.uploadPages(*this, layout, scaleKey, depthClass, x0, y0, x1, y1, false);
}

// Brings the rectangle's GPU-newer pages into local memory, except those the given key owns.
// onlyCompatible limits this to owners whose layout fits, and leaves the others flagged.
void GSCpuBackend::bringPagesBack(const GsSwizzle& layout, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                  std::int32_t y1, int reason, std::uint64_t key, bool onlyCompatible) {
  if (!gpuBridge || gpuNewerCount == 0 || !layout.table) return;
  GsGpuBridge& bridge = *gpuBridge;
  std::vector<std::uint32_t> pages;
  // Walks blocks and not the page grid, so only pages that the rectangle's blocks really touch are
  // collected.
  gsForEachBlock(layout, x0, y0, x1, y1, [&](std::uint32_t block, std::uint32_t, std::uint32_t) {
    const std::uint32_t page = block / kGsBlocksPerPage;
    if (!pageGpuNewer[page] || pageOwner[page] == key) return false;
    if (onlyCompatible) {
      const GsGpuSurface* owner = bridge.surfaceOf(pageOwner[page]);
      if (!owner || !GsGpuBridge::layoutsCompatible(owner->layout, layout)) return false;
    }
    // Drops only repeats that follow each other; readPagesBack removes the others.
    if (pages.empty() || pages.back() != page) pages.push_back(page);
    return false;
  });
  if (pages.empty()) return;
  bridge.readBackReason = reason;
  readPagesBack(pages);
}

// Writes the listed pages from their owners' surfaces into local memory and clears their GPU-newer
// flags. The list is consumed. Pages are handled one owner at a time, so that neighbours share a
// request.
void GSCpuBackend::readPagesBack(std::vector<std::uint32_t>& pages) {
  if (!gpuBridge) return;
  GsGpuBridge& bridge = *gpuBridge;
  // Sorting first is needed because unique removes only adjacent duplicates.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  std::vector<std::uint32_t> group;
  while (!pages.empty()) {
    // 1. The group of the last page's owner.
    const std::uint64_t owner = pageOwner[pages.back()];
    group.clear();
    std::size_t kept = 0;
    for (const std::uint32_t page : pages) {
      if (pageOwner[page] == owner)
        group.push_back(page);
      else
        pages[kept++] = page;
    }
    pages.resize(kept);
    // When the owner's surface no longer exists, no pixels are copied, but the flags are still
    // cleared below.
    const GsGpuSurface* surface = bridge.surfaceOf(owner);
    if (surface && surface->id != 0 && localMemory) {
      // 3. The group's rectangle in the owner's surface.
      const GsSwizzle& l = surface->layout;
      const std::uint32_t widthInPages = std::max<std::uint32_t>(l.widthInPages, 1);
      std::uint32_t rowMin = ~0u, rowMax = 0, colMin = ~0u, colMax = 0;
      for (const std::uint32_t page : group) {
        // Undoes the page wrap: in a 512-page memory with base 510, page 1 gives 1 + 512 - 510 =
        // 3, which is column 3 of row 0 at 10 pages per row.
        const std::uint32_t relative = (page + kGsPageCount - l.basePage) % kGsPageCount;
        rowMin = std::min(rowMin, relative / widthInPages);
        rowMax = std::max(rowMax, relative / widthInPages);
        colMin = std::min(colMin, relative % widthInPages);
        colMax = std::max(colMax, relative % widthInPages);
      }
      const std::int32_t pw = 1 << l.pageWidthLog2, ph = 1 << l.pageHeightLog2;
      const std::int32_t x = static_cast<std::int32_t>(colMin) * pw;
      const std::int32_t y = static_cast<std::int32_t>(rowMin) * ph;
      const std::int32_t width = static_cast<std::int32_t>(colMax - colMin + 1) * pw;
      // Clipped to the surface, whose height may end above the last page. A result of 0 or less
      // means no request is made.
      const std::int32_t height =
          std::min(static_cast<std::int32_t>(rowMax - rowMin + 1) * ph, surface->height - y);
      bool wrote = false;
      // Requests of at most 1024 columns: the worker answers wider ones "not ok".
      for (std::int32_t cx = x; height > 0 && cx < x + width; cx += kGsGpuMaxColumns) {
        const std::int32_t cw = std::min(kGsGpuMaxColumns, x + width - cx);
        std::shared_ptr<GSGpu::Reading::State> answer =
            bridge.renderer->requestReadBack(surface->id, cx, y, cw, height);
        // Blocks the calling thread until the renderer has answered.
        answer->wait();
        if (!answer->ok || answer->width != cw || answer->bytes.size() < std::size_t(cw) * std::size_t(height) * 4)
          continue;
        // 4. Back through the owner's layout, page by page, keeping the words
        // that uploads wrote after the page was last drawn.
        const bool sixteen = l.bitsPerPixel == 16;
        const std::uint8_t* from = answer->bytes.data();
        for (const std::uint32_t page : group) {
          const std::uint32_t relative = (page + kGsPageCount - l.basePage) % kGsPageCount;
          const std::int32_t px = static_cast<std::int32_t>(relative % widthInPages) * pw;
          const std::int32_t py = static_cast<std::int32_t>(relative / widthInPages) * ph;
          // The part of the page inside this slice of columns, as the rectangle may have been
          // split over several requests.
          const std::int32_t sx0 = std::max(px, cx), sx1 = std::min(px + pw, cx + cw);
          const std::int32_t sy1 = std::min(py + ph, y + height);
          if (sx0 >= sx1 || py >= sy1) continue;
          // A block's upload mask counts only if it is stamped at or after this draw. With drawn
          // at 20, a mask stamped 23 keeps its marked words in memory, while one stamped 18 is
          // ignored and the GPU's pixels win.
          const std::uint64_t drawn = changes.pageRenderStamp[page];
          for (std::int32_t sy = py; sy < sy1; ++sy)
            for (std::int32_t sx = sx0; sx < sx1; ++sx) {
              const std::uint32_t unit = l.unitAt(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy));
              const std::uint32_t address =
                  sixteen ? (unit * 2) & (kGsLocalMemorySize - 2) : (unit * 4) & (kGsLocalMemorySize - 4);
              const std::uint32_t block = address / kGsBlockBytes;
              // A block has 64 words of 32 bits, one per mask bit. With 256-byte blocks, address
              // 0x114 is block 1, word 5. A 16-bit pixel shares its bit with the other half of the
              // word.
              const std::uint32_t word = (address / 4) % 64;
              if (changes.blockGpuMaskStamp[block] >= drawn && (changes.blockGpuWordMask[block] >> word & 1))
                continue;
              std::uint32_t value;
              std::memcpy(&value, from + (std::size_t(sy - y) * std::size_t(cw) + std::size_t(sx - cx)) * 4, 4);
              if (surface->depthClass >= 0) {
                float f;
                std::memcpy(&f, &value, 4);
                // The stored word is needed for 24-bit depth, whose top byte must survive; 16-bit
                // depth has no such byte.
                std::uint32_t stored = 0;
                if (!sixteen) std::memcpy(&stored, localMemory + address, 4);
                value = depthFromFloat(f, surface->depthClass, stored);
              }
              if (sixteen) {
                const std::uint16_t half = static_cast<std::uint16_t>(value);
                std::memcpy(localMemory + address, &half, 2);
              } else {
                std::memcpy(localMemory + address, &value, 4);
              }
            }
        }
        wrote = true;
      }
      if (wrote) {
        // One new stamp serves the whole group, marking its contents in memory as changed. The
        // write stamps stay as they are, so the owner's surface still counts as current.
        ++changes.changeStamp;
        for (const std::uint32_t page : group) {
          changes.pageContentStamp[page] = changes.changeStamp;
          // The generation rises only when a flag is really cleared, so its value tells whether
          // any page lost its flag.
          if (changes.pageTextureFlag[page]) {
            changes.pageTextureFlag[page] = 0;
            ++changes.textureFlagGeneration;
          }
        }
        ++bridge.stats.backTimes;
        ++bridge.stats.reasons[std::clamp(bridge.readBackReason, 0, 6)];
        bridge.stats.backPages += group.size();
      }
    }
    // 5. The group's flags in every case.
    for (const std::uint32_t page : group)
      if (pageGpuNewer[page]) {
        pageGpuNewer[page] = 0;
        --gpuNewerCount;
      }
  }
}

// Decides what becomes of a GPU-newer page that an image is about to write. A page the image
// covers completely is given up. A partly covered page is queued for reading back if a colour
// surface of a compatible layout owns it, and is given up otherwise.
void GSCpuBackend::dropGpuPage(std::uint32_t page, bool wholePage, const GsSwizzle& image) {
  if (!gpuBridge || !pageGpuNewer[page]) return;
  GsGpuBridge& bridge = *gpuBridge;
  const GsGpuSurface* owner = bridge.surfaceOf(pageOwner[page]);
  if (!wholePage && owner && owner->depthClass < 0 && GsGpuBridge::layoutsCompatible(owner->layout, image)) {
    // The flag stays set here; readPagesBack clears it when the caller passes the list on.
    bridge.pageList.push_back(page);
    return;
  }
  pageGpuNewer[page] = 0;
  --gpuNewerCount;
  ++bridge.stats.givenUp;
}

// Settles the GPU-newer pages under an image upload. The read-back writes full pages of memory, so
// image words stored before this call would survive only where noteUploadCoverage had recorded
// them.
void GSCpuBackend::dropGpuPagesForImage(const GsSwizzle& dest, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                        std::int32_t y1) {
  if (!gpuBridge || gpuNewerCount == 0) return;
  GsGpuBridge& bridge = *gpuBridge;
  bridge.pageList.clear();
  if (!dest.spansTwoPages) {
    forEachPage(dest, x0, y0, x1, y1,
                [&](std::uint32_t page, std::uint32_t, std::uint32_t, bool whole) { dropGpuPage(page, whole, dest); });
  } else {
    // The page walk also reports the following page for such layouts, so blocks are walked instead
    // and no page is treated as whole. Remembering the last page skips most repeats; a page queued
    // twice is reduced to one by readPagesBack.
    std::uint32_t last = ~0u;
    gsForEachBlock(dest, x0, y0, x1, y1, [&](std::uint32_t block, std::uint32_t, std::uint32_t) {
      const std::uint32_t page = block / kGsBlocksPerPage;
      if (page != last) dropGpuPage(page, false, dest);
      last = page;
      return false;
    });
  }
  if (!bridge.pageList.empty()) {
    bridge.readBackReason = kReadBackImage;
    std::vector<std::uint32_t> pages;
    pages.swap(bridge.pageList);
    readPagesBack(pages);
  }
}

// Records which 32-bit words of GPU-newer pages an upload has written, so that a later read-back
// does not put older GPU pixels over them.
void GSCpuBackend::noteUploadCoverage(const GsSwizzle& dest, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                      std::int32_t y1) {
  if (!gpuBridge || gpuNewerCount == 0) return;
  const std::uint32_t bw = gsBlockWidth(dest.bitsPerPixel), bh = gsBlockHeight(dest.bitsPerPixel);
  gsForEachBlock(dest, x0, y0, x1, y1, [&](std::uint32_t block, std::uint32_t bx, std::uint32_t by) {
    const std::uint32_t page = block / kGsBlocksPerPage;
    if (!pageGpuNewer[page]) return false;
    std::uint64_t mask = 0;
    const std::int64_t fx0 = bx, fy0 = by, fx1 = std::int64_t{bx} + bw - 1, fy1 = std::int64_t{by} + bh - 1;
    // The comparison uses signed 64-bit values, so a negative x0 or y0 is not turned into a huge
    // unsigned number.
    if (fx0 >= x0 && fy0 >= y0 && fx1 <= x1 && fy1 <= y1) {
      mask = ~std::uint64_t{0};
    } else {
      // Word by word: every pixel of the word must lie inside.
      std::uint8_t covered[64];
      std::uint8_t seen[64];
      // Words start as covered and lose that with the first pixel outside the rectangle. The mask
      // has no finer grain than a word: of two 16-bit pixels in one word, both must be inside for
      // its bit to be set.
      std::memset(covered, 1, sizeof covered);
      std::memset(seen, 0, sizeof seen);
      for (std::uint32_t y = by; y < by + bh; ++y)
        for (std::uint32_t x = bx; x < bx + bw; ++x) {
          // The bit address gives the word within the block: unit 131 at 16 bits is bit 2096, word
          // 65, so mask bit 1. readPagesBack reaches the same bit from the byte address.
          const std::uint32_t bits = dest.unitAt(x, y) * dest.bitsPerPixel;
          const std::uint32_t word = (bits / 32) % 64;
          seen[word] = 1;
          const bool inside = std::int64_t{x} >= x0 && std::int64_t{x} <= x1 && std::int64_t{y} >= y0 &&
                              std::int64_t{y} <= y1;
          if (!inside) covered[word] = 0;
        }
      for (std::uint32_t w = 0; w < 64; ++w)
        if (seen[w] && covered[w]) mask |= std::uint64_t{1} << w;
    }
    // A draw since the mask was stamped has replaced the uploaded words, so the old bits are
    // dropped. Otherwise successive uploads add up.
    if (changes.blockGpuMaskStamp[block] < changes.pageRenderStamp[page]) changes.blockGpuWordMask[block] = 0;
    changes.blockGpuWordMask[block] |= mask;
    changes.blockGpuMaskStamp[block] = changes.changeStamp;
    return false;
  });
}

// Brings the pages under the displayed buffers into local memory, holding the back end's mutex,
// and returns whether any page was actually written.
bool GSCpuBackend::bringDisplayBack(const std::vector<GsDisplaySource>& sources) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!gpuBridge || gpuNewerCount == 0) return false;
  const std::uint64_t before = gpuBridge->stats.backPages;
  for (const GsDisplaySource& s : sources) {
    // FBW 0 reads as 10, as the page copy and the merge take it.
    const std::uint32_t width = s.width ? s.width : 10;
    // The layout takes its base in blocks, and a page has 32 of them, so base page 3 becomes block
    // 96.
    const GsSwizzle layout = GsSwizzle::make(s.format, s.baseInPages ? s.base * 32 : s.base, width);
    if (s.rows == 0) continue;
    // Widths count 64 pixels, so 10 covers x from 0 to 639. Compatibility is not required, as the
    // display needs the pixels whichever surface holds them.
    bringPagesBack(layout, 0, 0, static_cast<std::int32_t>(width * 64) - 1, static_cast<std::int32_t>(s.rows) - 1,
                   kReadBackDisplay, 0, false);
  }
  return gpuBridge->stats.backPages != before;
}

// Brings local memory up to date with both software and GPU drawing. Raster work is flushed first,
// so that it does not run alongside the read-back's writes to the same memory.
void GSCpuBackend::flushGpuPagesToVram(const char* reason) {
  ++counters.fullFlushes;
  if (rasterPool) rasterPool->flush(reason);
  if (!gpuBridge) return;
  if (gpuNewerCount != 0) {
    std::vector<std::uint32_t> pages;
    for (std::uint32_t page = 0; page < kGsPageCount; ++page)
      if (pageGpuNewer[page]) pages.push_back(page);
    gpuBridge->readBackReason = kReadBackEverything;
    readPagesBack(pages);
  }
  // Done even when no page was newer, so that commands already queued are sent.
  gpuBridge->gpu().submitBatch();
}

// Discards GPU-newer pixels without reading them back; a caller that wants them must call
// flushGpuPagesToVram first. Textures and the surfaces of decoded copies are destroyed, while page
// owners, copy stamps and the draw surfaces are kept.
void GSCpuBackend::forgetGpuState() {
  if (gpuBridge) {
    for (auto& [key, copy] : decodedCopies.copies)
      if (copy->gpuSurface != 0) {
        gpuBridge->destroySurface(copy->gpuSurface);
        // Zeroed so that the copy no longer names the destroyed surface and a second call does not
        // destroy it again.
        copy->gpuSurface = 0;
      }
    gpuBridge->dropTextures();
  }
  std::fill(std::begin(pageGpuNewer), std::end(pageGpuNewer), std::uint8_t{0});
  gpuNewerCount = 0;
}
