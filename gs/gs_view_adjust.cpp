/*
 * Squeezes flat 2D draws and some depth-placed markers horizontally about an anchor, leaving their
 * heights alone. A changed parameter block is stored under a mutex with a new generation number,
 * and apply copies it into the back end's own state once it sees that the number has moved. It
 * then sorts the primitive by depth, texture and position to pick the anchor. Neighbouring draws
 * share the anchor of their group or text run, so draw order matters: what earlier draws left in
 * the state decides what later ones get.
 */
#include "gs/gs_view_adjust.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "gs/gs_cpu_backend.h"

namespace {

// The block last handed over, and the factor taken from it.
constinit std::mutex blockMutex;
constinit GsViewParams pendingBlock{};
// Moves only under blockMutex, so a back end holding that lock reads the number belonging to the
// block it copies.
constinit std::atomic<std::uint32_t> blockGeneration{0};
constinit std::atomic<float> factor{1.0f};

// An entry stamped at tick 100 can still lend its anchor at tick 116, but not at 117.
constexpr std::uint64_t kHistoryTicks = 16;

// Gives the x that stays fixed while an element is squeezed. Callers skip mode 0 first, since it
// would come out here as the right edge.
float anchorOfMode(std::int32_t mode, float width) {
  if (mode < 0) return 0.0f;
  if (mode == 2) return width * 0.5f;
  return width;
}

float boxHeight(const GsViewBox& b) { return b.yMax - b.yMin; }

// The box lies within `margin` pixels of `other` on both axes.
bool near(const GsViewBox& box, const GsViewBox& other, float margin) {
  // Edges exactly `margin` apart still count: x ranges 0..10 and 18..30 are near with a margin of
  // 8.
  return box.xMin <= other.xMax + margin && box.xMax >= other.xMin - margin && box.yMin <= other.yMax + margin &&
         box.yMax >= other.yMin - margin;
}

void grow(GsViewBox& box, const GsViewBox& with) {
  box.xMin = std::min(box.xMin, with.xMin);
  box.yMin = std::min(box.yMin, with.yMin);
  box.xMax = std::max(box.xMax, with.xMax);
  box.yMax = std::max(box.yMax, with.yMax);
}

// The two boxes overlap vertically by at least half the box's height.
bool overlapsHalf(const GsViewBox& box, const GsViewBox& other) {
  // Negative when there is a gap between the boxes. Ranges 100..120 and 110..140 overlap by 10,
  // exactly half of the first box's 20, which is enough.
  const float overlap = std::min(box.yMax, other.yMax) - std::max(box.yMin, other.yMin);
  return overlap >= 0.5f * boxHeight(box);
}

bool recent(const GsViewAdjustState::HistoryEntry& e, std::uint64_t now) {
  // Testing the order first keeps the unsigned subtraction from wrapping when the tick has gone
  // backwards.
  return e.active && e.frameTick <= now && now - e.frameTick <= kHistoryTicks;
}

// The seventeenth push overwrites the oldest entry. A run brings the height of its first glyph, a
// group brings 0, so searches of the group history measure the box instead.
void push(GsViewAdjustState::History& history, const GsViewAdjustState::Element& element, std::uint64_t tick) {
  GsViewAdjustState::HistoryEntry& e = history.entries[history.counter % 16];
  e.active = element.active;
  e.box = element.box;
  e.anchor = element.anchor;
  e.height = element.height;
  e.frameTick = tick;
  ++history.counter;
}

// Newest first, at most the 16 the ring holds: the first entry `match` takes.
template <typename Match>
const GsViewAdjustState::HistoryEntry* newestMatching(const GsViewAdjustState::History& history, Match match) {
  const std::uint32_t count = std::min<std::uint32_t>(history.counter, 16);
  for (std::uint32_t i = 1; i <= count; ++i) {
    // With counter at 18 this visits slots 1 and 0, then 15 down to 2; i never exceeds counter, so
    // the subtraction cannot wrap.
    const GsViewAdjustState::HistoryEntry& e = history.entries[(history.counter - i) % 16];
    if (match(e)) return &e;
  }
  return nullptr;
}

bool isKeptDepth(const GsViewAdjustState& state, double z) {
  for (std::uint32_t i = 0; i < state.keptDepthCount; ++i)
    if (state.keptDepths[i] == z) return true;
  return false;
}

// At a new frame the depths of the layers that covered the scissor in a frame
// with 3D drawing are kept: flat draws at those depths are whole-screen
// overlays, not HUD elements.
void startLayerFrame(GsViewAdjustState& state, std::uint64_t now) {
  state.keptDepthCount = 0;
  // Reads the finished frame's layers and draw count, so it must come before both are cleared
  // below. With 16 or fewer 3D draws no depth is kept.
  if (state.drawsSeen > 16) {
    for (std::uint32_t i = 0; i < state.layerCount && state.keptDepthCount < 4; ++i)
      if (state.layers[i].coversScissor) state.keptDepths[state.keptDepthCount++] = state.layers[i].z;
  }
  state.layerCount = 0;
  state.drawsSeen = 0;
  state.layerFrameTick = now;
}

// Records a flat draw in its layer; true when the draw is to be left alone
// (its layer covers the scissor in a frame with 3D drawing, or it lies at a
// kept depth).
bool layerRefuses(GsViewAdjustState& state, const GsPrimitive& p, double z, const GsViewBox& box) {
  GsViewAdjustState::Layer* layer = nullptr;
  for (std::uint32_t i = 0; i < state.layerCount; ++i)
    if (state.layers[i].z == z) layer = &state.layers[i];
  // Once 16 depths are recorded, a draw at a further depth is only checked against the kept
  // depths.
  if (!layer && state.layerCount < 16) {
    layer = &state.layers[state.layerCount++];
    layer->z = z;
    layer->box = box;
  }
  if (layer) {
    grow(layer->box, box);
    const GsScissor& s = p.context.scissor;
    // The box is the union of the layer's draws, so tiles can cover the scissor together. The
    // upper scissor bounds are inclusive: for 0..639 the layer must reach from 0.5 or less to
    // 639.5 or more.
    layer->coversScissor = layer->box.xMin <= s.scax0 + 0.5f && layer->box.xMax >= s.scax1 + 0.5f &&
                           layer->box.yMin <= s.scay0 + 0.5f && layer->box.yMax >= s.scay1 + 0.5f;
    if (layer->coversScissor && state.drawsSeen > 16) return true;
  }
  // A layer may be covered only by its last tile. Keeping its depth lets the following frame
  // refuse the first tiles too.
  return isKeptDepth(state, z);
}

}  // namespace

void GsViewAdjust::set(const GsViewParams& block) {
  std::lock_guard<std::mutex> lock(blockMutex);
  // Handing over the same block again leaves the generation alone, so back ends do not copy it
  // anew.
  if (std::memcmp(&block, &pendingBlock, sizeof block) == 0) return;
  pendingBlock = block;
  blockGeneration.fetch_add(1, std::memory_order_release);
  const float a = block.horizontalScale;
  // Zero, negative values, NaN and anything from 1.0 up all become 1.0, which makes apply return
  // at once.
  factor.store(a > 0.0f && a < 1.0f ? a : 1.0f, std::memory_order_relaxed);
}

float GsViewAdjust::activeFactor() { return factor.load(std::memory_order_relaxed); }

std::optional<float> GsViewAdjust::regionAnchor(const GsViewParams& block, const GsViewBox& box,
                                                std::uint32_t flagMask) {
  const float cx = (box.xMin + box.xMax) * 0.5f, cy = (box.yMin + box.yMax) * 0.5f;
  for (const GsViewRegion& r : block.regions) {
    if (r.mode == 0 || (r.flags & flagMask) == 0) continue;
    // Only the centre is tested, so a box 150..240 (centre 195) matches a rule ending at 200
    // although it sticks out. Earlier rules win.
    if (cx >= r.x0 && cx <= r.x1 && cy >= r.y0 && cy <= r.y1) return anchorOfMode(r.mode, block.screenWidth);
  }
  return std::nullopt;
}

bool GsViewAdjust::apply(GSCpuBackend& backend, const GsPrimitive& p) {
  const float a = factor.load(std::memory_order_relaxed);
  if (!(a < 1.0f)) return false;
  GsViewAdjustState& state = backend.viewState;
  const std::uint32_t generation = blockGeneration.load(std::memory_order_acquire);
  if (generation != state.appliedGeneration) {
    std::lock_guard<std::mutex> lock(blockMutex);
    state.active = pendingBlock;
    // Read again under the lock, because another set may have come in since the unlocked load
    // above; the number must match the block just copied.
    state.appliedGeneration = blockGeneration.load(std::memory_order_relaxed);
  }
  const GsViewParams& block = state.active;
  const float width = block.screenWidth;
  // fbw counts units of 64 pixels, so 10 matches a screenWidth of 640.
  if (static_cast<float>(p.context.frame.fbw * 64) != width) return false;

  const std::uint64_t now = viewFrameTick.load(std::memory_order_relaxed);
  // A layer frame spans two ticks: one begun at tick 100 still holds at 101 and is replaced at
  // 102. A tick that went backwards also starts a new one.
  if (block.trackLayers && (now < state.layerFrameTick || now >= state.layerFrameTick + 2))
    startLayerFrame(state, now);

  const std::uint8_t type = p.prim.type;
  std::uint32_t n = 0;
  if (type == 1 || type == 2 || type == 6) n = 2;
  else if (type >= 3 && type <= 5) n = 3;
  else return false;  // points and the reserved type
  if (p.vertexCount < n) return false;

  const bool sprite = type == 6;
  // The GS takes a sprite's depth from its second vertex, so only lines and triangles are checked
  // for equal depths below.
  const double zLast = p.vertices[n - 1].z;
  if (!sprite) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (p.vertices[i].z != zLast) {
        // Sloping in depth means 3D drawing; the count tells the layer rules that this frame has a
        // 3D scene.
        ++state.drawsSeen;
        return false;
      }
    }
  }

  const float ofx = p.context.xyoffset.ofx / 16.0f, ofy = p.context.xyoffset.ofy / 16.0f;
  GsViewBox box{p.vertices[0].x - ofx, p.vertices[0].y - ofy, p.vertices[0].x - ofx, p.vertices[0].y - ofy};
  for (std::uint32_t i = 1; i < n; ++i) {
    const float x = p.vertices[i].x - ofx, y = p.vertices[i].y - ofy;
    box.xMin = std::min(box.xMin, x);
    box.xMax = std::max(box.xMax, x);
    box.yMin = std::min(box.yMin, y);
    box.yMax = std::max(box.yMax, y);
  }
  // The rule reads TEST bits 16 and 18 together as "alpha-tested": other bits
  // than the alpha-test enable (bit 0) the raster set-up decodes. They decide
  // which sprites below the flat depth count as depth draws.
  const bool alphaTest = (p.context.test >> 16 & 1) != 0 && (p.context.test >> 18 & 1) != 0;
  const double flatDepth = block.flatDepth;
  const double depthLimit = block.depthLimit;

  float anchor = 0.0f;
  bool keepEdges = false;
  // With flatDepth 100 and depthLimit 1000, z 100 and 1000 are flat, 500 is a marker, and 50 is 3D
  // drawing unless the depthSprites rule takes it.
  if (zLast != flatDepth && zLast < depthLimit) {
    // A depth draw: 3D-placed markers are grouped by their depth and centre.
    if (zLast <= flatDepth && !(block.depthSprites && sprite && alphaTest && zLast > 0.0)) {
      ++state.drawsSeen;
      return false;
    }
    const float cx = (box.xMin + box.xMax) * 0.5f;
    // The anchor stays at the first draw's centre, so a chain of draws cannot drag it along. At
    // width 640 the reach is 96 pixels.
    if (state.depthGroupValid && state.depthGroupZ == zLast && std::fabs(cx - state.depthGroupAnchor) <= 0.15f * width) {
      anchor = state.depthGroupAnchor;
    } else {
      state.depthGroupValid = 1;
      state.depthGroupZ = zLast;
      state.depthGroupAnchor = cx;
      anchor = cx;
    }
  } else {
    // Comes before the whole-width tests, so backgrounds refused there still count towards their
    // layer's coverage.
    if (block.trackLayers && box.xMax > 0.0f && box.xMin < width && layerRefuses(state, p, zLast, box)) return false;
    if (box.xMax <= 0.0f || box.xMin >= width) return false;
    if (box.xMin <= 0.5f && box.xMax >= width - 0.5f) {
      // Whole-width draws: only textured ones when the block allows it, and
      // never true-colour pictures (backgrounds and movie frames).
      if (!block.allowFullWidth || !p.prim.tme) return false;
      if (p.context.tex0.psm == GsPsm::CT32 || p.context.tex0.psm == GsPsm::CT24) return false;
    }
    const float height = boxHeight(box);
    if (p.prim.tme && block.textTexture != 0 && p.context.tex0.tbp0 == block.textTexture &&
        (sprite || !block.textSpritesOnly)) {
      // A text run: glyphs drawn one after another keep one anchor.
      if (state.run.active && near(box, state.run.box, 40.0f)) {
        grow(state.run.box, box);
        anchor = state.run.anchor;
      } else {
        if (block.useHistory && state.run.active) push(state.runHistory, state.run, now);
        anchor = width * 0.5f;
        // A new run looks for its anchor in a region rule, then the current group, then recent
        // groups of similar height, and otherwise keeps the screen centre.
        if (const std::optional<float> r = regionAnchor(block, box, 2)) {
          anchor = *r;
        } else if (state.group.active && near(box, state.group.box, 24.0f)) {
          anchor = state.group.anchor;
        } else if (block.useHistory) {
          const GsViewAdjustState::HistoryEntry* e = newestMatching(state.groupHistory, [&](const auto& h) {
            return recent(h, now) && near(box, h.box, 24.0f) && boxHeight(h.box) <= 1.6f * height &&
                   overlapsHalf(box, h.box);
          });
          if (e) anchor = e->anchor;
        }
        state.run.active = 1;
        state.run.box = box;
        state.run.anchor = anchor;
        state.run.height = height;
      }
    } else {
      // A group of neighbouring flat draws: one HUD element.
      if (block.useHistory && state.run.active) push(state.runHistory, state.run, now);
      // A draw that is not text ends the run, so the next glyph starts a new one even if it lies
      // close by.
      state.run.active = 0;
      if (state.group.active && near(box, state.group.box, 8.0f)) {
        grow(state.group.box, box);
        anchor = state.group.anchor;
      } else {
        if (block.useHistory && state.group.active) {
          state.group.height = 0.0f;
          push(state.groupHistory, state.group, now);
        }
        anchor = block.groupAnchorCentre ? width * 0.5f : (box.xMin + box.xMax) * 0.5f;
        const GsViewAdjustState::HistoryEntry* e = nullptr;
        if (const std::optional<float> r = regionAnchor(block, box, 1)) {
          anchor = *r;
        } else if (block.useHistory &&
                   (e = newestMatching(state.runHistory, [&](const auto& h) {
                      return recent(h, now) && height <= 1.6f * h.height && h.box.xMin - 6.0f <= box.xMin &&
                             box.xMax <= h.box.xMax + 6.0f && overlapsHalf(box, h.box);
                    }))) {
          anchor = e->anchor;
        } else {
          // Fallback rules must hold the whole box, not just its centre.
          for (const GsViewRegion& r : block.regions) {
            if (r.flags != 0 || r.mode == 0) continue;
            if (r.x0 <= box.xMin && box.xMax <= r.x1 && r.y0 <= box.yMin && box.yMax <= r.y1) {
              anchor = anchorOfMode(r.mode, width);
              break;
            }
          }
        }
        state.group.active = 1;
        state.group.box = box;
        state.group.anchor = anchor;
        state.group.height = 0.0f;
      }
      // An element anchored to one screen edge keeps vertices lying on the opposite edge, so a bar
      // reaching across does not come away from it.
      keepEdges = anchor == 0.0f || anchor == width;
    }
  }

  GsPrimitive& out = backend.adjustedPrimitive;
  out = p;
  for (std::uint32_t i = 0; i < n; ++i) {
    // At factor 0.75 and anchor 640, a vertex at 600 moves to 610; at anchor 320, one at 100 moves
    // to 155.
    const float d = p.vertices[i].x - ofx;
    if (!keepEdges || (anchor != 0.0f && d > 0.5f) || (anchor == 0.0f && d < width - 0.5f))
      out.vertices[i].x = (d - anchor) * a + anchor + ofx;
  }
  return true;
}
