#pragma once

// Doubles of what the guest-code contract reaches outside itself: the EE
// scheduler (shouldYield, raiseInterrupt, frameCount, the stop request) and
// the VU0 microprogram start.

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "runtime/guest_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace zant::test {

// Answers shouldYield from a queue of answers (then `defaultAnswer`) and
// records every charge and interrupt. Honours an installed native budget the
// way the scheduler does.
class SchedulerDouble : public GuestScheduler {
 public:
  bool shouldYield(uint32_t cycles) override {
    bool answer = false;
    if (chargeNativeCycleBudget(cycles, answer)) return answer;
    charges.push_back(cycles);
    elapsed += cycles > 1 ? cycles : 1;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    } else {
      answer = defaultAnswer;
    }
    if (answer) ++schedulerYieldCount;
    return answer;
  }
  void raiseInterrupt(uint32_t controller, uint32_t cause) override {
    if (countNativeInterrupt()) return;
    interrupts.emplace_back(controller, cause);
  }
  uint64_t frameCount() const override { return frames; }
  void requestShutdown() override { ++shutdowns; }
  bool hasPendingWork() const override { return pendingWork; }
  uint64_t cycleCount() const override { return elapsed; }

  std::deque<bool> answers;
  bool defaultAnswer = false;
  bool pendingWork = false;
  std::vector<uint32_t> charges;
  std::vector<std::pair<uint32_t, uint32_t>> interrupts;
  uint64_t frames = 0;
  uint64_t elapsed = 0;  // cycles charged outside a native budget
  int shutdowns = 0;
};

// What the VU0 start was given, and what the run does to the core.
struct Vu0Run {
  int calls = 0;
  const uint8_t* micro = nullptr;
  uint32_t microSize = 0;
  uint8_t* data = nullptr;
  uint32_t dataSize = 0;
  PS2Memory* owner = nullptr;
  uint32_t startPc = 0;
  uint32_t top = 0;
  uint32_t itop = 0;
  uint32_t budget = 0;
  VuRegisterBlock seen{};  // the core's registers when the run started
  std::function<void(VuCore&)> effect;
};

inline Vu0Run& vu0Run() {
  static Vu0Run run;
  return run;
}

inline void recordVu0Start(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data,
                           uint32_t dataSize, GsFrontEnd*, PS2Memory* owner, uint32_t startPc, uint32_t top,
                           uint32_t itop, uint32_t budget) {
  Vu0Run& run = vu0Run();
  ++run.calls;
  run.micro = micro;
  run.microSize = microSize;
  run.data = data;
  run.dataSize = dataSize;
  run.owner = owner;
  run.startPc = startPc;
  run.top = top;
  run.itop = itop;
  run.budget = budget;
  run.seen = core.registerBlock();
  core.pc = startPc;
  if (run.effect) run.effect(core);
}

// Binds the recording start for the life of the object, then puts back what
// was bound before (the interpreter, for the tests that follow).
struct Vu0StartBinding {
  Vu0StartBinding() {
    vu0Run() = Vu0Run{};
    previous = ps2_runtime::vu0MicroprogramStart.exchange(&recordVu0Start);
  }
  ~Vu0StartBinding() { ps2_runtime::vu0MicroprogramStart.store(previous); }
  Vu0StartBinding(const Vu0StartBinding&) = delete;
  Vu0StartBinding& operator=(const Vu0StartBinding&) = delete;

  VuMicroprogramStart previous = nullptr;
};

}  // namespace zant::test
