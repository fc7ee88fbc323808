// intrman's handler table, mask and enable, and ioman's driver table with the
// drivers' init and deinit calls.

#include "iop/iop_intrman.h"

#include <algorithm>

namespace zant::iop::detail {

namespace {
using namespace iop_reg;
}  // namespace

// --- intrman ---

void NativeIopIntrman::reset() {
  handlers_.clear();
  enabled_.clear();
  delivered_ = false;
}

void NativeIopIntrman::setMaskBit(uint32_t number, bool set) {
  // A shift by 32 or more is undefined, so such numbers leave the mask register alone. Ordinals 4
  // and 6 still record them: number 40 gets its handler and enabled entry but no mask bit.
  if (number >= 32) return;
  const uint32_t bit = 1u << number;
  const uint32_t mask = memory_.interruptMask();
  memory_.writeIoRegister(IopMemory::kInterruptMask, set ? mask | bit : mask & ~bit, 0xFFFFFFFF);
}

void NativeIopIntrman::setControl(uint32_t value) {
  memory_.writeIoRegister(IopMemory::kInterruptControl, value, 0xFFFFFFFF);
}

bool NativeIopIntrman::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) {
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  // The maps are keyed by the signed value; deliverInterrupt casts its number the same way, so
  // both sides find the same entry.
  const int32_t number = static_cast<int32_t>(a0);
  switch (ordinal) {
    case 4:
      // A second registration for a number replaces the first. The caller's gp is kept because the
      // handler runs later, when another gp may be loaded.
      handlers_[number] = {state.gpr[kA2], state.gpr[kA3], state.gpr[kGp]};
      return answerImport(state, 0);
    case 5:
      handlers_.erase(number);
      return answerImport(state, 0);
    case 6:
      // The flag gates deliverInterrupt, while the mask bit is what the register shows; ordinals 6
      // and 7 change both together.
      enabled_[number] = true;
      setMaskBit(a0, true);
      return answerImport(state, 0);
    case 7:
      if (a1 != 0) memory_.write32(a1, a0);
      setMaskBit(a0, false);
      enabled_[number] = false;
      return answerImport(state, 0);
    case 8:
      setControl(0);
      return answerImport(state, 0);
    case 9:
      setControl(1);
      return answerImport(state, 0);
    case 14:
      // The guest function in a0 gets a1 to a3 as its first three arguments, and its result
      // becomes the import's result. A null function just answers 0.
      if (a0 == 0) return answerImport(state, 0);
      return answerImport(state, call.executor.callGuestWithBudget(a0, a1, state.gpr[kA2], state.gpr[kA3], 0,
                                                             state.gpr[kGp], kHandlerBudget));
    case 17:
      // The old control value must be stored before the clear, or the caller would save the 0
      // written below.
      if (a0 != 0) memory_.write32(a0, memory_.interruptControl());
      setControl(0);
      return answerImport(state, 0);
    case 18:
      setControl(a0 != 0 ? 1 : 0);
      return answerImport(state, 0);
    case 3:
    case 15:
    case 16:
    case 23:
    case 24:
    case 25:
    case 28:
    case 30:
      return answerImport(state, 0);
    default:
      return false;
  }
}

void NativeIopIntrman::deliverInterrupt(uint32_t number, IopGuestExecutor& executor) {
  // Cleared first, so the early return below leaves it false.
  delivered_ = false;
  const int32_t key = static_cast<int32_t>(number);
  const auto enabled = enabled_.find(key);
  const auto handler = handlers_.find(key);
  if (enabled == enabled_.end() || !enabled->second || handler == handlers_.end() || handler->second.function == 0) {
    return;
  }
  // Copied out of the map, since the handler may itself release or replace its entry through
  // ordinals 5 or 4.
  const IopGuestHandler h = handler->second;
  executor.callGuestWithBudget(h.function, h.argument, 0, 0, 0, h.gp, kHandlerBudget);
  delivered_ = true;
}

// --- ioman ---

void IopIoman::remove(uint32_t device) {
  // Searches from the newest entry, so undoing a failed addDriver leaves an older entry for the
  // same device in place.
  const auto it = std::find_if(drivers_.rbegin(), drivers_.rend(),
                               [device](const IopDeviceDriver& d) { return d.device == device; });
  // A reverse iterator's base is one past its element: for a match at index 1, it.base() is index
  // 2 and next(it).base() is index 1, the one to erase.
  if (it != drivers_.rend()) drivers_.erase(std::next(it).base());
}

int32_t IopIoman::addDriver(uint32_t device, uint32_t gp, IopGuestExecutor& executor) {
  if (device == 0 || drivers_.size() >= kMaxDrivers) return -1;
  const uint32_t nameAddress = memory_.read32(device);
  const uint32_t operations = memory_.read32(device + 16);
  if (nameAddress == 0 || operations == 0) return -1;
  std::string name = memory_.readString(nameAddress, kNameLimit);
  if (name.empty()) return -1;
  // Entered before init runs, so the driver is already listed during that guest call; a negative
  // result takes it out again.
  drivers_.push_back({device, gp, std::move(name)});
  if (const uint32_t init = memory_.read32(operations)) {
    if (static_cast<int32_t>(executor.callGuest(init, device, 0, 0, 0, gp)) < 0) {
      remove(device);
      return -1;
    }
  }
  return 0;
}

int32_t IopIoman::deleteDriver(uint32_t nameAddress, IopGuestExecutor& executor) {
  const std::string name = memory_.readString(nameAddress, kNameLimit);
  if (name.empty()) return -1;
  const auto it =
      std::find_if(drivers_.begin(), drivers_.end(), [&](const IopDeviceDriver& d) { return d.name == name; });
  if (it == drivers_.end()) return -1;
  // A copy, because deinit runs guest code that can change drivers_ and invalidate the iterator.
  const IopDeviceDriver driver = *it;
  const uint32_t operations = memory_.read32(driver.device + 16);
  const uint32_t deinit = operations != 0 ? memory_.read32(operations + 4) : 0;
  if (deinit != 0) executor.callGuest(deinit, driver.device, 0, 0, 0, driver.gp);
  remove(driver.device);
  return 0;
}

bool IopIoman::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) {
  switch (ordinal) {
    case 20:
      return answerImport(state, static_cast<uint32_t>(addDriver(state.gpr[kA0], state.gpr[kGp], call.executor)));
    case 21:
      return answerImport(state, static_cast<uint32_t>(deleteDriver(state.gpr[kA0], call.executor)));
    default:
      return false;
  }
}

}  // namespace zant::iop::detail
