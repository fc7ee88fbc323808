// The region switches of the vector units, read from the environment once
// before `main` (the hot vector-unit library may hold no initialiser of its
// own), and the seams of the execution loop this build fills.

#include "vu/vu_switches.h"

#include <cstdlib>

#include "platform/process.h"
#include "vu/vu_capture.h"
#include "vu/vu_coverage_profiles.h"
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
  // The callers test PS2_VU_CAPTURE_DIR and PS2_VU_AOT_PROFILE themselves;
  // the program profile's slots stay empty while it is off, so a VU1 jump
  // costs nothing then.
  seams.writeCapture = &VuCapture::write;
  seams.recordAotBlock = &VuProfile::recordAotBlock;
  if (!VuProfile::programFolder().empty()) {
    seams.recordUnknownProgram = &VuProfile::recordUnknownProgram;
    seams.markPairExecuted = &VuProfile::markPairExecuted;
  }
  return seams;
}

void reportVuProfilesBeforeExit() { zant::platform::setBeforeExit(&VuProfile::reportRegions); }
