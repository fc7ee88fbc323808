// Region profile counters per host thread and their report.

#include "vu/vu_profile.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Counts pairs per host thread and prints the totals once, either on request or when the thread
// ends. The add functions and the report work on the calling thread's own object, while the
// switches are one copy shared by all threads.
constinit VuRegionSwitches gSwitches{};

void printRegions(const VuRegionProfile& p) {
  if (std::getenv("PS2_VU_PROFILE_REGIONS") == nullptr) return;
  for (unsigned unit = 0; unit < 2; ++unit) {
    std::fprintf(stderr, "VU%u regions: total=%llu candidate=%llu accepted=%llu pairs\n", unit,
                 static_cast<unsigned long long>(p.total[unit]), static_cast<unsigned long long>(p.candidate[unit]),
                 static_cast<unsigned long long>(p.accepted[unit]));
    // Sizes below 4 are counted by addFused but get no line here.
    for (unsigned size = 4; size <= 16; ++size) {
      if (p.bySize[size][unit] == 0) continue;
      std::fprintf(stderr, "VU%u region%u=%llu pairs\n", unit, size,
                   static_cast<unsigned long long>(p.bySize[size][unit]));
    }
  }
}

// The thread's counters, reported when the thread ends unless the road that
// ends the process reported them already.
struct ThreadRegions {
  VuRegionProfile counts{};
  bool reported = false;

  void report() {
    if (reported) return;
    // Set before printing, so the destructor stays silent after an earlier report; pairs counted
    // later are not printed.
    reported = true;
    printRegions(counts);
  }
  ~ThreadRegions() { report(); }
};

thread_local constinit ThreadRegions tRegions{};

}  // namespace

void setVuRegionSwitches(const VuRegionSwitches& switches) { gSwitches = switches; }

const VuRegionSwitches& vuRegionSwitches() { return gSwitches; }

namespace VuProfile {

VuRegionProfile& threadRegions() { return tRegions.counts; }

void addRegionTotal(uint8_t unitIndex, uint64_t pairs) { tRegions.counts.total[unitIndex & 1] += pairs; }

void addFused(uint8_t unitIndex, uint32_t pairs) {
  tRegions.counts.accepted[unitIndex & 1] += pairs;
  // The table ends at size 16, so longer paths appear only in the accepted total.
  if (pairs <= 16) tRegions.counts.bySize[pairs][unitIndex & 1] += pairs;
}

void reportRegions() { tRegions.report(); }

}  // namespace VuProfile
