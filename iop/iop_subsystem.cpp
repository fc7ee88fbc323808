/*
 * Makes the IOP side through one process-wide atomic factory pointer, which setFactory must fill
 * before create can return anything but null, and checks IOP ranges.
 */
#include "iop/iop_subsystem.h"

namespace {
constinit std::atomic<IopSubsystem::Factory> gFactory{nullptr};
}  // namespace

std::unique_ptr<IopSubsystem> IopSubsystem::create(zant::iop::IopHost& host) {
  if (Factory factory = gFactory.load()) return factory(host);
  return nullptr;
}

void IopSubsystem::setFactory(Factory factory) { gFactory.store(factory); }

bool IopSubsystem::isValidIopRange(uint32_t address, uint64_t size) {
  uint32_t physical;
  if (address < kIopRamBytes) {
    physical = address;
  } else if (address >= 0x80000000u && address < 0x80000000u + kIopRamBytes) {
    physical = address - 0x80000000u;
  } else if (address >= 0xA0000000u && address < 0xA0000000u + kIopRamBytes) {
    physical = address - 0xA0000000u;
  } else {
    return false;
  }
  // Subtracting avoids overflow with a huge size: 0x801FFFF0 leaves room for 16 bytes.
  return size <= kIopRamBytes - physical;
}
