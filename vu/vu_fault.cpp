/*
 * Formats one fault line, sends it to stderr and to the bound log if there is one, then raises
 * stopRequested; callers still have to return themselves.
 */
#include <cstdio>

#include "vu/vu_core.h"
#include "vu/vu_host.h"

void VuCore::reportError(bool upper, uint32_t word) {
  char line[128];
  std::snprintf(line, sizeof line, "[VU%u reserved %s] cycle=%llu pc=0x%x instruction=0x%x\n",
                unitIndex == 1 ? 1u : 0u, upper ? "upper" : "lower", static_cast<unsigned long long>(cycle),
                static_cast<unsigned>(pc), static_cast<unsigned>(word));
  std::fputs(line, stderr);
  if (const auto append = vuHost().appendLog) append(line);
  stopRequested = true;
}
