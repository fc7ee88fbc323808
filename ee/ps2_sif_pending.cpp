// Parts of the SIF whose implementation has not landed yet. Each definition
// here moves to its own file as it is built.
#include "ee/ps2_sif.h"

namespace ps2_syscalls {

uint32_t findRpcServer(uint8_t*, uint32_t) { return 0; }
bool callEeRpcServer(uint8_t*, PS2Runtime*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t,
                     std::function<void(const uint8_t*, uint32_t)>) {
  return false;
}

}  // namespace ps2_syscalls
