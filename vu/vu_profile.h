#pragma once

// The region profile of each host thread (pairs run by the execution loop,
// and those run through fused region paths) and the two switches of region
// code. The switches are read once, before `main`, by plain code outside
// this library (vu_switches.cpp) and handed over here before any unit runs;
// the counters belong to the thread that counts them and need no lock.

#include <cstdint>

struct VuRegionProfile {
  uint64_t total[2];        // per unit: pairs run by `VuCore::execute` on this thread
  uint64_t candidate[2];    // kept and reported; nothing adds to it
  uint64_t accepted[2];     // pairs run through fused paths
  uint64_t bySize[17][2];   // the same, by the region's size in pairs
};

struct VuRegionSwitches {
  bool profileRegions;   // PS2_VU_PROFILE_REGIONS present
  bool branchTailsOff;   // PS2_VU_DISABLE_BRANCH_TAILS present
};

void setVuRegionSwitches(const VuRegionSwitches& switches);
const VuRegionSwitches& vuRegionSwitches();

namespace VuProfile {

// The calling thread's region profile; made at its first use and reported
// when the thread ends (`reportRegions`).
VuRegionProfile& threadRegions();
// The `addProfileTotal` seam of the execution loop.
void addRegionTotal(uint8_t unitIndex, uint64_t pairs);
// A fused path of `pairs` pairs ran.
void addFused(uint8_t unitIndex, uint32_t pairs);
// Prints the calling thread's counters to standard error when
// PS2_VU_PROFILE_REGIONS is present at this moment; nothing otherwise. Runs
// once per thread: at its end, or earlier on the road that ends the process.
void reportRegions();

}  // namespace VuProfile
