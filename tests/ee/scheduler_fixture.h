#pragma once

// A runtime with its scheduler on a fake host clock, guest functions written
// by hand in the form of recompiled code, and a small test-only kernel
// (thread creation and start, semaphores, frame waits) over the scheduler's
// own operations.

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
#include "tests/support/dma_peers.h"

namespace zant::test {

// Host time that moves only when the scheduler sleeps: every timed sleep
// advances it by the time asked for, so host-time deadlines are met at once
// and exactly.
class FakeClock final : public ee::HostClock {
 public:
  int64_t now() override { return now_; }
  void sleepFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ns) override {
    ++timedSleeps;
    sleptNs += ns;
    now_ += ns;
    if (onTimedSleep) {
      lock.unlock();
      onTimedSleep();
      lock.lock();
    }
  }
  void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override {
    ++untimedSleeps;
    if (onUntimedSleep) {
      lock.unlock();
      onUntimedSleep();
      lock.lock();
      return;
    }
    cv.wait(lock);
  }
  void pause(int64_t ns) override {
    ++pauses;
    now_ += ns;
    if (onPause) onPause();
  }
  void set(int64_t ns) { now_ = ns; }

  int64_t now_ = 1000000000;  // 1 s: host deadlines of 1 (turbo) are already past
  int timedSleeps = 0;
  int untimedSleeps = 0;
  int pauses = 0;
  int64_t sleptNs = 0;
  std::function<void()> onTimedSleep;
  std::function<void()> onUntimedSleep;
  std::function<void()> onPause;
};

// Guest addresses of the test programs (inside the dense table).
inline constexpr uint32_t kProgramBase = 0x100100;

inline EeScheduler& schedulerOf(PS2Runtime* rt) { return *static_cast<EeScheduler*>(rt->scheduler()); }

// --- The test-only kernel ---------------------------------------------------

// A thread record in Dormant state, as thread creation leaves it.
inline int32_t createThread(EeScheduler& s, uint32_t entry, int32_t priority, uint32_t stack = 0,
                            int32_t stackSize = 0) {
  EeThread t;
  t.id = s.nextThreadId++;
  t.entry = entry;
  t.stack = stack;
  t.stackSize = stackSize;
  t.initialPriority = priority;
  t.currentPriority = priority;
  t.status = EeThreadStatus::Dormant;
  const int32_t id = t.id;
  s.threads.emplace(id, std::move(t));
  s.publishSnapshot();
  return id;
}

// Dormant -> Ready at its entry with a0 = arg and ra = 0.
inline void startThread(EeScheduler& s, int32_t id, uint32_t arg = 0) {
  EeThread& t = *s.findThread(id);
  t.context = R5900Context{};
  t.context.pc = t.entry;
  ee_context::setGpr32(t.context, 4, arg);
  ee_context::setGpr32(t.context, 29, t.stack ? t.stack + static_cast<uint32_t>(t.stackSize) - 16 : 0);
  t.currentPriority = t.initialPriority;
  s.makeReady(t, false);
  s.publishSnapshot();
}

inline int32_t createSemaphore(EeScheduler& s, int32_t count, int32_t maxCount) {
  EeSemaphore sem;
  sem.id = s.nextSemaphoreId++;
  sem.count = count;
  sem.initCount = count;
  sem.maxCount = maxCount;
  const int32_t id = sem.id;
  s.semaphores.emplace(id, std::move(sem));
  return id;
}

// Guest-side calls: the caller has stored pc = the address to resume at.
inline void kernelWaitSemaphore(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, int32_t id) {
  EeScheduler& s = schedulerOf(rt);
  s.bindGuestContext(ctx, rdram);
  EeSemaphore& sem = s.semaphores.at(id);
  if (sem.count > 0) {
    --sem.count;
    ee_context::setResult(*ctx, id);
    return;
  }
  sem.waiters.push_back(s.currentThreadId());
  ee_context::setResult(*ctx, -418);
  SchedulerRequest r;
  r.kind = SchedulerRequestKind::Semaphore;
  r.alternative = SchedulerRequest::SemaphoreWait{id};
  s.blockCurrent(std::move(r));
}

inline void kernelSignalSemaphore(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, int32_t id) {
  EeScheduler& s = schedulerOf(rt);
  s.bindGuestContext(ctx, rdram);
  ee_context::setResult(*ctx, s.signalSemaphore(id, false));
  s.yieldIfRequested(false);
}

inline void kernelWaitFrame(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, int32_t result) {
  EeScheduler& s = schedulerOf(rt);
  s.bindGuestContext(ctx, rdram);
  s.blockOnValue(s.frameCount(), result, nullptr);
}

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
