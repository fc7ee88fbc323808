#include "gs/gs_probe.h"

#include <cstdlib>

#include "platform/c_number.h"
#include "shell/frame_dump_settings.h"

namespace {

// "%d" as sscanf reads it: optional white space and sign, then digits.
bool readInt(const char*& p, int32_t& value) {
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  if (end == p) return false;
  value = static_cast<int32_t>(v);
  p = end;
  return true;
}

}  // namespace

void parseGsProbe(const char* text, GsProbeSettings& out) {
  out.enabled = false;
  out.startFrame = 0;
  out.count = 0;
  if (!text) return;
  const char* p = text;
  int32_t x = 0, y = 0;
  if (!readInt(p, x) || *p++ != ',' || !readInt(p, y)) return;
  out.x = x;
  out.y = y;
  out.enabled = true;
  if (*p++ != ':') return;
  double seconds = 0.0;
  p = zant::readCNumber(p, seconds);
  if (!p) return;
  out.startFrame = zant::debug::secondsToFrame(seconds);
  if (*p++ != ':') return;
  int32_t count = 0;
  if (readInt(p, count)) out.count = count;
}

GsProbeSettings& gsProbeSettings() {
  static GsProbeSettings settings;
  static const bool parsed = (parseGsProbe(std::getenv("ZANT_GS_PROBE"), settings), true);
  (void)parsed;
  return settings;
}

bool gsProbeForcesOnePixelRoad() { return gsProbeSettings().enabled; }

bool probeTakesReport(GsProbeSettings& probe, int32_t x, int32_t y) {
  if (!probe.enabled || x != probe.x || y != probe.y) return false;
  if (probe.remaining.load(std::memory_order_relaxed) < 1) return false;
  return probe.remaining.fetch_sub(1, std::memory_order_relaxed) >= 1;
}

std::string formatProbeLine(const ProbeTriangleReport& r) {
  char line[1024];
  const auto& v = r.vertices;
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
