#pragma once

// The IOP emulation core as the facade holds it: one IOP clock driven by the
// EE (one IOP cycle per 8 EE cycles), batches of at least 4,096 EE cycles,
// catch-up before every EE access to IOP-side state, and the statistics. The
// core has no thread of its own: it runs on the game thread (the main thread
// during start-up resets).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "iop/iop_memory.h"
#include "iop/iop_services.h"
#include "iop/iop_subsystem.h"

namespace zant::iop::detail {

// The services the core calls; a null member is given the seam's base.
struct IopServices {
  std::unique_ptr<IopImportHandler> sysmem;
  std::unique_ptr<IopKernel> kernel;
  std::unique_ptr<IopCdvdService> cdvd;
  std::unique_ptr<IopImportHandler> vblank;
  std::unique_ptr<IopRpcBridge> rpcBridge;
  std::unique_ptr<IopImportHandler> sysclib;
  std::unique_ptr<IopImportHandler> stdio;
  std::unique_ptr<IopImportHandler> heaplib;
  std::unique_ptr<IopIntrman> intrman;
  std::unique_ptr<IopTimerBank> timers;
  std::unique_ptr<IopImportHandler> ioman;
  std::unique_ptr<IopExportRegistry> exportTable;
  std::unique_ptr<IopImportHandler> loadcore;
};

// Builds the services against the core's host and memory, once the core's
// memory exists; services may refer to each other (the factory owns the
// order) and to both for the core's lifetime.
using IopServiceFactory = std::function<IopServices(IopHost& host, IopMemory& memory)>;

class IopEmulator {
 public:
  class Impl;

  static IopEmulator create(IopHost& host, IopServices services = {});
  static IopEmulator create(IopHost& host, const IopServiceFactory& factory);
  IopEmulator(IopEmulator&&) noexcept;
  IopEmulator& operator=(IopEmulator&&) noexcept;
  ~IopEmulator();

  // Adds EE cycles and runs the IOP once the batch threshold is reached.
  void advance(uint64_t eeCycles);
  // The EE scheduler's direct view of the pending EE cycles and the batch
  // threshold (stable for the core's lifetime).
  uint64_t* pendingCycleCounter();
  uint64_t* batchThreshold();

  IopRpcResult callRpc(const IopRpcRequest& request);
  // Catch up, then load and start an IRX from a file or from EE memory.
  IopModuleLoad loadModule(const std::string& path, const uint8_t* args, uint32_t argLength);
  IopModuleLoad loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argLength);
  // A guest server is registered for the SID (no catch-up).
  bool hasRpcServer(uint32_t sid) const;
  void onEeAccess(const IopEeAccess& access);
  // Catches up, then runs exactly `iopCycles` of ready threads.
  void runFor(uint64_t iopCycles);
  void reset();

  uint64_t cycles() const;
  uint64_t instructions() const;
  uint32_t moduleCount() const;
  uint32_t threadCount() const;
  uint32_t rpcServerCount() const;

  Impl& impl() { return *impl_; }

 private:
  explicit IopEmulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zant::iop::detail
