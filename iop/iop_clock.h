#pragma once

// The EE scheduler's charge to the IOP, bound by the runtime's core wiring to
// the runtime's own scheduler: EE cycles go onto the IOP's pending counter,
// and the IOP runs once that counter reaches its batch threshold. The two
// counters are taken once, when the clock is made (they stay valid for the
// IOP's lifetime). Game thread only.

#include <cstdint>

#include "iop/iop_subsystem.h"

namespace zant::iop {

class IopClock {
 public:
  explicit IopClock(IopSubsystem& iop);

  // Adds max(n, 1) to the pending counter and calls advance(0) once it
  // reaches the threshold; an IOP without counters is handed the charge.
  void charge(uint64_t eeCycles);

  // The scheduler's hook form of charge (its first argument is the clock).
  static void chargeHook(void* clock, uint64_t eeCycles) { static_cast<IopClock*>(clock)->charge(eeCycles); }

 private:
  IopSubsystem& iop_;
  uint64_t* pending_;
  uint64_t* threshold_;
};

}  // namespace zant::iop
