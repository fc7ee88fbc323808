#pragma once

// The EE scheduler's charge to the IOP, bound by the runtime's core wiring to
// the runtime's own scheduler: EE cycles go onto the IOP's pending counter,
// and the IOP runs once that counter reaches its batch threshold. The two
// counters are taken once, when the clock is made (they stay valid for the
// IOP's lifetime). Game thread only.

#include <cstdint>

#include "ee/cycle_batch.h"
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
  // The IOP's counters, for a scheduler that adds its charges to them itself
  // and calls runHook once they are due; unbound when the IOP has none.
  ee::CycleBatch batch() const { return batch_; }
  // Runs the IOP on what its pending counter holds (advance(0)).
  static void runHook(void* clock) { static_cast<IopClock*>(clock)->iop_.advance(0); }

 private:
  IopSubsystem& iop_;
  ee::CycleBatch batch_;
};

}  // namespace zant::iop
