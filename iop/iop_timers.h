#pragma once

// The IOP's six hardware timers as the timrman library offers them, counted
// in IOP cycles: allocation, set-up, compare and overflow handlers run as
// guest calls when their deadlines pass, and the next deadline for the core's
// idle skip. The timers are records only (no registers are mapped). Owned by
// the emulation core; game thread only.

#include <array>
#include <cstdint>

#include "iop/iop_services.h"

namespace zant::iop::detail {

// timrman result codes.
inline constexpr int32_t kIopTimerNoneFits = -150;
inline constexpr int32_t kIopTimerIllegalId = -151;
inline constexpr int32_t kIopTimerIllegalSource = -152;
inline constexpr int32_t kIopTimerIllegalPrescale = -153;
inline constexpr int32_t kIopTimerBusy = -154;
inline constexpr int32_t kIopTimerNotSetUp = -155;
inline constexpr int32_t kIopTimerRunning = -156;  // also "not running" for stop
inline constexpr int32_t kIopTimerIllegalMode = -405;

struct IopHardTimer {
  uint32_t registerAddress = 0;
  uint8_t sourceMask = 0;
  uint8_t width = 16;
  uint16_t maxPrescale = 1;
  uint8_t interrupt = 0;
  uint8_t users = 0;
  uint32_t source = 1;
  uint32_t prescale = 1;
  uint32_t mode = 0;
  uint32_t activeMode = 0;
  uint32_t count = 0;
  uint32_t compare = 0;
  uint64_t lastUpdate = 0;
  uint64_t nextCompare = kIopNoEvent;
  uint64_t nextOverflow = kIopNoEvent;
  bool setUp = false;
  bool running = false;
  IopGuestHandler compareHandler;
  IopGuestHandler overflowHandler;

  // Counts per second of the timer's source.
  uint64_t rate() const;
  // 0x10000 or 0x100000000.
  uint64_t range() const { return width == 16 ? 0x10000ull : 0x100000000ull; }
  uint32_t mask(uint64_t value) const { return static_cast<uint32_t>(width == 16 ? value & 0xFFFF : value); }
  uint32_t currentCount(uint64_t now) const;
  // IOP cycles until `ticks` more counts (0: a whole range), at least 1.
  uint64_t ticksToCycles(uint64_t ticks) const;
  void reschedule(uint64_t now);
  void stop(uint64_t now);
};

class NativeIopTimerBank final : public IopTimerBank {
 public:
  static constexpr uint32_t kHandlerBudget = 100000;
  static constexpr int kTimers = 6;

  NativeIopTimerBank() { reset(); }

  void reset() override;
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;
  void service(uint64_t cycle, IopGuestExecutor& executor) override;
  uint64_t nextEventCycle(uint64_t limit) const override;

  static uint32_t timerId(int index, const IopHardTimer& timer) {
    return (timer.registerAddress >> 4) | (static_cast<uint32_t>(index + 1) << 28);
  }
  const IopHardTimer& timer(int index) const { return timers_[static_cast<size_t>(index)]; }

 private:
  // The timer an id names, or null.
  IopHardTimer* find(uint32_t id);
  void resetTimer(int index);

  std::array<IopHardTimer, kTimers> timers_{};
  uint32_t holdMode_ = 0;
  bool servicing_ = false;
};

}  // namespace zant::iop::detail
