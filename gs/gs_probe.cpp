/*
 * Traces what happens to one chosen frame-buffer pixel by printing a text line for a limited
 * number of the writes to it. A setting string is parsed once into process-wide settings, and
 * raster code then hands its pixels to a triangle or a sprite entry point. Both ask the same gate
 * whether this pixel earns a report; if not, they just shade it. If so, they read the frame,
 * shade, read the frame again, copy the job's state into a report struct, format it and write it
 * to stderr. The shared mutable state is the countdown of remaining reports, which is atomic.
 */
#include "gs/gs_probe.h"

#include <cstdlib>

#include "gs/gs_pixel_lane.h"
#include "platform/bytes.h"
#include "platform/c_number.h"
#include "shell/frame_dump_settings.h"

namespace {

// "%d" as sscanf reads it: optional white space and sign, then digits.
bool readInt(const char*& p, int32_t& value) {
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  // strtol leaves end at the start when it finds no digits, so p and value stay untouched on
  // failure.
  if (end == p) return false;
  value = static_cast<int32_t>(v);
  p = end;
  return true;
}

}  // namespace

// Fields are taken left to right and parsing stops at the first one that does not fit, keeping
// what was read so far. "100,50:2" gives x 100, y 50, enabled, the tick for 2 seconds and count 0;
// "100" alone leaves the probe disabled.
void parseGsProbe(const char* text, GsProbeSettings& out) {
  out.enabled = false;
  out.startFrame = 0;
  out.count = 0;
  if (!text) return;
  const char* p = text;
  int32_t x = 0, y = 0;
  // Both numbers go to locals first, so a half-read pair never reaches out. If the text ends where
  // the comma should be, p has stepped past the terminator, but the return comes before it is read
  // again.
  if (!readInt(p, x) || *p++ != ',' || !readInt(p, y)) return;
  out.x = x;
  out.y = y;
  out.enabled = true;
  // The end of the text also lands here: the terminator is not a colon, so "x,y" alone returns
  // with the probe enabled.
  if (*p++ != ':') return;
  double seconds = 0.0;
  p = zant::readCNumber(p, seconds);
  if (!p) return;
  out.startFrame = zant::debug::secondsToFrame(seconds);
  if (*p++ != ':') return;
  int32_t count = 0;
  // Text after the count is ignored, and a count that cannot be read stays 0.
  if (readInt(p, count)) out.count = count;
}

GsProbeSettings& gsProbeSettings() {
  static GsProbeSettings settings;
  // The initialiser of a function-local static runs once even when several threads arrive
  // together, and the comma expression turns the void call into a value for it. settings has to be
  // declared first, because the parse writes into it.
  static const bool parsed = (parseGsProbe(std::getenv("ZANT_GS_PROBE"), settings), true);
  (void)parsed;
  return settings;
}

// Looks neither at the start tick nor at the remaining reports, so the road does not change when
// reporting begins or runs out.
bool gsProbeForcesOnePixelRoad() { return gsProbeSettings().enabled; }

bool probeTakesReport(GsProbeSettings& probe, int32_t x, int32_t y) {
  if (!probe.enabled || x != probe.x || y != probe.y) return false;
  // Once the reports are used up, this check keeps later writes from lowering the counter further.
  if (probe.remaining.load(std::memory_order_relaxed) < 1) return false;
  // fetch_sub returns the value before the subtraction, which settles races: with 1 left and two
  // threads past the check above, one gets 1 and reports, the other gets 0 and does not. Relaxed
  // order is enough because the counter publishes no other data.
  return probe.remaining.fetch_sub(1, std::memory_order_relaxed) >= 1;
}

std::string formatProbeLine(const ProbeTriangleReport& r) {
  char line[1024];
  const auto& v = r.vertices;
  // Arguments must follow the order and types of the conversions, so a new field needs an edit in
  // both places. The four blend selectors print without separators: 0, 1, 0, 1 shows as "0101".
  std::snprintf(line, sizeof line,
                "[probe] fbp=0x%x tri (%.0f,%.0f rgba %u,%u,%u,%u) (%.0f,%.0f rgba %u,%u,%u,%u) (%.0f,%.0f rgba "
                "%u,%u,%u,%u) gouraud=%d colour %d,%d,%d,%d | tme=%d tfx=%u tcc=%d psm=0x%x tbp=0x%x tbw=%u %dx%d "
                "copy=%d cpsm=0x%x csa=%u uv=%.1f,%.1f texel=%08x | out %d,%d,%d,%d fog=%d/%d abe=%d %u%u%u%u fix=%u "
                "atest=%d:%u/%u/%u ztst=%u zmsk=%d z=%.0f fbmsk=0x%x | %08x -> %08x\n",
                r.fbp, double(v[0].x), double(v[0].y), v[0].r, v[0].g, v[0].b, v[0].a, double(v[1].x), double(v[1].y),
                v[1].r, v[1].g, v[1].b, v[1].a, double(v[2].x), double(v[2].y), v[2].r, v[2].g, v[2].b, v[2].a,
                r.gouraud, r.colour[0], r.colour[1], r.colour[2], r.colour[3], r.tme, r.tfx, r.tcc, r.psm, r.tbp,
                r.tbw, r.texWidth, r.texHeight, r.copy, r.cpsm, r.csa, double(r.u), double(r.v), r.texel, r.out[0],
                r.out[1], r.out[2], r.out[3], r.fog, r.fge, r.abe, r.blendA, r.blendB, r.blendC, r.blendD, r.fix,
                r.ate, r.atst, r.aref, r.afail, r.ztst, r.zmsk, r.z, r.fbmsk, r.before, r.after);
  return line;
}

std::string formatProbeLine(const ProbeSpriteReport& r) {
  char line[1280];
  std::snprintf(line, sizeof line,
                "[probe] fbp=0x%x sprite pixels (%d,%d)-(%d,%d) corners (%.4f,%.4f) (%.4f,%.4f) rgba %d,%d,%d,%d | "
                "tme=%d fst=%d tfx=%u tcc=%d psm=0x%x tbp=0x%x tbw=%u %dx%d wrap=%u,%u region u %d,%d v %d,%d "
                "texa=%u/%d/%u copy=%d own=%d linear=%d cpsm=0x%x csm=%u csa=%u uv=%.4f,%.4f texel=%08x | out "
                "%d,%d,%d,%d fog=%d/%d abe=%d pabe=%d %u%u%u%u fix=%u fba=%d atest=%d:%u/%u/%u date=%d/%d ztst=%u "
                "zmsk=%d z=%u depth=%u fpsm=0x%x fbmsk=0x%x | %08x -> %08x\n",
                r.fbp, r.x0, r.y0, r.x1, r.y1, r.corners[0][0], r.corners[0][1], r.corners[1][0], r.corners[1][1],
                r.rgba[0], r.rgba[1], r.rgba[2], r.rgba[3], r.tme, r.fst, r.tfx, r.tcc, r.psm, r.tbp, r.tbw,
                r.texWidth, r.texHeight, r.wms, r.wmt, r.minu, r.maxu, r.minv, r.maxv, r.ta0, r.aem, r.ta1, r.copy,
                r.own, r.linear, r.cpsm, r.csm, r.csa, r.u, r.v, r.texel, r.out[0], r.out[1], r.out[2], r.out[3],
                r.fog, r.fge, r.abe, r.pabe, r.blendA, r.blendB, r.blendC, r.blendD, r.fix, r.fba, r.ate, r.atst,
                r.aref, r.afail, r.date, r.datm, r.ztst, r.zmsk, r.z, r.depth, r.fpsm, r.fbmsk, r.before, r.after);
  return line;
}

void printProbeLine(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
}

namespace {

// The frame value a report shows: the 32-bit word of a 32- or 24-bit pixel,
// the 16-bit value of a 16-bit one.
std::uint32_t frameValue(const RasterJob& job, const GsRowAddress& row, std::int32_t x) {
  // Class 2 is the 16-bit frame; it changes both the address calculation and the width of the
  // load.
  const bool sixteen = job.frameClass == 2;
  const std::uint32_t at = row.byteAddress(job.frame, x, sixteen, job.frameMemoryMask);
  return sixteen ? zant::bytes::load16(job.frameMemory + at) : zant::bytes::load32(job.frameMemory + at);
}

// Channel 0 is the lowest byte: for 0x80402010, channel 1 is 0x20, or 32.
int channel(std::uint32_t word, int n) { return static_cast<int>((word >> (8 * n)) & 0xFF); }

}  // namespace

void probeTrianglePixel(const RasterJob& job, GsProbeSettings& probe, std::int32_t x, std::int32_t y,
                        const GsRowAddress& frameRow, const GsRowAddress& depthRow, std::uint32_t z,
                        std::uint32_t colour, float u, float v, std::uint32_t texel, std::uint32_t out,
                        std::uint32_t fog) {
  // The gate spends a report before shading, so the report is used whatever shadePixel then does
  // with the pixel. Either branch shades exactly once, keeping the picture the same with or
  // without a report.
  if (!probeTakesReport(probe, x, y)) {
    job.shadePixel(x, frameRow, depthRow, z, out & 0xFF, (out >> 8) & 0xFF, (out >> 16) & 0xFF, out >> 24, fog);
    return;
  }
  ProbeTriangleReport r;
  // Must come before shadePixel, which may overwrite this value.
  r.before = frameValue(job, frameRow, x);
  job.shadePixel(x, frameRow, depthRow, z, out & 0xFF, (out >> 8) & 0xFF, (out >> 16) & 0xFF, out >> 24, fog);
  r.after = frameValue(job, frameRow, x);
  r.fbp = job.frame.basePage;
  for (int i = 0; i < 3; ++i) {
    const GsVertex& vertex = job.vertices[i];
    r.vertices[i] = {vertex.x, vertex.y, vertex.r, vertex.g, vertex.b, vertex.a};
  }
  r.gouraud = job.gouraud;
  for (int i = 0; i < 4; ++i) {
    r.colour[i] = channel(colour, i);
    r.out[i] = channel(out, i);
  }
  r.tme = job.tme;
  r.tfx = job.tfx;
  r.tcc = job.tcc;
  r.psm = job.texturePsm;
  r.tbp = job.tbp0;
  r.tbw = job.tbw;
  r.texWidth = job.texWidth;
  r.texHeight = job.texHeight;
  r.copy = job.decodedCopy != nullptr;
  r.cpsm = job.cpsm;
  r.csa = job.csa;
  r.u = u;
  r.v = v;
  r.texel = texel;
  r.fog = static_cast<int>(fog);
  r.fge = job.fge;
  r.abe = job.abe;
  r.blendA = job.blendA;
  r.blendB = job.blendB;
  r.blendC = job.blendC;
  r.blendD = job.blendD;
  r.fix = job.blendFix;
  r.ate = job.ate;
  r.atst = job.atst;
  r.aref = job.aref;
  r.afail = job.afail;
  r.ztst = job.ztst;
  r.zmsk = job.zmsk;
  // A double holds every 32-bit integer exactly, so the "%.0f" in the line loses no digits of Z.
  r.z = static_cast<double>(z);
  r.fbmsk = job.fbmsk;
  printProbeLine(stderr, formatProbeLine(r));
}

// job and probe are dereferenced without a check, so both must be set before the first pixel. The
// method is const, yet it still counts down the shared settings through the probe pointer.
void ProbeContext::shadePixel(std::int32_t x, std::int32_t y, const GsRowAddress& frameRow,
                              const GsRowAddress& depthRow, float u, float v, std::uint32_t texel, std::uint32_t r,
                              std::uint32_t g, std::uint32_t b, std::uint32_t a) const {
  const RasterJob& j = *job;
  if (!probeTakesReport(*probe, x, y)) {
    j.shadePixel(x, frameRow, depthRow, z, r, g, b, a, fog);
    return;
  }
  ProbeSpriteReport s;
  s.before = frameValue(j, frameRow, x);
  // The stored depth is read ahead of the shading too, since the write may replace it; depth class
  // 2 selects 16-bit addressing, as for the frame.
  s.depth = gsReadDepth(j, depthRow.byteAddress(j.depth, x, j.depthClass == 2, j.frameMemoryMask));
  j.shadePixel(x, frameRow, depthRow, z, r, g, b, a, fog);
  s.after = frameValue(j, frameRow, x);
  s.fbp = j.frame.basePage;
  s.x0 = j.x0;
  s.y0 = j.y0;
  s.x1 = j.x1;
  s.y1 = j.y1;
  // A sprite is described by two opposite corners, so just the first two job vertices are read.
  for (int i = 0; i < 2; ++i) {
    s.corners[i][0] = j.vertices[i].x;
    s.corners[i][1] = j.vertices[i].y;
  }
  // rgba is the sprite's own colour, while out below holds the channels passed to shadePixel;
  // comparing them shows what happened to the colour in between.
  for (int i = 0; i < 4; ++i) s.rgba[i] = channel(colour, i);
  s.out[0] = static_cast<int>(r);
  s.out[1] = static_cast<int>(g);
  s.out[2] = static_cast<int>(b);
  s.out[3] = static_cast<int>(a);
  s.tme = j.tme;
  s.fst = j.fst;
  s.tfx = j.tfx;
  s.tcc = j.tcc;
  s.psm = j.texturePsm;
  s.tbp = j.tbp0;
  s.tbw = j.tbw;
  s.texWidth = j.texWidth;
  s.texHeight = j.texHeight;
  s.wms = j.wms;
  s.wmt = j.wmt;
  s.minu = static_cast<int>(j.minU);
  s.maxu = static_cast<int>(j.maxU);
  s.minv = static_cast<int>(j.minV);
  s.maxv = static_cast<int>(j.maxV);
  s.ta0 = j.ta0;
  s.aem = j.aem;
  s.ta1 = j.ta1;
  s.copy = j.decodedCopy != nullptr;
  s.own = j.textureOverlapsTarget;
  s.linear = j.linear;
  s.cpsm = j.cpsm;
  s.csm = j.csm;
  s.csa = j.csa;
  s.u = u;
  s.v = v;
  s.texel = texel;
  s.fog = static_cast<int>(fog);
  s.fge = j.fge;
  s.abe = j.abe;
  s.pabe = j.pabe;
  s.blendA = j.blendA;
  s.blendB = j.blendB;
  s.blendC = j.blendC;
  s.blendD = j.blendD;
  s.fix = j.blendFix;
  s.fba = j.fba;
  s.ate = j.ate;
  s.atst = j.atst;
  s.aref = j.aref;
  s.afail = j.afail;
  s.date = j.date;
  s.datm = j.datm;
  s.ztst = j.ztst;
  s.zmsk = j.zmsk;
  s.z = z;
  s.fpsm = j.framePsm;
  s.fbmsk = j.fbmsk;
  printProbeLine(stderr, formatProbeLine(s));
}
