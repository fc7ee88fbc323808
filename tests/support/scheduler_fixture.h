#pragma once

// A runtime with its scheduler on a fake host clock, and guest functions
// written by hand in the form of recompiled code.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/scheduler_kernel.h"
#include "tests/support/dma_peers.h"

namespace zant::test {

// --- Fixture ----------------------------------------------------------------

class SchedulerTest : public ::testing::Test {
 public:
  void SetUp() override {
    dmaPeers().reset();
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory.initialize());
    // The runtime's own scheduler, on the fake clock.
    auto owned = std::make_unique<EeScheduler>(runtime.get(), &clock);
    sched = owned.get();
    runtime->setScheduler(std::move(owned));
    EeScheduler::setProcessScheduler(sched);
    rdram = runtime->memory.rdram;
    schedulerYieldCount = 0;
    zant::host::menuOpen = false;
    zant::host::unfocusedPause = false;
    zant::host::menuGrantFrames = 0;
  }
  void TearDown() override {
    for (uint32_t pc : registered) PS2Runtime::setFunction(pc, nullptr);
    EeScheduler::setProcessScheduler(nullptr);
    runtime.reset();
    nativeCycleBudget = nullptr;
  }

  // Registers fn at its entry and at each of its resume points.
  void define(uint32_t pc, GuestFunction fn, std::initializer_list<uint32_t> resumePoints = {}) {
    ASSERT_TRUE(PS2Runtime::setFunction(pc, fn));
    registered.push_back(pc);
    for (uint32_t r : resumePoints) {
      ASSERT_TRUE(PS2Runtime::setFunction(r, fn));
      registered.push_back(r);
    }
  }

  // The run loop, with a limit on emulated time so that a broken test ends.
  void runLoop(uint64_t limitCycles = 1000 * ee::kVblankPeriodCycles) {
    bool limitReached = false;
    sched->wakeFunctions[kLimitKey] = [this, &limitReached] {
      limitReached = true;
      sched->requestShutdown();
    };
    sched->scheduleEvent(limitCycles, 0, SchedulerEvent{SchedulerEventKind::WakeFunction, {}, kLimitKey, 0});
    sched->run();
    sched->wakeFunctions.erase(kLimitKey);
    EXPECT_FALSE(limitReached) << "the run loop reached its limit of emulated time";
  }
  static constexpr uint32_t kLimitKey = 0xFFFF0000u;
  static constexpr uint32_t kStopKey = 0xFFFF0001u;

  // Starts the scheduler with thread 1 at `entry`.
  void startAt(uint32_t entry) {
    R5900Context main;
    main.pc = entry;
    ee_context::setGpr32(main, 29, 0x1FFFFF0);
    sched->start(rdram, main);
  }

  // The run loop stops once emulated time reaches `cycle` (a wake function
  // event; it runs when host time has caught up too).
  void stopAtCycle(uint64_t cycle) {
    const uint32_t key = kStopKey;
    sched->wakeFunctions[key] = [this] { sched->requestShutdown(); };
    sched->scheduleEvent(cycle, 0, SchedulerEvent{SchedulerEventKind::WakeFunction, {}, key, 0});
  }

  // Thread 1 becomes current, as it does for a kernel call made by host code.
  R5900Context& bindThread1() {
    R5900Context& c = sched->findThread(1)->context;
    sched->bindGuestContext(&c, rdram);
    return c;
  }

  uint32_t peek32(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, rdram + address, 4);
    return v;
  }
  uint64_t peek64(uint32_t address) const {
    uint64_t v;
    std::memcpy(&v, rdram + address, 8);
    return v;
  }
  void poke32(uint32_t address, uint32_t value) { std::memcpy(rdram + address, &value, 4); }

  FakeClock clock;
  std::unique_ptr<PS2Runtime> runtime;
  EeScheduler* sched = nullptr;
  uint8_t* rdram = nullptr;
  std::vector<uint32_t> registered;
};

}  // namespace zant::test
