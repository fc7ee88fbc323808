#include "iop/iop_spu2.h"

#include <cstring>

namespace zant::iop::detail {

namespace {
constexpr uint32_t kSoundAddressMask = IopSpu2::kSoundWords - 1;

// A core register's offset: core (address >> 10) & 1, register o & 0x3FF.
struct CoreRegister {
  int core;
  uint32_t offset;
};
CoreRegister coreRegister(uint32_t address) {
  return {static_cast<int>((address >> 10) & 1), address & 0x3FE};
}
}  // namespace

IopSpu2::IopSpu2(IopSpu2Host& host) : host_(host), sound_(std::make_unique<uint16_t[]>(kSoundWords)) {}

uint16_t IopSpu2::readRegister(uint32_t address) const {
  const uint32_t o = address & 0x7FE;
  if (o < kCoreRegistersEnd) {
    const CoreRegister r = coreRegister(address);
    const Core& core = cores_[r.core];
    if (r.offset == kTransferHigh) return static_cast<uint16_t>(core.transferAddress >> 16);
    if (r.offset == kTransferLow) return static_cast<uint16_t>(core.transferAddress);
    if (r.offset == kStatus) return core.status;
  }
  return registers_[o >> 1];
}

void IopSpu2::writeRegister(uint32_t address, uint16_t value) {
  const uint32_t o = address & 0x7FE;
  trace("write", o, value);
  registers_[o >> 1] = value;
  if (o >= kCoreRegistersEnd) return;
  const CoreRegister r = coreRegister(address);
  Core& core = cores_[r.core];
  if (r.offset == kTransferHigh) {
    core.transferAddress = (core.transferAddress & 0xFFFF) | (static_cast<uint32_t>(value & 0xF) << 16);
  } else if (r.offset == kTransferLow) {
    core.transferAddress = (core.transferAddress & 0xF0000) | value;
  }
}

void IopSpu2::dmaWrite(int core, const uint16_t* words, uint32_t count) {
  Core& c = cores_[core & 1];
  trace(core ? "dma writes, core 1: words, at" : "dma writes, core 0: words, at", count, c.transferAddress);
  if (transfers_.size() < kRecordLimit) transfers_.push_back({core & 1, true, c.transferAddress, count});
  for (uint32_t i = 0; i < count; ++i) {
    sound_[c.transferAddress] = words[i];
    c.transferAddress = (c.transferAddress + 1) & kSoundAddressMask;
  }
  c.status |= kStatusDmaBit;
}

void IopSpu2::dmaRead(int core, uint16_t* words, uint32_t count) {
  Core& c = cores_[core & 1];
  trace(core ? "dma reads, core 1: words, at" : "dma reads, core 0: words, at", count, c.transferAddress);
  if (transfers_.size() < kRecordLimit) transfers_.push_back({core & 1, false, c.transferAddress, count});
  for (uint32_t i = 0; i < count; ++i) {
    words[i] = sound_[c.transferAddress];
    c.transferAddress = (c.transferAddress + 1) & kSoundAddressMask;
  }
  c.status |= kStatusDmaBit;
}

bool IopSpu2::autoDmaBit(int core) const {
  const uint32_t index = ((static_cast<uint32_t>(core & 1) << 10) | kAutoDmaControl) >> 1;
  return (registers_[index] >> (core & 1)) & 1;
}

void IopSpu2::setDmaStatus(int core, bool set) {
  Core& c = cores_[core & 1];
  c.status = static_cast<uint16_t>(set ? (c.status | kStatusDmaBit) : (c.status & ~kStatusDmaBit));
}

void IopSpu2::trace(const char* message, uint32_t a, uint32_t b) {
  if (traces_.size() < kRecordLimit) traces_.push_back({message, a, b});
}

void IopSpu2::reset() {
  std::memset(sound_.get(), 0, kSoundWords * sizeof(uint16_t));
  std::memset(registers_, 0, sizeof registers_);
  cores_[0] = Core{};
  cores_[1] = Core{};
  transfers_.clear();
  traces_.clear();
}

}  // namespace zant::iop::detail
