#pragma once

// The state of the IOP emulation core and the loops that advance it: the
// batch run with its SPU2 frame pacing, the fixed-length run, the blocking
// wait, timed interrupts, queued disc callbacks, the instruction step with
// its import dispatch, and guest calls. Owned by IopEmulator; game thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "iop/iop_emulator.h"
#include "iop/iop_imports.h"
#include "iop/iop_memory.h"

namespace zant::iop::detail {

// A loaded IRX module as the core lists it, keyed by its id.
struct IrxModuleRecord {
  int32_t id = 0;
  std::string path;  // or "buffer@0x..." for an image read from EE memory
  std::string name;  // what follows the path's last '/', '\\' or ':'
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t entry = 0;
  uint32_t gp = 0;
  bool resident = false;
};

// The program-counter trace window read from ZANT_IOP_PC_TRACE ("lo-hi,count",
// hexadecimal bounds, decimal count): [low, high) for `count` instructions.
struct IopPcTrace {
  uint32_t low = 0;
  uint32_t high = 0;
  uint64_t count = 0;
};
IopPcTrace parseIopPcTrace(const char* text);

class IopEmulator::Impl final : public IopGuestExecutor {
 public:
  static constexpr uint64_t kBaseBatch = 4096;        // EE cycles per IOP entry
  static constexpr uint64_t kEeCyclesPerIop = 8;
  static constexpr uint64_t kCyclesPerFrame = 768;    // IOP cycles per 48 kHz frame
  static constexpr uint64_t kFramesPerSubmit = 64;
  static constexpr uint64_t kSliceInstructions = 256;
  static constexpr uint64_t kWaitCycles = 3686400;    // 0.1 s of IOP time
  static constexpr uint64_t kCallbackDelay = 128;
  static constexpr uint32_t kGuestBudget = 2000000;
  static constexpr uint32_t kCallbackBudget = 100000;
  static constexpr uint32_t kThreadExit = 0x1FFFFF00;
  static constexpr uint32_t kGuestCallReturn = 0x1FFFFF04;
  static constexpr uint32_t kGuestStackTop = 0x1FFEE0;
  static constexpr uint32_t kGuestStackStep = 0x2000;
  static constexpr uint32_t kFixedStackDepths = 7;
  static constexpr uint32_t kLoggedHostFailures = 8;

  Impl(IopHost& host, IopServices services);
  Impl(IopHost& host, const IopServiceFactory& factory);
  ~Impl() override;

  // --- The clock and the run loops ---
  void catchUp();
  void advance(uint64_t eeCycles);
  void run(uint64_t iopCycles);
  void runFor(uint64_t iopCycles);
  bool runUntil(const std::function<bool()>& predicate);
  void paceSpu2();
  void collectTimedEventRequests();
  void deliverDueInterrupts();
  void runDueCallbacks();
  void queueCallback(const IopCallbackRequest& request);
  void reset();
  static bool isValidRange(uint32_t address, uint64_t length);
  bool hasRpcServer(uint32_t sid) const { return rpcBridge->hasServer(sid); }
  bool readMemory(uint32_t address, void* destination, uint64_t length);
  bool writeMemory(uint32_t address, const void* source, uint64_t length);
  bool zeroMemory(uint32_t address, uint64_t length);

  // --- Module load and start ---
  static constexpr uint32_t kResidentRunCycles = 200000;
  IopModuleLoad loadModuleFile(const std::string& path, const uint8_t* args, uint32_t argLength);
  IopModuleLoad loadModuleFromEe(uint32_t eeAddress, const uint8_t* args, uint32_t argLength);
  IopModuleLoad loadIrx(const std::string& path, std::span<const uint8_t> image, const uint8_t* args,
                        uint32_t argLength);

  // --- Steps, imports and guest calls ---
  bool step(IopCpuState& state);
  // 0 answered natively, 1 redirected to a guest export, 2 not answered.
  int dispatchImport(const IopImportStub& stub, IopCpuState& state);
  uint32_t callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                     uint32_t budget);
  uint64_t runGuestCall(IopCpuState& state, uint64_t budget);
  void tracePc(const IopCpuState& state);
  void install(IopServices services);

  uint32_t callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) override {
    return callGuest(entry, a0, a1, a2, a3, gp, kGuestBudget);
  }
  uint32_t callGuestWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                               uint32_t budget) override {
    return callGuest(entry, a0, a1, a2, a3, gp, budget);
  }

  bool waitActive = false;
  IopHost& host;
  IopMemory memory;
  std::unique_ptr<IopImportHandler> sysmemLibrary;
  std::unique_ptr<IopKernel> kernel;
  std::unique_ptr<IopCdvdService> cdvd;
  std::unique_ptr<IopImportHandler> vblankLibrary;
  std::unique_ptr<IopRpcBridge> rpcBridge;
  std::unique_ptr<IopImportHandler> sysclibLibrary;
  std::unique_ptr<IopImportHandler> stdioLibrary;
  std::unique_ptr<IopImportHandler> heaplibLibrary;
  std::unique_ptr<IopIntrman> intrman;
  std::unique_ptr<IopTimerBank> timers;
  std::unique_ptr<IopImportHandler> ioman;
  std::unique_ptr<IopExportRegistry> exportTable;
  std::unique_ptr<IopImportHandler> loadcoreLibrary;
  std::map<int32_t, IrxModuleRecord> irxModules;
  std::map<int32_t, uint64_t> timedInterrupts;
  std::multimap<uint64_t, IopCallbackRequest> pendingCallbacks;
  uint32_t nextIrxId = 1;
  uint32_t arenaCursor = 0x10000;
  uint64_t cycles = 0;
  uint64_t instructions = 0;
  uint64_t pendingEeCycles = 0;
  uint64_t batchThreshold = kBaseBatch;
  uint64_t nextEventCycle = 0;
  bool inRun = false;
  uint64_t spuCycleAccumulator = 0;
  uint64_t spuLastCycle = 0;
  std::array<AudioFrame, kFramesPerSubmit> audioFrames{};
  uint64_t audioFrameCount = 0;
  IopCpuState* currentCpu = nullptr;
  bool timedBusy = false;
  bool callbacksBusy = false;
  uint32_t guestCallDepth = 0;
  uint32_t pcTraceLow = 0;
  uint32_t pcTraceHigh = 0;
  uint64_t pcTraceCount = 0;
  uint32_t importTraceCount = 0;
  // ZANT_IOP_IDLE_BATCH as read for the process (1 to 64).
  uint32_t idleBatch = 1;
  // Host-side exceptions that ended a run (the first few are logged).
  uint64_t hostFailures = 0;
  // Decoded import stubs by physical address, each with the write count of
  // the RAM its decoding read (a changed count decodes it again).
  struct CachedImportStub {
    IopImportStub stub;
    uint64_t writes = 0;
  };
  std::unordered_map<uint32_t, CachedImportStub> importStubs;
  // The import stub at pc, through the cache.
  IopImportStub findImportStub(uint32_t pc);

 private:
  bool stepFast(IopCpuState& state);
  void countStep();
  [[gnu::noinline]] bool stepSlow(IopCpuState& state);
  bool interruptDue(const IopCpuState& state) const;
  uint64_t nextEvent() const;
  void sliceThread(IopCpuState& thread, uint64_t budget);
  void reportHostFailure(const char* what);
  // Runs `body`; a host-side exception ends it and is reported, not passed on.
  template <typename Body>
  void endingOnHostFailure(Body&& body);
};

// ZANT_IOP_IDLE_BATCH, read once per process: unset 1, 0 becomes 1, above 64
// becomes 64.
uint32_t iopIdleBatchFactor();

}  // namespace zant::iop::detail
