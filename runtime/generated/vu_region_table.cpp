// The precompiled vector-unit regions plug in here: the recompiler's output
// replaces this file with its sorted record array and the region functions.
// Without it every pair runs in the interpreter.
#include "vu/vu_regions.h"

const VuRegionRecord* const vuRegionTable = nullptr;
const uint32_t vuRegionCount = 0;
