#pragma once

// Two libraries of IRX modules that keep guest functions to call later:
// intrman (interrupt handlers, the interrupt mask and the global enable, and
// calls made with interrupts held off) and ioman (device drivers, with their
// init and deinit functions). Owned by the emulation core; game thread only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "iop/iop_memory.h"
#include "iop/iop_services.h"

namespace zant::iop::detail {

class NativeIopIntrman final : public IopIntrman {
 public:
  static constexpr uint32_t kHandlerBudget = 100000;

  explicit NativeIopIntrman(IopMemory& memory) : memory_(memory) {}

  void reset() override;
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;
  // Calls the handler of an enabled interrupt with (argument, 0, 0, 0).
  void deliverInterrupt(uint32_t number, IopGuestExecutor& executor) override;
  // Whether the last delivery found an enabled handler and ran it.
  bool delivered() const { return delivered_; }
  const std::map<int32_t, IopGuestHandler>& handlers() const { return handlers_; }

 private:
  void setMaskBit(uint32_t number, bool set);
  void setControl(uint32_t value);

  IopMemory& memory_;
  std::map<int32_t, IopGuestHandler> handlers_;
  std::map<int32_t, bool> enabled_;
  bool delivered_ = false;
};

struct IopDeviceDriver {
  uint32_t device = 0;  // the guest's device structure
  uint32_t gp = 0;
  std::string name;
};

class IopIoman final : public IopImportHandler {
 public:
  static constexpr size_t kMaxDrivers = 16;
  static constexpr uint32_t kNameLimit = 64;

  explicit IopIoman(IopMemory& memory) : memory_(memory) {}

  void reset() override { drivers_.clear(); }
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;
  const std::vector<IopDeviceDriver>& drivers() const { return drivers_; }

 private:
  int32_t addDriver(uint32_t device, uint32_t gp, IopGuestExecutor& executor);
  int32_t deleteDriver(uint32_t nameAddress, IopGuestExecutor& executor);
  void remove(uint32_t device);

  IopMemory& memory_;
  std::vector<IopDeviceDriver> drivers_;
};

}  // namespace zant::iop::detail
