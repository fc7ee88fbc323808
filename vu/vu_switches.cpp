// The region switches of the vector units, read from the environment once
// before `main` (the hot vector-unit library may hold no initialiser of its
// own), and the seams of the execution loop this build fills.

#include "vu/vu_switches.h"

#include <cstdlib>

#include "platform/process.h"
#include "vu/vu_profile.h"
#include "vu/vu_program_frame.h"

namespace {

bool readSwitches() {
  setVuRegionSwitches(VuRegionSwitches{std::getenv("PS2_VU_PROFILE_REGIONS") != nullptr,
                                       std::getenv("PS2_VU_DISABLE_BRANCH_TAILS") != nullptr});
  return true;
}

[[maybe_unused]] const bool gSwitchesRead = readSwitches();

}  // namespace

VuSeams vuRuntimeSeams() {
  VuSeams seams;
  seams.runProgram = &runProgramAtPc;
  if (vuRegionSwitches().profileRegions) seams.addProfileTotal = &VuProfile::addRegionTotal;
  return seams;
}

void reportVuProfilesBeforeExit() { zant::platform::setBeforeExit(&VuProfile::reportRegions); }
