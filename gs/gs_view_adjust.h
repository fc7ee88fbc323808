#pragma once

// Adjustment of primitives for a picture shown wider than 4:3: the software
// back end offers every primitive before drawing it.

#include "gs/gs_types.h"

class GSCpuBackend;

struct GsViewAdjust {
  // True when the back end's adjusted copy of the primitive is to be drawn
  // instead of the primitive itself.
  static bool apply(GSCpuBackend& backend, const GsPrimitive& primitive);
};
