#pragma once

// The IOP emulation core's services, as the core calls them: the kernel
// (threads, semaphores, event flags), the CD/DVD service, the SIF RPC bridge,
// the interrupt manager, the hardware timers, the I/O manager, the export
// tables of loaded modules and the small libraries answered at import stubs.
// Each base class here is the service's seam and answers as a console with
// nothing of it would: no threads, no timers, no servers, every ordinal
// declined; each service's own class derives from it. Owned by the core; game
// thread only.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "iop/iop_cpu.h"
#include "iop/iop_subsystem.h"

namespace zant::iop::detail {

// "No event": the cycle of a deadline that never comes.
inline constexpr uint64_t kIopNoEvent = std::numeric_limits<uint64_t>::max();

// Guest functions run on the host's behalf (handlers, callbacks, start
// functions) on a fresh register state: v0 when the call returned, ran out of
// its instruction budget or blocked.
class IopGuestExecutor {
 public:
  virtual ~IopGuestExecutor() = default;
  // A budget of 2,000,000 instructions.
  virtual uint32_t callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) = 0;
  virtual uint32_t callGuestWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                                       uint32_t budget) = 0;
};

// What an import handler is given besides the calling state.
struct IopImportCall {
  uint64_t cycle = 0;  // the IOP clock at the call
  IopGuestExecutor& executor;
};

// An import's result into v0; true, as a handler answers.
inline bool answerImport(IopCpuState& state, uint32_t value) {
  state.gpr[iop_reg::kV0] = value;
  return true;
}
inline bool answerImport(IopCpuState& state, int32_t value) {
  return answerImport(state, static_cast<uint32_t>(value));
}

// A library answered at its import stubs: true when the handler answered the
// ordinal (its return value written into the state), false when it declines.
class IopImportHandler {
 public:
  virtual ~IopImportHandler() = default;
  virtual bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) { return false; }
  virtual void reset() {}
};

class IopKernel {
 public:
  virtual ~IopKernel() = default;
  virtual void reset() {}
  // The thread to run at `cycle`, or null when none is ready.
  virtual IopCpuState* pickNextThread(uint64_t cycle) { return nullptr; }
  // The earliest cycle at which a sleeping or waiting thread wakes.
  virtual uint64_t nextWakeCycle() const { return kIopNoEvent; }
  // A slice of `thread` ended; `exitAddress` is the return address of a
  // finished thread.
  virtual void endSlice(IopCpuState& thread, uint32_t exitAddress) {}
  virtual uint32_t threadCount() const { return 0; }
  // "thbase" / "threadman", "thsemap" and "thevent".
  virtual bool dispatchThreadImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) { return false; }
  virtual bool dispatchSemaphoreImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) { return false; }
  virtual bool dispatchEventImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) { return false; }
  // Runs the IOP until the predicate holds where the calling thread cannot
  // be switched out; bound by the core to its blocking wait.
  std::function<bool(const std::function<bool()>&)> blockingWait;
};

// A guest function registered to be called on an event (an interrupt, a
// timer's deadline) with its argument and the gp of the module that gave it.
struct IopGuestHandler {
  uint32_t function = 0;
  uint32_t argument = 0;
  uint32_t gp = 0;
};

// A guest function the core calls later: {function, gp, argument}.
struct IopCallbackRequest {
  uint32_t function = 0;
  uint32_t gp = 0;
  uint32_t argument = 0;
};

class IopCdvdService : public IopImportHandler {
 public:
  // The disc callback an answered call left pending, cleared as it is taken.
  virtual std::optional<IopCallbackRequest> takeCallback() { return std::nullopt; }
};

class IopRpcBridge {
 public:
  virtual ~IopRpcBridge() = default;
  virtual void reset() {}
  // Offers an EE RPC call to a guest server (run through `executor`); all
  // zero when none takes it.
  virtual IopRpcResult handleGuestRpc(const IopRpcRequest& request, IopGuestExecutor& executor) { return {}; }
  virtual bool hasServer(uint32_t sid) const { return false; }
  virtual uint32_t serverCount() const { return 0; }
  // "sifcmd" and "sifman".
  virtual bool dispatchSifCmdImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) { return false; }
  virtual bool dispatchSifmanImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) { return false; }
};

class IopIntrman : public IopImportHandler {
 public:
  // Runs the handler registered for the interrupt as a guest call.
  virtual void deliverInterrupt(uint32_t number, IopGuestExecutor& executor) {}
};

class IopTimerBank : public IopImportHandler {
 public:
  // Advances the timers to `cycle`, running due handlers as guest calls.
  virtual void service(uint64_t cycle, IopGuestExecutor& executor) {}
  // The smaller of the timers' next deadline and `limit`.
  virtual uint64_t nextEventCycle(uint64_t limit) const { return limit; }
};

class IopExportRegistry {
 public:
  virtual ~IopExportRegistry() = default;
  virtual void reset() {}
  // The address of the export a loaded module registered for the library's
  // ordinal, or 0.
  virtual uint32_t resolveExport(std::string_view library, uint16_t ordinal, uint16_t version) const { return 0; }
};

}  // namespace zant::iop::detail
