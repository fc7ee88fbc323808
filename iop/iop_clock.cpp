#include "iop/iop_clock.h"

namespace zant::iop {

IopClock::IopClock(IopSubsystem& iop) : iop_(iop) {
  const IopSubsystem::CycleCounters counters = iop.cycleCounters();
  pending_ = counters.pending;
  threshold_ = counters.threshold;
}

void IopClock::charge(uint64_t eeCycles) {
  const uint64_t n = eeCycles > 1 ? eeCycles : 1;
  if (pending_ == nullptr || threshold_ == nullptr) {
    iop_.advance(n);
    return;
  }
  *pending_ += n;
  if (*pending_ >= *threshold_) iop_.advance(0);
}

}  // namespace zant::iop
