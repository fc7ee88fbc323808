#pragma once

// The IOP's sound processor as the IOP memory reaches it: the 2 KiB register
// window, the manual DMA transfers and the auto-DMA bit. It records only
// until the sound core with its voices, mixer and interrupt check is built
// here: registers keep what was written, manual transfers move words to and
// from sound memory at each core's transfer address and are listed, and trace
// lines are kept in memory. Owned by IopMemory; game thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zant::iop::detail {

// What the sound processor pulls from and raises on the IOP memory.
class IopSpu2Host {
 public:
  virtual ~IopSpu2Host() = default;
  // Copies the next 1,024 bytes of core's auto-DMA transfer into destination.
  virtual bool fetchAutoDmaBlock(int core, uint8_t* destination) = 0;
  // Queues the sound processor's IOP interrupt (9).
  virtual void raiseSpu2Interrupt() = 0;
};

class IopSpu2 {
 public:
  static constexpr uint32_t kRegisterWords = 1024;
  static constexpr uint32_t kSoundWords = 0x100000;
  static constexpr uint16_t kStatusDmaBit = 0x80;

  // One manual transfer as it was handed over.
  struct Transfer {
    int core = 0;
    bool toSoundMemory = false;  // IOP memory to sound memory
    uint32_t address = 0;        // the core's transfer address at the start
    uint32_t words = 0;
  };
  struct TraceLine {
    std::string message;
    uint32_t a = 0;
    uint32_t b = 0;
  };
  // The records keep at most this many entries each.
  static constexpr size_t kRecordLimit = 1024;

  explicit IopSpu2(IopSpu2Host& host);

  uint16_t readRegister(uint32_t address) const;
  void writeRegister(uint32_t address, uint16_t value);

  void dmaWrite(int core, const uint16_t* words, uint32_t count);
  void dmaRead(int core, uint16_t* words, uint32_t count);

  // Bit `core` of that core's auto-DMA control.
  bool autoDmaBit(int core) const;
  // Status bit 7 (the DMA bit) of a core.
  void setDmaStatus(int core, bool set);
  uint16_t status(int core) const { return cores_[core & 1].status; }
  uint32_t transferAddress(int core) const { return cores_[core & 1].transferAddress; }

  void trace(const char* message, uint32_t a, uint32_t b);
  void reset();

  IopSpu2Host& host() const { return host_; }
  const std::vector<Transfer>& transfers() const { return transfers_; }
  const std::vector<TraceLine>& traces() const { return traces_; }
  uint16_t soundWord(uint32_t address) const { return sound_[address & (kSoundWords - 1)]; }

 private:
  struct Core {
    uint16_t status = kStatusDmaBit;
    uint32_t transferAddress = 0;
  };
  static constexpr uint32_t kCoreRegistersEnd = 0x760;
  static constexpr uint32_t kTransferHigh = 0x1A8;
  static constexpr uint32_t kTransferLow = 0x1AA;
  static constexpr uint32_t kAutoDmaControl = 0x1B0;
  static constexpr uint32_t kStatus = 0x344;

  IopSpu2Host& host_;
  std::unique_ptr<uint16_t[]> sound_;
  uint16_t registers_[kRegisterWords] = {};
  Core cores_[2];
  std::vector<Transfer> transfers_;
  std::vector<TraceLine> traces_;
};

}  // namespace zant::iop::detail
