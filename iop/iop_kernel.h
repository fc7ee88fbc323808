#pragma once

// The IOP kernel as IRX modules see it: threads (thbase, threadman),
// semaphores (thsemap) and event flags (thevent), with the records behind
// them. Threads are register contexts that the emulation core runs in slices
// on the game thread; the kernel picks which runs next, blocks and wakes them
// and counts time in IOP cycles. Owned by the emulation core; game thread only.

#include <cstdint>
#include <map>

#include "iop/iop_memory.h"
#include "iop/iop_services.h"

namespace zant::iop::detail {

inline constexpr uint64_t kIopCyclesPerSecond = 36864000;

// Kernel result codes.
inline constexpr int32_t kIopErrorNoRecord = -1;
inline constexpr int32_t kIopErrorNoMemory = -400;
inline constexpr int32_t kIopErrorEventNotMet = -418;
inline constexpr int32_t kIopErrorSemaphoreZero = -419;

enum class IopThreadStatus : uint8_t {
  kDormant = 0,
  kReady = 1,
  kRunning = 2,
  kSleeping = 3,
  kDelayed = 4,
  kWaitingSemaphore = 5,
  kWaitingEvent = 6,
  kSuspended = 7,
  kExitedForDeletion = 8,
  kWaitingRpc = 9,
};

struct IopThread {
  int32_t id = 0;
  IopThreadStatus status = IopThreadStatus::kDormant;
  IopCpuState context;
  uint32_t entry = 0;
  uint32_t stack = 0;
  uint32_t stackSize = 0;
  int32_t priority = 0;
  int32_t initialPriority = 0;
  uint32_t option = 0;
  uint32_t attribute = 0;
  uint64_t wakeCycle = 0;
  int32_t waitId = 0;
  uint32_t waitBits = 0;
  uint32_t waitMode = 0;
  uint32_t waitResultAddress = 0;
  int32_t wakeupCount = 0;
  // The thread whose slice this one's interrupted (a slice begun inside a
  // blocking wait of another), current again when this slice ends; 0: none.
  int32_t interrupted = 0;
};

struct IopSemaphore {
  int32_t id = 0;
  uint32_t attribute = 0;
  uint32_t option = 0;
  int32_t count = 0;
  int32_t maximum = 1;
};

struct IopEventFlag {
  int32_t id = 0;
  uint32_t bits = 0;
  uint32_t attribute = 0;
  uint32_t option = 0;
};

class NativeIopKernel final : public IopKernel {
 public:
  static constexpr uint32_t kThreadExit = 0x1FFFFF00;
  static constexpr uint32_t kMinimumStack = 256;
  static constexpr uint32_t kStackExtra = 64;
  static constexpr int32_t kLowestPriority = 126;
  static constexpr uint32_t kWaitAny = 1u << 0;
  static constexpr uint32_t kWaitClear = 1u << 4;

  explicit NativeIopKernel(IopMemory& memory) : memory_(memory) {}

  void reset() override;
  IopCpuState* pickNextThread(uint64_t cycle) override;
  uint64_t nextWakeCycle() const override;
  void endSlice(IopCpuState& thread, uint32_t exitAddress) override;
  uint32_t threadCount() const override { return static_cast<uint32_t>(threads_.size()); }
  bool dispatchThreadImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;
  bool dispatchSemaphoreImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;
  bool dispatchEventImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

  // --- Host-side operations of the SIF, disc and vertical-blank libraries ---
  // Each does nothing when `state` is not the context of the running thread.
  void sleepCurrentThread(IopCpuState& state);
  // The thread's id, or 0 outside a thread.
  int32_t waitCurrentThreadForRpc(IopCpuState& state);
  void wakeRpcWaiter(int32_t id);
  void delayCurrentThread(uint64_t wakeCycle, IopCpuState& state);
  int32_t createEventFlag(uint32_t attribute, uint32_t option, uint32_t bits);
  bool setEventFlag(int32_t id, uint32_t bits);
  // The thread status record of thread `id` (0: the running one) at `address`.
  bool referThreadStatus(int32_t id, uint32_t address, const IopCpuState& caller);

  // The running thread, when `state` is its context; else null (guest code
  // run outside any thread).
  IopThread* threadOf(const IopCpuState& state);
  const IopThread* findThread(int32_t id) const;
  const IopSemaphore* findSemaphore(int32_t id) const;
  const IopEventFlag* findEventFlag(int32_t id) const;
  int32_t currentThreadId() const { return current_; }

 private:
  IopThread* thread(int32_t id);
  void startThread(IopThread& thread, uint32_t a0, uint32_t a1, uint32_t gp);
  void deleteThread(IopThread& thread);
  int32_t createSemaphore(uint32_t block);
  int32_t waitSemaphore(int32_t id, IopCpuState& state);
  int32_t signalSemaphore(int32_t id);
  int32_t deleteSemaphore(int32_t id);
  int32_t waitEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t result, IopCpuState& state, bool poll);
  int32_t deleteEventFlag(int32_t id);
  bool referSemaphoreStatus(int32_t id, uint32_t address);
  bool referEventFlagStatus(int32_t id, uint32_t address);
  uint32_t waitersOf(IopThreadStatus status, int32_t id) const;
  static bool eventSatisfied(uint32_t flagBits, uint32_t wanted, uint32_t mode);
  void takeEvent(IopEventFlag& flag, uint32_t mode, uint32_t resultAddress);
  void block(IopThread& thread, IopThreadStatus status);
  static void release(IopThread& thread, uint32_t v0);

  IopMemory& memory_;
  std::map<int32_t, IopThread> threads_;
  std::map<int32_t, IopSemaphore> semaphores_;
  std::map<int32_t, IopEventFlag> eventFlags_;
  int32_t nextThreadId_ = 1;
  int32_t nextSemaphoreId_ = 1;
  int32_t nextEventFlagId_ = 1;
  int32_t current_ = 0;
};

// Priorities as the kernel takes them: 0 becomes 1, above 126 becomes 126.
constexpr int32_t clampIopPriority(uint32_t priority) {
  if (priority == 0) return 1;
  return priority > 126 ? 126 : static_cast<int32_t>(priority);
}

}  // namespace zant::iop::detail
