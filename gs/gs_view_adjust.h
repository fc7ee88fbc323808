#pragma once

// Adjustment of primitives for a picture shown wider than 4:3: the software
// back end offers every primitive before drawing it.

#include <atomic>
#include <cstdint>

#include "gs/gs_types.h"

class GSCpuBackend;

// The process-wide frame number the view adjustment reads: the vertical-blank
// count of the last displayed frame, stored by frame output.
inline constinit std::atomic<std::uint64_t> viewFrameTick{0};

struct GsViewAdjust {
  // True when the back end's adjusted copy of the primitive is to be drawn
  // instead of the primitive itself.
  static bool apply(GSCpuBackend& backend, const GsPrimitive& primitive);
};
