#pragma once

// Adjustment of primitives for a picture shown wider than 4:3. The game
// module hands over a parameter block saying how to squeeze the game's 2D
// elements horizontally; the software back end offers every primitive before
// drawing it and draws an adjusted copy when the answer is yes. The block and
// the factor are process-wide (set on the game thread, read on the packet
// thread); what the adjustment remembers of groups, runs and layers belongs
// to each back end and is touched only under its lock.

#include <atomic>
#include <cstdint>
#include <optional>

#include "gs/gs_types.h"

class GSCpuBackend;

// The process-wide frame number the view adjustment reads: the vertical-blank
// count of the last displayed frame, stored by frame output.
inline constinit std::atomic<std::uint64_t> viewFrameTick{0};

// One screen-region rule of the parameter block.
struct GsViewRegion {
  float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;  // pixels relative to XYOFFSET
  std::int32_t mode = 0;    // 0 off; negative: anchor 0; 2: anchor W/2; other positive: anchor W
  std::uint32_t flags = 0;  // bit 0 may anchor a new group, bit 1 a new text run; 0 fallback rule
};

// The parameter block, fields in the order the game module writes them.
struct GsViewParams {
  float horizontalScale = 1.0f;  // used only when 0 < a < 1
  float screenWidth = 0.0f;      // W: only frame buffers of this width in pixels are adjusted
  float flatDepth = 0.0f;        // Z of flat 2D draws
  float depthLimit = 0.0f;       // Z at or above which a draw also counts as flat
  std::uint32_t textTexture = 0;  // TBP0 of the glyph texture; 0 = none
  GsViewRegion regions[8] = {};
  std::int32_t useHistory = 0;
  std::int32_t textSpritesOnly = 0;
  std::int32_t groupAnchorCentre = 0;
  std::int32_t allowFullWidth = 0;
  std::int32_t trackLayers = 0;
  std::int32_t depthSprites = 0;
};
static_assert(sizeof(GsViewRegion) == 24 && sizeof(GsViewParams) == 20 + 8 * 24 + 24,
              "the block is compared byte for byte: no padding");

// A box of a primitive in offset-relative pixels.
struct GsViewBox {
  float xMin = 0.0f, yMin = 0.0f, xMax = 0.0f, yMax = 0.0f;
};

// What one back end remembers between primitives (zero at construction,
// never reset: it follows the picture, not the GS state).
struct GsViewAdjustState {
  struct Element {
    std::uint8_t active = 0;
    GsViewBox box;
    float anchor = 0.0f;
    float height = 0.0f;  // text runs only
  };
  struct HistoryEntry {
    std::uint8_t active = 0;
    GsViewBox box;
    float anchor = 0.0f;
    float height = 0.0f;  // 0 for groups
    std::uint64_t frameTick = 0;
  };
  struct History {
    HistoryEntry entries[16] = {};
    std::uint32_t counter = 0;  // the next push writes entries[counter % 16]
  };
  struct Layer {
    double z = 0.0;
    GsViewBox box;
    std::uint8_t coversScissor = 0;
  };

  // The block this back end applies: a copy of the pending block taken when
  // the generation moved (generation 0 never matches, so the first apply
  // takes the block).
  GsViewParams active;
  std::uint32_t appliedGeneration = ~0u;

  std::uint8_t depthGroupValid = 0;
  double depthGroupZ = 0.0;
  float depthGroupAnchor = 0.0f;
  Element group;
  Element run;
  History groupHistory;
  History runHistory;
  Layer layers[16] = {};
  std::uint32_t layerCount = 0;
  std::uint64_t layerFrameTick = 0;
  std::uint32_t drawsSeen = 0;
  double keptDepths[4] = {};
  std::uint32_t keptDepthCount = 0;
};

struct GsViewAdjust {
  // Stores a block handed over by the game module when it differs from the
  // last one (byte for byte); the factor takes effect at once, the rest of
  // the block at the next apply.
  static void set(const GsViewParams& block);
  // True when the back end's adjusted copy of the primitive is to be drawn
  // instead of the primitive itself. Called with the back end's lock held.
  static bool apply(GSCpuBackend& backend, const GsPrimitive& primitive);
  // The anchor of the first active region rule of `block` whose flags share
  // a bit with `flagMask` and whose rectangle holds the box's centre (edges
  // inclusive).
  static std::optional<float> regionAnchor(const GsViewParams& block, const GsViewBox& box,
                                           std::uint32_t flagMask);
  // The factor apply uses (1.0 when off).
  static float activeFactor();
};
