#pragma once

// The IOP side as the runtime object holds it: the host interface through
// which the IOP emulation reaches the runtime, the runtime's implementation
// of it, and the facade the runtime owns. Only the operations the runtime
// object and the boot executable's loader use are declared here; the IOP
// emulation and its services add the rest as they arrive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PS2Runtime;

namespace zant::iop {

// What the IOP emulation reaches of the runtime (memory, RPC, audio, host
// files, memory cards, SIF commands, logging).
class IopHost {
 public:
  virtual ~IopHost() = default;
};

}  // namespace zant::iop

// The runtime's implementation of the IOP host interface.
class PS2IopHostAdapter final : public zant::iop::IopHost {
 public:
  explicit PS2IopHostAdapter(PS2Runtime* runtime) : runtime_(runtime) {}
  PS2Runtime* runtime() const { return runtime_; }

 private:
  PS2Runtime* runtime_;
};

class IopSubsystem {
 public:
  // One built-in service's row of the statistics.
  struct ServiceStats {
    std::string name;
    uint64_t requests = 0;
  };
  struct Stats {
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    uint32_t modules = 0;
    uint32_t threads = 0;
    uint32_t rpcServers = 0;
    std::vector<std::string> moduleMessages;
    std::vector<ServiceStats> services;
  };
  // The IOP's pending-EE-cycle counter and its batch threshold: the EE
  // scheduler adds EE cycles to the first and runs the IOP when it reaches
  // the second.
  struct CycleCounters {
    uint64_t* pending = nullptr;
    uint64_t* threshold = nullptr;
  };

  virtual ~IopSubsystem() = default;

  // Clears the module list, module messages and service statistics, resets
  // the emulator, registers the core modules again and rebuilds the SID map.
  virtual void reset() = 0;
  virtual CycleCounters cycleCounters() = 0;
  // Filled afresh; the caller owns the record.
  virtual Stats stats() = 0;

  // The IOP side over the host adapter, made by the installed factory; null
  // while the build has no IOP emulation.
  static std::unique_ptr<IopSubsystem> create(zant::iop::IopHost& host);

  using Factory = std::unique_ptr<IopSubsystem> (*)(zant::iop::IopHost& host);
  // The IOP emulation installs its factory here (tests install doubles).
  static void setFactory(Factory factory);
};
