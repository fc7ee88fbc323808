/*
 * Hands the IOP at least one EE cycle per charge, so that even repeated zero charges bring its
 * next batch closer.
 */
#include "iop/iop_clock.h"

namespace zant::iop {

IopClock::IopClock(IopSubsystem& iop) : iop_(iop) {
  const IopSubsystem::CycleCounters counters = iop.cycleCounters();
  batch_.pending = counters.pending;
  batch_.threshold = counters.threshold;
}

void IopClock::charge(uint64_t eeCycles) {
  const uint64_t n = eeCycles > 1 ? eeCycles : 1;
  if (!batch_.bound()) {
    iop_.advance(n);
    return;
  }
  // The batch already holds the charge; passing n again would count it twice.
  if (batch_.charge(n)) iop_.advance(0);
}

}  // namespace zant::iop
