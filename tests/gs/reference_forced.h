#pragma once

// Test programs whose every drawn primitive goes to the reference
// rasteriser: ZANT_GS_REFERENCE is set before the first draw reads it (it is
// read once per process). True only when the switch is in force, so a
// fixture that asserts it knows its back ends really draw by reference.

#include <cstdlib>

#include "gs/gs_settings.h"

inline bool forceReferenceRasteriser() {
  static const bool set = setenv("ZANT_GS_REFERENCE", "1", 1) == 0;
  return set && gsReferenceRasteriserForced();
}
