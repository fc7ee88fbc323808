#pragma once

// A fake host clock and a small test-only kernel (thread creation and start,
// semaphores, frame waits) over the scheduler's own operations, for the
// scheduler's tests and benchmarks.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace zant::test {

// Host time that moves only when the scheduler sleeps: every timed sleep
// advances it by the time asked for, so host-time deadlines are met at once
// and exactly.
class FakeClock final : public ee::HostClock {
 public:
  int64_t now() override { return now_; }
  void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline) override {
    ++timedSleeps;
    const int64_t ns = deadline > now_ ? deadline - now_ : 0;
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

}  // namespace zant::test
