#pragma once

// The vector-unit seams of this build, for the one `installVuSeams` call in
// the runtime object's construction. Linking this library reads the region
// switches (PS2_VU_PROFILE_REGIONS, PS2_VU_DISABLE_BRANCH_TAILS) before
// `main`.

#include "vu/vu_seams.h"

// Every slot: whole programs, the capture files, the AOT block profile, the
// program profile while PS2_VU_PROGRAM_PROFILE is set, and the region
// profile's total while profiling is on.
VuSeams vuRuntimeSeams();

// Makes the thread that ends the process through `zant::platform::exitNow`
// report its vector-unit profiles on that road.
void reportVuProfilesBeforeExit();
