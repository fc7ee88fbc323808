// The channel shuffle: a textured sprite that copies a 16-bit texture into a
// 16-bit frame moves halves of 32-bit pixels when both buffers are seen as
// 32-bit pixels. The GPU draws no 16-bit frames, so such a sprite is drawn
// again as 32-bit sprite pieces, each copying one half of the source pixels
// into one half of the destination pixels.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_job.h"

namespace {

// For each word of a CT32 page, the pixel (y << 6 | x) it holds.
const std::uint16_t* wordPositions() {
  // Built once, on the first call, by running the CT32 layout of page 0 forwards and storing each
  // pixel under the word it lands in. A stored value of 197 means y 3, x 5.
  static const std::vector<std::uint16_t> table = [] {
    std::vector<std::uint16_t> t(2048, 0);
    const GsSwizzle page = GsSwizzle::make(GsPsm::CT32, 0, 1);
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) t[page.unitAt(x, y) & 2047] = static_cast<std::uint16_t>(y << 6 | x);
    return t;
  }();
  return table.data();
}

bool statsSwitchSet() {
  // Only the variable's presence counts, so setting it to 0 also turns the switch on. It is read
  // once, and later changes to the environment have no effect.
  static const bool set = std::getenv("ZANT_GS_STATS") != nullptr;
  return set;
}

// Accepts a value within 0.01 of a whole number: 15.995 gives 16, 15.98 is refused. The negated
// comparison also refuses NaN, and the range limit keeps the cast defined. On failure `out` is
// left unwritten.
bool nearInteger(float v, std::int32_t& out) {
  const float r = std::round(v);
  if (!(std::fabs(v - r) <= 0.01f) || std::fabs(r) > 65536.0f) return false;
  out = static_cast<std::int32_t>(r);
  return true;
}

// A 16-bit pixel of a buffer seen as a CT32 buffer of the same base page
// and width: the 32-bit pixel holding it and the half (1: the upper).
struct WordPlace {
  std::int32_t x = 0, y = 0;
  bool high = false;
};

// Goes from a 16-bit pixel to its storage unit, then back to the CT32 pixel stored there. With
// base page 0 and width 1, unit 4097 is the upper half of word 2048, the first word of page 1, so
// the result lies 32 rows down; with width 2 it would lie 64 columns to the right.
WordPlace placeOf(const GsSwizzle& sixteen, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t unit = sixteen.unitAt(x, y);
  const std::uint32_t word = unit >> 1;
  const std::uint32_t page = (word >> 11) % kGsPageCount;
  const std::uint32_t width = sixteen.widthInPages ? sixteen.widthInPages : 1;
  // Adding the page count before subtracting keeps the unsigned difference from wrapping when the
  // buffer runs past the last page and continues at page 0.
  const std::uint32_t relative = (page + kGsPageCount - sixteen.basePage) % kGsPageCount;
  const std::uint16_t inPage = wordPositions()[word & 2047];
  WordPlace p;
  p.x = static_cast<std::int32_t>((relative % width) * 64 + (inPage & 63));
  p.y = static_cast<std::int32_t>((relative / width) * 32 + (inPage >> 6));
  p.high = (unit & 1) != 0;
  return p;
}

// A strip to copy, in pixels of the 32-bit views. It is 8 rows high and its width is a multiple of
// 8.
struct Piece {
  std::int32_t dstX, dstY, srcX, srcY, width;
  bool dstHigh, srcHigh;
};

// Names the place where a piece would go on: 12 bits for each coordinate and one for each half, so
// pieces moving different halves never join.
std::uint64_t continuationKey(std::int32_t dstX, std::int32_t dstY, std::int32_t srcX, std::int32_t srcY, bool dstHigh,
                              bool srcHigh) {
  return (std::uint64_t(static_cast<std::uint32_t>(dstX) & 0xFFF) << 38) |
         (std::uint64_t(static_cast<std::uint32_t>(dstY) & 0xFFF) << 26) |
         (std::uint64_t(static_cast<std::uint32_t>(srcX) & 0xFFF) << 14) |
         (std::uint64_t(static_cast<std::uint32_t>(srcY) & 0xFFF) << 2) | (dstHigh ? 2u : 0u) | (srcHigh ? 1u : 0u);
}

}  // namespace

// Every refusal up to the end of the block walk comes before any piece is drawn or counted. After
// that, false means that the dispatch refused at least one piece.
bool GSCpuBackend::tryChannelShuffle(const GsPrimitive& primitive, const RasterJob& job) {
  // 1. What qualifies.
  if (primitive.prim.type != 6 || adjustedIsSprite || !ensureGpuRenderer() || !gpuOnly) return false;
  const GsContextRegs& c = primitive.context;
  if (!job.tme || !job.fst || job.linear || !job.tcc) return false;
  if (job.texturePsm != GsPsm::CT16 && job.texturePsm != GsPsm::CT16S) return false;
  if (job.abe || job.fge || job.date || job.fba || job.fbmsk != 0 || job.ztst != 1) return false;
  // The alpha test NEVER with FB_ONLY fails every pixel but still writes its colour and leaves
  // depth alone, so it amounts to a plain copy even without the depth mask.
  const bool neverFbOnly = job.ate && job.atst == 0 && job.afail == 1;
  if (job.ate && job.atst != 1 && !neverFbOnly) return false;
  if (!job.zmsk && !neverFbOnly) return false;
  const GsVertex& v0 = primitive.vertices[0];
  const GsVertex& v1 = primitive.vertices[1];
  const bool plainColour = v1.r == 0x80 && v1.g == 0x80 && v1.b == 0x80 && v1.a == 0x80;
  // DECAL takes the texel as it is. MODULATE does the same only when the vertex colour is 0x80,
  // which stands for a factor of one.
  if (!(job.tfx == 1 || (job.tfx == 0 && plainColour))) return false;
  // A texel's alpha bit expands to TA0 or TA1, and a 16-bit frame keeps the top bit of alpha. With
  // these ranges the bit comes back unchanged.
  if (!(job.ta0 < 0x80 && job.aem == 0 && job.ta1 >= 0x80)) return false;
  if (job.frame.bitsPerPixel != 16 || job.texture.bitsPerPixel != 16 || job.frame.spansTwoPages ||
      job.tbp0 % 32 != 0)
    return false;
  // 2. The geometry: one texel per pixel, everything on 8-pixel lines.
  const float ox = static_cast<float>(c.xyoffset.ofx) / 16.0f, oy = static_cast<float>(c.xyoffset.ofy) / 16.0f;
  std::int32_t uStart, vStart, left, top, width, height, spanU, spanV;
  if (!nearInteger(v0.u / 16.0f, uStart) || !nearInteger(v0.v / 16.0f, vStart) || !nearInteger(v0.x - ox, left) ||
      !nearInteger(v0.y - oy, top) || !nearInteger(v1.x - v0.x, width) || !nearInteger(v1.y - v0.y, height) ||
      !nearInteger((static_cast<float>(v1.u) - static_cast<float>(v0.u)) / 16.0f, spanU) ||
      !nearInteger((static_cast<float>(v1.v) - static_cast<float>(v0.v)) / 16.0f, spanV))
    return false;
  // Equal spans mean one texel per pixel. Since width and height are positive, mirrored sprites
  // are refused here too.
  if (width <= 0 || height <= 0 || spanU != width || spanV != height) return false;
  if (job.x0 < left || job.y0 < top || job.x1 >= left + width || job.y1 >= top + height) return false;
  // Pixel x reads texel x + du: with uStart 8 and left 0, pixel 16 reads texel 24.
  const std::int32_t du = uStart - left, dv = vStart - top;
  auto eight = [](std::int32_t v) { return (v & 7) == 0; };
  // x1 and y1 are inclusive, so the edge after them is tested: columns 0 to 639 pass because 640
  // is a multiple of 8.
  if (!eight(du) || !eight(dv) || !eight(job.x0) || !eight(job.y0) || !eight(job.x1 + 1) || !eight(job.y1 + 1))
    return false;
  if (job.x0 + du < 0 || job.y0 + dv < 0 || job.x1 + du >= job.texWidth || job.y1 + dv >= job.texHeight) return false;
  // 3-4. 8 x 8 blocks, column by column, as pieces of the 32-bit view.
  std::vector<Piece> pieces;
  // Maps the place just right of each piece, in source and destination, to the piece's index.
  std::unordered_map<std::uint64_t, std::size_t> ends;
  // Columns form the outer loop because stepping down a 16-bit buffer can step right in the 32-bit
  // view: the blocks at (0, 0) and (0, 8) of a page become (0, 0) and (8, 0), which join into one
  // piece.
  for (std::int32_t bx = job.x0; bx <= job.x1; bx += 8)
    for (std::int32_t by = job.y0; by <= job.y1; by += 8) {
      const auto ux = static_cast<std::uint32_t>(bx), uy = static_cast<std::uint32_t>(by);
      const WordPlace d = placeOf(job.frame, ux, uy), dFar = placeOf(job.frame, ux + 7, uy + 7);
      const auto sx = static_cast<std::uint32_t>(bx + du), sy = static_cast<std::uint32_t>(by + dv);
      const WordPlace s = placeOf(job.texture, sx, sy), sFar = placeOf(job.texture, sx + 7, sy + 7);
      // Opposite corners must stay 7 pixels apart and in the same half; otherwise the block is no
      // 8 x 8 square in the 32-bit view.
      const bool clean = dFar.x == d.x + 7 && dFar.y == d.y + 7 && dFar.high == d.high && sFar.x == s.x + 7 &&
                         sFar.y == s.y + 7 && sFar.high == s.high && eight(d.x) && eight(d.y) && eight(s.x) &&
                         eight(s.y);
      if (!clean) return false;
      const std::uint64_t key = continuationKey(d.x, d.y, s.x, s.y, d.high, s.high);
      if (const auto it = ends.find(key); it != ends.end()) {
        Piece& p = pieces[it->second];
        p.width += 8;
        // The index is copied out before the erase, which invalidates `it`. A piece of width 8 at
        // x 0 was filed under 8; grown to 16, it is filed under 16.
        const std::size_t index = it->second;
        ends.erase(it);
        ends[continuationKey(p.dstX + p.width, p.dstY, p.srcX + p.width, p.srcY, p.dstHigh, p.srcHigh)] = index;
        continue;
      }
      pieces.push_back({d.x, d.y, s.x, s.y, 8, d.high, s.high});
      ends[continuationKey(d.x + 8, d.y, s.x + 8, s.y, d.high, s.high)] = pieces.size() - 1;
    }
  // 5. The 32-bit sprite the pieces are drawn as.
  GsPrimitive piece = primitive;
  GsContextRegs& pc = piece.context;
  pc.frame.psm = GsPsm::CT32;
  pc.frame.fbmsk = 0;
  pc.zbuf.zmsk = 1;
  pc.tex0.psm = GsPsm::CT32;
  pc.tex0.tw = pc.tex0.th = 10;
  pc.tex0.tcc = 1;
  pc.tex0.tfx = 1;
  pc.tex1 = 0;
  pc.clamp = 0;
  pc.alpha = 0;
  pc.fba = 0;
  // Depth test enabled with ALWAYS, alpha test off: every pixel of a piece is written.
  pc.test = std::uint64_t{1} << 16 | std::uint64_t{1} << 17;
  // The pieces are already in frame coordinates, so the offset must be zero.
  pc.xyoffset = {};
  pc.scissor.scax0 = 0;
  pc.scissor.scax1 = static_cast<std::uint16_t>((c.frame.fbw ? c.frame.fbw : 1) * 64 - 1);
  pc.scissor.scay0 = 0;
  pc.scissor.scay1 = 2047;
  piece.prim.tme = 1;
  piece.prim.fst = 1;
  piece.prim.fge = 0;
  piece.prim.abe = 0;
  piece.pabe = 0;
  piece.texWidth = piece.texHeight = 1024;
  piece.linearFilter = 0;
  piece.vertexCount = 2;
  // 6. The first shuffle of a bridge tells which buffers it moves.
  GsGpuBridge& bridge = *gpuBridge;
  if (bridge.stats.shufflePieces == 0 && statsSwitchSet())
    std::fprintf(stderr, "[gs-gpu] a channel shuffle: page %u from page %u, both %u wide\n", c.frame.fbp,
                 c.tex0.tbp0 / 32, c.frame.fbw * 64);
  bridge.stats.shufflePieces += pieces.size();
  // 7. Each piece, with the halves in the shuffle mode.
  bool drawn = true;
  for (const Piece& p : pieces) {
    GsVertex& a = piece.vertices[0];
    GsVertex& b = piece.vertices[1];
    a.x = static_cast<float>(p.dstX);
    a.y = static_cast<float>(p.dstY);
    a.u = static_cast<std::uint16_t>(p.srcX * 16);
    a.v = static_cast<std::uint16_t>(p.srcY * 16);
    a.z = 0;
    b.x = static_cast<float>(p.dstX + p.width);
    b.y = static_cast<float>(p.dstY + 8);
    b.u = static_cast<std::uint16_t>((p.srcX + p.width) * 16);
    b.v = static_cast<std::uint16_t>((p.srcY + 8) * 16);
    b.z = 0;
    // 1 is lower to lower, 2 upper to lower, 3 lower to upper, 4 upper to upper.
    shuffleMode = static_cast<std::uint8_t>(1 + (p.srcHigh ? 1 : 0) + (p.dstHigh ? 2 : 0));
    // The dispatch stands before the && so that one refused piece does not stop the others.
    drawn = dispatchPrimitive(piece, 1) && drawn;
  }
  // The mode must return to 0, or later ordinary draws would be taken for pieces.
  shuffleMode = 0;
  return drawn;
}
