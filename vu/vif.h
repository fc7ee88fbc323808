#pragma once

// The two VIF command processors (the entry points the memory map calls are
// declared in vu/vif_services.h) and the VIF1 command trace.

#include <atomic>
#include <cstdint>

#include "vu/vif_services.h"

namespace Vif1 {

// VIF1 commands of the "[vif1]" trace still to be printed on standard error;
// 0 keeps the trace off. The run loop arms it; whichever thread runs VIF1
// counts it down.
extern constinit std::atomic<int32_t> traceBudget;

}  // namespace Vif1
