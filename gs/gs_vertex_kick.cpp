// Primitive assembly: the vertex queue, the vertex kick and the draw trace.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gs/gs_front_end.h"
#include "gs/gs_worker_services.h"
#include "platform/c_number.h"
#include "shell/frame_dump_settings.h"

namespace {

// Vertices each primitive type needs; type 7 never completes.
constexpr std::int32_t kVerticesNeeded[8] = {1, 2, 2, 3, 3, 3, 2, 0};

// The environment variable is read on the first call only, so changing it while the program runs
// has no effect.
const GsDrawTraceWindows& drawTraceWindows() {
  static const GsDrawTraceWindows windows = GsDrawTraceWindows::parse(std::getenv("ZANT_GS_DRAW_LOG"));
  return windows;
}

// Corner of a sprite in pixels, as the feedback-blend test sees it.
std::int32_t pixelCorner(float coordinate, std::uint16_t offset) {
  // Multiplying by 16 undoes the scaling in storeVertex, so the 12.4 register value comes back as
  // an integer before the offset, in the same units, is taken off.
  const std::int32_t fixed = static_cast<std::int32_t>(std::trunc(16.0f * coordinate + 0.5f));
  // Adding 15 before the shift rounds up to a whole pixel: with offset 0, 100.5 becomes 1608 and
  // gives 101, while exactly 100 becomes 1600 and stays 100.
  return (fixed - static_cast<std::int32_t>(offset) + 15) >> 4;
}

}  // namespace

// Reads a comma-separated list of start times in seconds, with an optional colon and a window
// length in frames that applies to every start: "12,30.5:4" gives two windows of 4 frames. A null
// text leaves the list of starts empty, so contains() is false for every frame.
GsDrawTraceWindows GsDrawTraceWindows::parse(const char* text) {
  GsDrawTraceWindows w;
  if (!text) return w;
  std::string list = text;
  const std::size_t colon = list.find(':');
  if (colon != std::string::npos) {
    // Text without digits after the colon reads as 0, and the next line raises anything below 1 to
    // 1, so a window is never empty.
    const long long n = std::strtoll(list.c_str() + colon + 1, nullptr, 10);
    w.length = n < 1 ? 1 : static_cast<std::uint64_t>(n);
    list.resize(colon);
  }
  std::size_t start = 0;
  // The bound is inclusive because start may equal the size after a trailing comma; substr then
  // yields an empty piece, which is skipped, and the next start ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string piece = list.substr(start, end - start);
    if (!piece.empty()) {
      double seconds = 0.0;
      zant::readCNumber(piece.c_str(), seconds);
      if (seconds >= 0) w.starts.push_back(zant::debug::secondsToFrame(seconds));
    }
    start = end + 1;
  }
  return w;
}

bool GsDrawTraceWindows::contains(std::uint64_t frame) const {
  // Testing frame >= start first keeps the unsigned subtraction from wrapping. The end is
  // exclusive: start 100 with length 4 covers frames 100 to 103.
  for (const std::uint64_t start : starts)
    if (frame >= start && frame - start < length) return true;
  return false;
}

DrawSkipSettings DrawSkipSettings::load() {
  DrawSkipSettings s;
  s.skipUntilFrame = zant::debug::envSecondsToFrame("ZANT_SKIP_DRAW_UNTIL");
  const char* near = std::getenv("ZANT_DRAW_NEAR_DUMPS");
  // Any non-empty value that does not begin with the character 0 turns this on.
  s.nearDumpsOnly = near != nullptr && near[0] != '\0' && near[0] != '0';
  const FrameDumpConfig dumps = FrameDumpConfig::load();
  s.dumpEveryFrames = dumps.everyFrames;
  s.dumpFrames = dumps.frames;
  return s;
}

const DrawSkipSettings& DrawSkipSettings::instance() {
  static const DrawSkipSettings settings = load();
  return settings;
}

// The start-up limit comes first: frames before skipUntilFrame are skipped even when they lie
// close to a dump. After it, frames are skipped only in near-dumps mode and only outside the
// margins around each dump.
bool DrawSkipSettings::skips(std::uint64_t frame) const {
  if (skipUntilFrame == 0 && !nearDumpsOnly) return false;
  if (frame < skipUntilFrame) return true;
  if (!nearDumpsOnly) return false;
  if (dumpEveryFrames != 0) {
    const std::uint64_t r = frame % dumpEveryFrames;
    // Draws from 20 frames before a periodic dump to 12 after it. With an interval of 100,
    // remainders 80 to 99 and 0 to 12 are drawn; at 33 or less nothing is skipped.
    if (r + 20 >= dumpEveryFrames || r <= 12) return false;
  }
  for (const std::uint64_t g : dumpFrames)
    if (frame + 20 >= g && frame <= g + 12) return false;
  return true;
}

// Each thread has its own number, returned by reference so that the thread can set it. Zero counts
// as not set, and skipDraw then falls back to vblankCount().
std::uint64_t& workerFrameNumber() {
  thread_local std::uint64_t frame = 0;
  return frame;
}

bool GsFrontEnd::skipDraw() {
  if (!gsPrivileged) return false;
  const DrawSkipSettings& settings = DrawSkipSettings::instance();
  if (settings.skipUntilFrame == 0 && !settings.nearDumpsOnly) return false;
  const std::uint64_t threadFrame = workerFrameNumber();
  return settings.skips(threadFrame != 0 ? threadFrame : vblankCount());
}

// Fills the next free slot from the coordinates passed in and the current colour, texture
// coordinates and q. It does not advance the count; vertexKick does that, so the store has to come
// before the kick.
void GsFrontEnd::storeVertex(std::uint32_t x, std::uint32_t y, double z, std::uint8_t fog) {
  // The modulo matters for type 7, where the count can run past 6 before vertexKick pulls it back.
  GsVertex& vertex = vertexQueue[static_cast<std::uint32_t>(queuedVertices) % 6];
  vertex.x = static_cast<float>(x) * 0.0625f;
  vertex.y = static_cast<float>(y) * 0.0625f;
  vertex.z = z;
  vertex.r = vertexColour.r;
  vertex.g = vertexColour.g;
  vertex.b = vertexColour.b;
  vertex.a = vertexColour.a;
  vertex.q = q;
  vertex.s = s;
  vertex.t = t;
  vertex.u = u;
  vertex.v = v;
  vertex.f = fog;
}

std::string gsFormatDrawTrace(const GsPrimitive& p, const GsDrawRecord& r, std::uint64_t frame) {
  const GsContextRegs& c = p.context;
  // The vertices, and so the record's extents, still include XYOFFSET; subtracting it here makes
  // the trace show window coordinates.
  const float ox = c.xyoffset.ofx / 16.0f, oy = c.xyoffset.ofy / 16.0f;
  char line[1024];
  // The texture size printed is the raw power of two from TEX0, so it can exceed the capped
  // texWidth and texHeight in the primitive. snprintf cuts an overlong line at the buffer's end.
  std::snprintf(line, sizeof line,
                "[gsdraw] t=%llu prim=%u ctxt=%u verts=%d x=%.1f..%.1f y=%.1f..%.1f z=%.0f..%.0f a=%u..%u | "
                "fbp=0x%x fbw=%u fpsm=0x%x fbmsk=0x%x zbp=0x%x zmsk=%u test=0x%llx alpha=0x%llx abe=%u fge=%u | "
                "tme=%u tbp=0x%x tbw=%u psm=0x%x %ux%u tcc=%u tfx=%u cbp=0x%x cpsm=0x%x csa=%u fst=%u "
                "scissor=%u..%u,%u..%u",
                static_cast<unsigned long long>(frame), unsigned{p.prim.type}, p.prim.ctxt ? 1u : 0u,
                static_cast<int>(r.vertexCount), r.xMin - ox, r.xMax - ox, r.yMin - oy, r.yMax - oy, r.zMin, r.zMax,
                unsigned{r.alphaMin}, unsigned{r.alphaMax}, c.frame.fbp, c.frame.fbw, unsigned{c.frame.psm},
                c.frame.fbmsk, c.zbuf.zbp, unsigned{c.zbuf.zmsk}, static_cast<unsigned long long>(c.test),
                static_cast<unsigned long long>(c.alpha), p.prim.abe ? 1u : 0u, p.prim.fge ? 1u : 0u,
                p.prim.tme ? 1u : 0u, c.tex0.tbp0, unsigned{c.tex0.tbw}, unsigned{c.tex0.psm}, 1u << c.tex0.tw,
                1u << c.tex0.th, unsigned{c.tex0.tcc}, unsigned{c.tex0.tfx}, c.tex0.cbp, unsigned{c.tex0.cpsm},
                unsigned{c.tex0.csa}, p.prim.fst ? 1u : 0u, unsigned{c.scissor.scax0}, unsigned{c.scissor.scax1},
                unsigned{c.scissor.scay0}, unsigned{c.scissor.scay1});
  return line;
}

void GsFrontEnd::traceDraw(const GsPrimitive& primitive, const GsDrawRecord& record, std::uint64_t frame) {
  const std::string line = gsFormatDrawTrace(primitive, record, frame) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Counts the vertex just stored and, once the type has enough, builds the primitive with a copy of
// the current state, passes it to the back end and keeps the vertices the next one shares. With
// drawing false the queue still moves on, so strips and fans stay in step.
void GsFrontEnd::vertexKick(bool drawing) {
  ++queuedVertices;
  const std::uint8_t type = activePrim.type & 7;
  if (type == 7) {
    // Nothing is ever formed; keep the count bounded (the slot sequence
    // stays the same modulo 6).
    if (queuedVertices >= 12) queuedVertices -= 6;
    return;
  }
  const std::int32_t needed = kVerticesNeeded[type];
  if (queuedVertices < needed) return;

  // skipDraw() is asked last, only for a primitive that would otherwise be drawn. A skipped one
  // also leaves the feedback state and the history untouched.
  if (drawing && backend && !skipDraw()) {
    GsPrimitive p;
    for (std::int32_t i = 0; i < 3; ++i) {
      if (i < needed) {
        p.vertices[i] = vertexQueue[i];
      } else {
        p.vertices[i] = GsVertex{};
        // Unused slots are zeroed except for q, which is 1 so that dividing by it stays finite.
        p.vertices[i].q = 1.0f;
      }
    }
    p.vertexCount = static_cast<std::uint8_t>(needed);
    p.context = contexts[activePrim.ctxt ? 1 : 0];
    p.prim = activePrim;
    p.texa = texa;
    p.texclut = texclut;
    p.pabe = pabe;
    p.scanmsk = scanmsk;
    p.dimx = dimx;
    p.dthe = dthe;
    p.colclamp = colclamp;
    p.fogColour = fogColour;
    // The exponent is capped at 10, so a tw of 12 still gives 1024.
    p.texWidth = static_cast<std::uint16_t>(1u << std::min<std::uint32_t>(p.context.tex0.tw, 10));
    p.texHeight = static_cast<std::uint16_t>(1u << std::min<std::uint32_t>(p.context.tex0.th, 10));
    const std::uint64_t mmag = (p.context.tex1 >> 5) & 1, mmin = (p.context.tex1 >> 6) & 7;
    // One flag serves both directions: linear magnification alone sets it, and so does mmin 1 or 4
    // to 7.
    p.linearFilter = (mmag == 1 || mmin == 1 || (mmin & 4) != 0) ? 1 : 0;

    // The last full-screen blend of another buffer into this frame buffer.
    if (feedbackBlend.active && p.context.frame.fbp == feedbackBlend.targetFbp) feedbackBlend.active = 0;
    // Any draw into the recorded target has just cleared the record, so only a sprite that passes
    // the test below sets it again.
    if (type == 6) {
      const GsXyOffset& o = p.context.xyoffset;
      const std::int32_t x0 = pixelCorner(p.vertices[0].x, o.ofx), x1 = pixelCorner(p.vertices[1].x, o.ofx);
      const std::int32_t y0 = pixelCorner(p.vertices[0].y, o.ofy), y1 = pixelCorner(p.vertices[1].y, o.ofy);
      // A sprite's two corners may come in either order.
      const std::int32_t minX = std::min(x0, x1), minY = std::min(y0, y1);
      const std::int32_t width = std::max(std::max(x0, x1) - minX, 1);
      const std::int32_t height = std::max(std::max(y0, y1) - minY, 1);
      const std::uint64_t fix = (p.context.alpha >> 32) & 0xFF;
      // The size part asks for cover of at least 640 by 448 pixels from the origin: corners at 0
      // and 640 give a width of 640, and 0 + 640 - 1 reaches 639.
      if (p.prim.tme && p.prim.abe && p.prim.fst && p.prim.ctxt && p.context.frame.fbp != p.context.tex0.tbp0 &&
          (p.context.alpha & 0xFF) == 0x64 && (fix == 0x60 || fix == 0x80) && minX <= 0 && minY <= 0 &&
          minX + width - 1 >= 639 && minY + height - 1 >= 447) {
        feedbackBlend.source = {p.context.tex0.tbp0, p.context.tex0.tbw, p.context.tex0.psm, 0};
        feedbackBlend.targetFbp = p.context.frame.fbp;
        feedbackBlend.active = 1;
      }
    }

    backend->drawPrimitive(p);

    const GsDrawTraceWindows& windows = drawTraceWindows();
    const std::uint64_t frame = vblankCount();
    const bool inWindow = !windows.starts.empty() && windows.contains(frame);
    // A trace window still produces output while the history is frozen, so the record is built
    // when either of them wants it.
    if (!historyIsFrozen || inWindow) {
      GsDrawRecord record;
      captureDrawRecord(record, GsDrawRecord::Draw);
      record.vertexCount = static_cast<std::uint32_t>(needed);
      // The extents start from vertex 0 and take in only the vertices the type needs; the zeroed
      // padding slots would otherwise pull the minimums down to 0.
      record.xMin = record.xMax = p.vertices[0].x;
      record.yMin = record.yMax = p.vertices[0].y;
      record.zMin = record.zMax = p.vertices[0].z;
      record.alphaMin = record.alphaMax = p.vertices[0].a;
      for (std::int32_t i = 1; i < needed; ++i) {
        const GsVertex& vx = p.vertices[i];
        record.xMin = std::min(record.xMin, vx.x);
        record.xMax = std::max(record.xMax, vx.x);
        record.yMin = std::min(record.yMin, vx.y);
        record.yMax = std::max(record.yMax, vx.y);
        record.zMin = std::min(record.zMin, vx.z);
        record.zMax = std::max(record.zMax, vx.z);
        record.alphaMin = std::min(record.alphaMin, vx.a);
        record.alphaMax = std::max(record.alphaMax, vx.a);
      }
      if (inWindow) traceDraw(p, record, frame);
      if (!historyIsFrozen) pushDrawRecord(record);
    }
  }

  // Keep what strips and fans share with the next primitive.
  switch (type) {
    // The end of this line starts the next one.
    case 2:
      vertexQueue[0] = vertexQueue[1];
      queuedVertices = 1;
      break;
    case 4:
      // The order of these two copies matters, since slot 1 must be read before it is overwritten.
      // Vertices A, B, C, D form ABC and then BCD.
      vertexQueue[0] = vertexQueue[1];
      vertexQueue[1] = vertexQueue[2];
      queuedVertices = 2;
      break;
    case 5:
      // Slot 0 keeps the fan's first vertex and only the last edge moves on: A, B, C, D form ABC
      // and then ACD.
      vertexQueue[1] = vertexQueue[2];
      queuedVertices = 2;
      break;
    default:
      // The remaining types share no vertices, so each primitive starts from an empty queue.
      queuedVertices = 0;
      break;
  }
}
