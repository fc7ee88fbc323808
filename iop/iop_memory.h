#pragma once

// The IOP's address space: 2 MiB of RAM with a byte map of what has been
// allocated or written, the 1 KiB scratchpad, the sound processor's register
// window, the interrupt controller, the two sound DMA channels and a catch-all
// map for every other I/O register; also the IOP heap allocator and the queue
// of interrupts its devices raise for the emulation core. Every address is
// decoded by its low 29 bits, so all segments alias one space. The memory
// owns the sound processor; game thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "iop/iop_spu2.h"
#include "platform/bytes.h"

namespace zant::iop::detail {

inline constexpr uint32_t physicalIopAddress(uint32_t address) { return address & 0x1FFFFFFF; }

// An interrupt a device raised: its number and the IOP cycles until it is due.
struct PendingInterrupt {
  uint32_t number = 0;
  uint64_t delay = 0;
  bool operator==(const PendingInterrupt&) const = default;
};

// One sound DMA channel (4 for core 0, 7 for core 1).
struct Spu2DmaChannel {
  uint32_t address = 0;       // MADR
  uint32_t blockControl = 0;  // BCR
  uint32_t control = 0;       // CHCR
  uint32_t remaining = 0;     // bytes left of an auto-DMA transfer
};

struct IopBlock {
  uint32_t start = 0;
  uint32_t size = 0;
  bool found = false;
};

class IopMemory final : public IopSpu2Host {
 public:
  static constexpr uint32_t kRamBytes = 0x200000;
  static constexpr uint32_t kScratchBase = 0x1F800000;
  static constexpr uint32_t kScratchBytes = 1024;
  static constexpr uint32_t kSpu2Base = 0x1F900000;
  static constexpr uint32_t kSpu2Bytes = 0x800;
  static constexpr uint32_t kHeapStart = 0x90000;
  static constexpr uint32_t kHeapEnd = 0x1F0000;

  static constexpr uint32_t kInterruptStatus = 0x1F801070;
  static constexpr uint32_t kInterruptMask = 0x1F801074;
  static constexpr uint32_t kInterruptControl = 0x1F801078;
  static constexpr uint32_t kDmaChannel4 = 0x1F8010C0;
  static constexpr uint32_t kDmaChannel7 = 0x1F801500;
  static constexpr uint32_t kDmaStart = 1u << 24;
  static constexpr uint32_t kDmaFromMemory = 1u << 0;
  static constexpr uint32_t kAutoDmaBlock = 1024;
  static constexpr uint32_t kInterruptSpu2 = 9;
  static constexpr uint32_t kInterruptDma4 = 36;
  static constexpr uint32_t kInterruptDma7 = 40;

  IopMemory();
  ~IopMemory() override;
  IopMemory(const IopMemory&) = delete;
  IopMemory& operator=(const IopMemory&) = delete;

  // Guest accesses; reads are zero-extended. RAM takes the direct paths.
  uint8_t read8(uint32_t address) const {
    const uint32_t p = physicalIopAddress(address);
    return p < kRamBytes ? ram_[p] : readSlow8(p);
  }
  uint16_t read16(uint32_t address) const {
    const uint32_t p = physicalIopAddress(address);
    return p < kRamBytes - 1 ? loadRam<uint16_t>(p) : readSlow16(p);
  }
  uint32_t read32(uint32_t address) const {
    const uint32_t p = physicalIopAddress(address);
    return p < kRamBytes - 3 ? loadRam<uint32_t>(p) : readSlow32(p);
  }
  void write8(uint32_t address, uint8_t value) {
    const uint32_t p = physicalIopAddress(address);
    if (p < kRamBytes) {
      storeRam<uint8_t>(p, value);
    } else {
      writeSlow8(p, value);
    }
  }
  void write16(uint32_t address, uint16_t value) {
    const uint32_t p = physicalIopAddress(address);
    if (p < kRamBytes - 1) {
      storeRam<uint16_t>(p, value);
    } else {
      writeSlow16(p, value);
    }
  }
  void write32(uint32_t address, uint32_t value) {
    const uint32_t p = physicalIopAddress(address);
    if ((p & 3) == 0 && p < kRamBytes) {
      storeRam<uint32_t>(p, value);
    } else {
      writeSlow32(p, value);
    }
  }

  // RAM only: false for a null buffer with a length, p > 2 MiB or a length
  // past its end. Writing and zeroing mark the bytes.
  bool readBlock(uint32_t address, void* destination, uint32_t length) const;
  bool writeBlock(uint32_t address, const void* source, uint32_t length);
  bool zeroBlock(uint32_t address, uint32_t length);
  // Bytes up to a NUL or maxLength, through read8.
  std::string readString(uint32_t address, uint32_t maxLength) const;
  bool isRangeMarked(uint32_t address, uint32_t length) const;

  // The heap [0x90000, 0x1F0000) in 16-byte granules: the block address, 0
  // when refused. A fixed address places the block there, above 0x8FFFF.
  // free, findBlock and fixed addresses take any segment's address of a block.
  uint32_t allocate(uint32_t size, uint32_t alignment, const uint32_t* fixed = nullptr);
  bool free(uint32_t address);
  IopBlock findBlock(uint32_t address) const;
  // Bytes left above the high-water mark.
  uint32_t freeSpace() const { return highWater_ >= kHeapEnd ? 0 : kHeapEnd - highWater_; }
  uint32_t highWaterMark() const { return highWater_; }

  // Interrupts raised by the devices, in the order raised; the emulation
  // core drains them.
  std::vector<PendingInterrupt>& pendingInterrupts() { return pending_; }

  // The interrupt controller and the catch-all I/O window (word-aligned
  // physical address, value, byte mask of the bits written).
  uint32_t readIoRegister(uint32_t p) const;
  void writeIoRegister(uint32_t p, uint32_t value, uint32_t mask);
  uint32_t interruptStatus() const { return iStat_; }
  void setInterruptStatus(uint32_t value) { iStat_ = value; }
  uint32_t interruptMask() const { return iMask_; }
  uint32_t interruptControl() const { return iCtrl_; }

  const Spu2DmaChannel& dmaChannel(int core) const { return channels_[core & 1]; }
  IopSpu2& spu2() { return spu2_; }
  const IopSpu2& spu2() const { return spu2_; }

  bool fetchAutoDmaBlock(int core, uint8_t* destination) override;
  void raiseSpu2Interrupt() override;

  const uint8_t* ram() const { return ram_.get(); }
  const uint8_t* marks() const { return marks_.get(); }

  // The direct RAM paths for callers that have checked p (physical) against
  // the end of RAM themselves; stores mark with the same width.
  template <typename T>
  T loadRam(uint32_t p) const {
    return zant::bytes::load<T>(ram_.get() + p);
  }
  template <typename T>
  void storeRam(uint32_t p, T value) {
    zant::bytes::store<T>(ram_.get() + p, value);
    zant::bytes::store<T>(marks_.get() + p, static_cast<T>(0x0101010101010101ull));
    ++pageWrites_[p >> kWritePageShift];
    if constexpr (sizeof(T) > 1) ++pageWrites_[(p + sizeof(T) - 1) >> kWritePageShift];
  }

  // Writes into RAM are counted per 4 KiB page, and the counts only grow:
  // the sum over the pages of [first, last] (physical) is unchanged exactly
  // when nothing in them was written since it was taken. Every write into
  // RAM passes through here.
  static constexpr uint32_t kWritePageShift = 12;
  uint64_t writesIn(uint32_t first, uint32_t last) const;

  void reset();

 private:
  uint8_t readSlow8(uint32_t p) const;
  uint16_t readSlow16(uint32_t p) const;
  uint32_t readSlow32(uint32_t p) const;
  void writeSlow8(uint32_t p, uint8_t value);
  void writeSlow16(uint32_t p, uint16_t value);
  void writeSlow32(uint32_t p, uint32_t value);
  void writeDmaRegister(int core, uint32_t reg, uint32_t value);
  void noteWritten(uint32_t p, uint32_t length);
  void startSpu2Dma(int core);
  bool overlapsBlock(uint64_t start, uint64_t size) const;
  void recordBlock(uint32_t start, uint32_t size);
  uint32_t reuseFreedSpace(uint32_t size, uint32_t alignment) const;
  void takeFromFreed(uint32_t start, uint32_t size);

  // Space released by free below the blocks around it: [start, end).
  struct FreeRange {
    uint32_t start;
    uint32_t end;
  };

  std::unique_ptr<uint8_t[]> ram_;
  std::unique_ptr<uint8_t[]> marks_;
  uint64_t pageWrites_[kRamBytes >> kWritePageShift] = {};
  uint8_t scratch_[kScratchBytes] = {};
  std::unordered_map<uint32_t, uint32_t> registers_;
  std::vector<IopBlock> blocks_;
  uint32_t highWater_ = kHeapStart;
  uint32_t iStat_ = 0;
  uint32_t iMask_ = 0;
  uint32_t iCtrl_ = 1;
  IopSpu2 spu2_;
  Spu2DmaChannel channels_[2];
  std::vector<uint16_t> transferWords_;
  std::vector<PendingInterrupt> pending_;
  std::vector<FreeRange> freed_;  // sorted, disjoint
};

}  // namespace zant::iop::detail
