// Parts of the SIF whose implementation has not landed yet. Each definition
// here moves to its own file as it is built.
#include "ee/ps2_sif.h"

namespace ps2_stubs {

bool dispatchSifCommand(uint8_t*, PS2Runtime*, uint32_t, const uint8_t*, uint32_t) { return false; }
void resetSifState() {}
void resetSifStateLocked() {}

}  // namespace ps2_stubs
