#pragma once

// The pixel probe of ZANT_GS_PROBE: for one frame-buffer pixel, from a chosen
// vertical-blank tick on, a line for each of a limited number of writes to
// it. The settings are process-wide (the scheduler arms them, raster threads
// count them down); the lines are built here and printed whole.

#include <cstdint>
#include <cstdio>
#include <string>

#include "gs/gs_raster_job.h"
#include "gs/gs_worker_services.h"

// "x,y[:seconds[:count]]" as "%d,%d:%lf:%d" reads it, the seconds in the "C"
// locale and through the diagnostic seconds rule: enabled once x and y were
// read; the start tick and the count stay 0 when not given.
void parseGsProbe(const char* text, GsProbeSettings& out);
// ZANT_GS_PROBE parsed at the first call, kept for the process.
GsProbeSettings& gsProbeSettings();

// While the probe is enabled, triangles and sprites take the one-pixel road
// (the road choice of the raster dispatch asks this).
bool gsProbeForcesOnePixelRoad();

// A write to (x, y) is to be reported: it is the probed pixel and the atomic
// count-down of the remaining reports lets it through.
bool probeTakesReport(GsProbeSettings& probe, int32_t x, int32_t y);

// What a triangle pixel's report shows.
struct ProbeTriangleReport {
  uint32_t fbp = 0;
  struct Vertex {
    float x = 0, y = 0;
    uint32_t r = 0, g = 0, b = 0, a = 0;
  } vertices[3];
  int gouraud = 0;
  int colour[4] = {};
  int tme = 0;
  uint32_t tfx = 0;
  int tcc = 0;
  uint32_t psm = 0, tbp = 0, tbw = 0;
  int texWidth = 0, texHeight = 0;
  int copy = 0;
  uint32_t cpsm = 0, csa = 0;
  float u = 0, v = 0;
  uint32_t texel = 0;
  int out[4] = {};
  int fog = 0, fge = 0, abe = 0;
  uint32_t blendA = 0, blendB = 0, blendC = 0, blendD = 0, fix = 0;
  int ate = 0;
  uint32_t atst = 0, aref = 0, afail = 0, ztst = 0;
  int zmsk = 0;
  double z = 0;
  uint32_t fbmsk = 0;
  uint32_t before = 0, after = 0;  // the frame value: 32-bit word, or the 16-bit pixel
};

// What a sprite pixel's report shows.
struct ProbeSpriteReport {
  uint32_t fbp = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the drawn rectangle
  double corners[2][2] = {};           // the two corner vertices' x, y
  int rgba[4] = {};
  int tme = 0, fst = 0;
  uint32_t tfx = 0;
  int tcc = 0;
  uint32_t psm = 0, tbp = 0, tbw = 0;
  int texWidth = 0, texHeight = 0;
  uint32_t wms = 0, wmt = 0;
  int minu = 0, maxu = 0, minv = 0, maxv = 0;
  uint32_t ta0 = 0;
  int aem = 0;
  uint32_t ta1 = 0;
  int copy = 0, own = 0, linear = 0;
  uint32_t cpsm = 0, csm = 0, csa = 0;
  double u = 0, v = 0;
  uint32_t texel = 0;
  int out[4] = {};
  int fog = 0, fge = 0, abe = 0, pabe = 0;
  uint32_t blendA = 0, blendB = 0, blendC = 0, blendD = 0, fix = 0;
  int fba = 0, ate = 0;
  uint32_t atst = 0, aref = 0, afail = 0;
  int date = 0, datm = 0;
  uint32_t ztst = 0;
  int zmsk = 0;
  uint32_t z = 0, depth = 0;  // depth: the stored value before the write
  uint32_t fpsm = 0, fbmsk = 0;
  uint32_t before = 0, after = 0;
};

// The report lines, each with its new line.
std::string formatProbeLine(const ProbeTriangleReport& r);
std::string formatProbeLine(const ProbeSpriteReport& r);
// Writes a line whole (one call, so lines of several raster threads never mix).
void printProbeLine(std::FILE* out, const std::string& line);

// The one-pixel road's pixels under the probe. A triangle pixel: shaded
// through the job and, when the probe takes it, reported with the frame
// value before and after, its vertex colour, the texel and the textured
// colour.
void probeTrianglePixel(const RasterJob& job, GsProbeSettings& probe, std::int32_t x, std::int32_t y,
                        const GsRowAddress& frameRow, const GsRowAddress& depthRow, std::uint32_t z,
                        std::uint32_t colour, float u, float v, std::uint32_t texel, std::uint32_t out,
                        std::uint32_t fog);

// The rows of a sprite that holds the probed pixel go through this: the job,
// the sprite's Z and fog and its colour.
struct ProbeContext {
  const RasterJob* job = nullptr;
  GsProbeSettings* probe = nullptr;
  std::uint32_t z = 0, fog = 0;
  std::uint32_t colour = 0;  // the sprite colour (RGBA word); the corners are the job's vertices

  // Shades one pixel through the job; the probed one is reported as well.
  void shadePixel(std::int32_t x, std::int32_t y, const GsRowAddress& frameRow, const GsRowAddress& depthRow, float u,
                  float v, std::uint32_t texel, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                  std::uint32_t a) const;
};
