#pragma once

// The Emotion Engine's physical memory and memory-mapped hardware: RDRAM,
// scratchpad, GS local memory, the vector units' memories, the GS privileged
// registers, the IO register file with the four EE timers, the TLB, the DMA
// controller with its queues, and the registered code regions.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vu/gif_batcher_services.h"
#include "vu/vif_services.h"

struct TlbEntry {
  uint32_t entryHi = 0;   // virtual page bits
  uint32_t pfn = 0;       // physical frame number, in 4 KiB pages
  uint32_t pageMask = 0;
  bool valid = false;
};

struct CodeRegion {
  uint32_t start = 0;
  uint32_t end = 0;             // exclusive
  std::vector<bool> modified;   // one bit per 32-bit word
};

struct EeTimer {
  uint32_t count = 0;      // 16 bits used
  uint32_t mode = 0;       // 12 bits used
  uint32_t comp = 0;       // 16 bits
  uint32_t hold = 0;       // 16 bits (timers 0 and 1)
  uint64_t remainder = 0;  // part of a tick already counted, in 1/294,912,000 of a tick
};

// One DMA transfer waiting in a channel queue: a normal-mode transfer names
// where to read (bytes empty); a chain-mode transfer carries its bytes.
struct DmaPacket {
  bool fromScratchpad = false;
  uint32_t guestAddress = 0;
  uint32_t qwc = 0;
  std::vector<uint8_t> bytes;
};

namespace ps2_runtime {

// The scratchpad of the initialised memory map, for code that holds no
// PS2Memory; null while there is none.
extern constinit std::atomic<uint8_t*> scratchpadBase;

// DMA-end interrupts waiting in the memory map's list (lets the drain return
// without taking the lock).
extern constinit std::atomic<uint32_t> pendingDmaInterrupts;

// Reports of wild primitives still to be printed by the GIF submission; 0
// keeps every GIF diagnostic off. The run loop arms it.
extern constinit std::atomic<int32_t> gifWildPrimitiveBudget;

// Where the memory map's log lines are kept besides standard output (the
// runtime log); null keeps them on standard output only.
using LogStore = void (*)(const std::string& text);
extern constinit std::atomic<LogStore> memoryLogStore;

}  // namespace ps2_runtime

class PS2Memory {
 public:
  // Sizes.
  static constexpr uint32_t kRdramSize = 0x2000000;
  static constexpr uint32_t kScratchpadSize = 0x4000;
  static constexpr uint32_t kGsMemorySize = 0x400000;
  static constexpr uint32_t kVu0Size = 0x1000;
  static constexpr uint32_t kVu1Size = 0x4000;
  static constexpr uint32_t kTlbEntries = 48;

  // Physical windows.
  static constexpr uint32_t kIoBase = 0x10000000;
  static constexpr uint32_t kIoSize = 0x10000;
  static constexpr uint32_t kVu0CodeBase = 0x11000000;
  static constexpr uint32_t kVu0DataBase = 0x11004000;
  static constexpr uint32_t kVu1CodeBase = 0x11008000;
  static constexpr uint32_t kVu1DataBase = 0x1100C000;
  static constexpr uint32_t kGsPrivBase = 0x12000000;
  static constexpr uint32_t kGsPrivSize = 0x2000;
  static constexpr uint32_t kVif0Fifo = 0x10004000;
  static constexpr uint32_t kVif1Fifo = 0x10005000;

  // The GS privileged block: 20 doublewords. Words 0-14 are the display
  // registers at 0x12000000 + 0x10 * i; 16 holds the vertical-blank count
  // (no guest address).
  static constexpr uint32_t kGsPrivWords = 20;
  enum GsPrivWord : uint32_t {
    kPmode = 0, kSmode1, kSmode2, kSrfsh, kSynch1, kSynch2, kSyncv, kDispfb1, kDisplay1,
    kDispfb2, kDisplay2, kExtbuf, kExtdata, kExtwrite, kBgcolor,
    kCsr = 15, kVblankCount = 16, kImr = 17, kBusdir = 18, kSiglblid = 19,
  };

  // Registers with rules.
  static constexpr uint32_t kIpuCmd = 0x10002000;
  static constexpr uint32_t kIpuCtrl = 0x10002010;
  static constexpr uint32_t kIpuBp = 0x10002020;
  static constexpr uint32_t kIpuTop = 0x10002030;
  static constexpr uint32_t kGifCtrl = 0x10003000;
  static constexpr uint32_t kGifMode = 0x10003010;
  static constexpr uint32_t kGifStat = 0x10003020;
  static constexpr uint32_t kVif0Regs = 0x10003800;
  static constexpr uint32_t kVif1Regs = 0x10003C00;
  static constexpr uint32_t kDmaVif0 = 0x10008000;
  static constexpr uint32_t kDmaVif1 = 0x10009000;
  static constexpr uint32_t kDmaGif = 0x1000A000;
  static constexpr uint32_t kDmaSprFrom = 0x1000D000;
  static constexpr uint32_t kDmaSprTo = 0x1000D400;
  static constexpr uint32_t kDCtrl = 0x1000E000;
  static constexpr uint32_t kDStat = 0x1000E010;

  // Offsets in a DMA channel's register block.
  static constexpr uint32_t kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30, kAsr0 = 0x40,
                            kAsr1 = 0x50, kSadr = 0x80;

  PS2Memory();
  ~PS2Memory();
  PS2Memory(const PS2Memory&) = delete;
  PS2Memory& operator=(const PS2Memory&) = delete;

  // Allocates and resets everything; false when an allocation failed.
  bool initialize();
  // Frees the memories; their pointers become null.
  void release();

  // Guest virtual to physical (for the scratchpad: the offset into it).
  // Throws on a TLB miss.
  uint32_t translate(uint32_t address) const;

  uint8_t read8(uint32_t address);
  uint32_t read32(uint32_t address);
  void write8(uint32_t address, uint8_t value);
  void write32(uint32_t address, uint32_t value);
  void write64(uint32_t address, uint64_t value);
  void write128(uint32_t address, const uint8_t* value);

  // The VU memory that holds [physical, physical + size), or null.
  uint8_t* vuWindow(uint32_t physical, uint32_t size, uint32_t& offset, uint32_t& windowSize);
  // The GS privileged register that holds the address, or null (CSR has none).
  uint64_t* gsPrivSlot(uint32_t address);
  // Loads and stores of the privileged block. The main thread reads the display
  // registers for each frame and the GS thread writes SIGLBLID while the guest's
  // thread reads and writes them: every access is a relaxed atomic of the whole
  // word (the half-word store keeps the other half).
  static void storePrivileged(uint64_t& slot, uint64_t value) {
    std::atomic_ref<uint64_t>(slot).store(value, std::memory_order_relaxed);
  }
  static uint64_t loadPrivileged(const uint64_t* slot) {
    return slot ? std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(slot)).load(std::memory_order_relaxed) : 0;
  }
  static void storePrivilegedHalf(uint64_t& slot, uint32_t halfOffset, uint32_t value) {
    const uint64_t old = std::atomic_ref<uint64_t>(slot).load(std::memory_order_relaxed);
    storePrivileged(slot, halfOffset ? (old & 0xFFFFFFFFull) | (uint64_t(value) << 32)
                                     : (old & 0xFFFFFFFF00000000ull) | value);
  }
  // CSR write by 32-bit half (halfOffset 0 low, 4 high).
  void writeCsr(uint32_t halfOffset, uint32_t value);
  // The 64-bit CSR write.
  void writeCsr64(uint64_t value);
  uint64_t csr() const { return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(gsPrivileged[kCsr])).load(); }

  [[noreturn]] static void throwOutOfBounds(const char* context, uint32_t address);

  void registerCodeRegion(uint32_t start, uint32_t end);
  void markCodeModified(uint32_t address, uint32_t size);

  // IO registers (0x10000000-0x1000FFFF and the GS privileged window).
  void writeIORegister(uint32_t address, uint32_t value);
  uint32_t readIORegister(uint32_t address);
  // What readIORegister would answer now, changing nothing: no stored start
  // bit is cleared, the timers are not caught up and a CSR read does not wait
  // for the GS. Any thread may call it while the game thread runs: it reads
  // the fixed register words of 0x10000000-0x1000FFFF (never the map of
  // other addresses) and the privileged block, each word whole, and gives 0
  // for every other address.
  uint32_t peekIORegister(uint32_t address) const;
  // The register file: the word last stored at an address, if any.
  bool storedIORegister(uint32_t address, uint32_t& value) const;
  void storeIORegister(uint32_t address, uint32_t value);
  // The stored word of a register (created as 0 when absent), for code that
  // writes registers without the side effects of a guest store. The address
  // stays valid until the register is cleared.
  uint32_t* ioRegister(uint32_t address) { return &ioEntry(address); }
  void clearIORegisters();
  // One stored register, as the register file lists them.
  struct StoredRegister {
    uint32_t address;
    uint32_t value;
  };
  // Every stored register in ascending address order (the list is emptied
  // first), and their number.
  void listIORegisters(std::vector<StoredRegister>& into) const;
  size_t storedIORegisterCount() const;
  // Forgets one stored register; false when none was stored there. A
  // pointer from ioRegister for it must not be used afterwards.
  bool eraseIORegister(uint32_t address);
  // Changes whenever the registers are cleared, to a value no memory had
  // before: code that keeps ioRegister pointers drops them when it moved.
  uint64_t ioRegisterGeneration() const { return ioGeneration_; }

  // EE timers: bit n of the result set when timer n raised an interrupt.
  // Cycles are gathered until the next timer event could be due; only then
  // are the timers stepped (every charge of guest code gathers its cycles
  // here, and advances once they are due).
  uint32_t advanceTimers(uint64_t eeCycles) {
    if (eeCycles != 0) watchTimers();  // gathered outside the scheduler's own charges
    return gatherTimerCycles(eeCycles) ? stepTimers() : 0;
  }
  // Only gathers: true once the timers must be stepped, which the next
  // advanceTimers (of any count, 0 too) then does.
  // (Interrupts held from a catch-up zero the threshold, so one compare covers them.)
  bool gatherTimerCycles(uint64_t eeCycles) {
    timerPendingCycles_ += eeCycles;
    return timerPendingCycles_ >= timerThreshold_;
  }
  // Cycles still to gather before the timers must be stepped (0: now).
  uint64_t cyclesToTimerStep() const {
    return timerPendingCycles_ >= timerThreshold_ ? 0 : timerThreshold_ - timerPendingCycles_;
  }
  // The EE scheduler's word for the cycle of its next look at the timers
  // (among others): zeroed, so that it looks again at the next charge, by
  // everything here that may bring their next step closer than it worked out.
  std::atomic<uint64_t>* timerWatch = nullptr;
  uint64_t cyclesToNextTimerEvent() const;
  // Zeroes the four timers and the catch-up state (start of a run).
  void resetTimers();

  // DMA controller.
  bool transferScratchpad(uint32_t channelBase, uint32_t chcr);
  void queueNormalTransfer(uint32_t channelBase, uint32_t guestAddress, uint32_t qwc);
  void processDmaQueues();
  void setChannelStatus(uint32_t channel);
  void queueDmaInterrupt(uint32_t channel);
  // Moves the pending DMA-end interrupts into the list (emptied first).
  void takePendingInterrupts(std::vector<uint32_t>& into);

  void submitGif(uint8_t path, const uint8_t* data, uint32_t size, bool flush, bool fromDirectHl);
  void flushDeferredPath3(bool flushBatch);

  // --- Members the runtime and its neighbours use directly. ---
  uint8_t* rdram = nullptr;
  uint8_t* scratchpad = nullptr;
  std::atomic<uint64_t> vu0MicrocodeWrites{0};
  // Channel starts the DMA controller let through (start bit written while
  // D_CTRL enables the controller).
  std::atomic<uint64_t> dmaStarts{0};
  std::atomic<uint64_t> vu1MicrocodeWrites{0};
  alignas(64) uint64_t gsPrivileged[kGsPrivWords] = {};
  uint8_t* gsMemory = nullptr;
  VifRegisters vif0Regs;
  VifRegisters vif1Regs;
  std::vector<TlbEntry> tlb;
  GifBatcher* gifBatcher = nullptr;
  // Used only while no batcher is set.
  std::function<void(const uint8_t* data, uint32_t size)> directGifSink;
  std::function<void(uint32_t startAddress, uint32_t top, uint32_t itop)> vu1StartCallback;
  std::function<void(uint32_t top, uint32_t itop)> vu1ContinueCallback;
  // Runs a VU1 microprogram that spent its call's budget on until it has
  // ended or stopped; VIF1 calls it before MPG, MSCAL, MSCALF, MSCNT and the
  // FLUSH codes act.
  std::function<void()> vu1FinishCallback;
  uint8_t* vu0Code = nullptr;
  uint8_t* vu0Data = nullptr;
  uint8_t* vu1Code = nullptr;
  uint8_t* vu1Data = nullptr;
  bool path3Masked = false;
  Vif1DirectState vif1Direct;
  // A command of each VIF whose data has not all arrived yet.
  VifHeldCommand vif0Held;
  VifHeldCommand vif1Held;
  std::vector<std::vector<uint8_t>> deferredPath3;
  std::vector<DmaPacket> gifQueue;
  std::vector<DmaPacket> vif0Queue;
  std::vector<DmaPacket> vif1Queue;
  std::mutex mutex;  // guards pendingInterrupts
  std::vector<uint32_t> pendingInterrupts;
  std::vector<CodeRegion> codeRegions;
  EeTimer timers[4];

 private:
  static bool scratchpadOffset(uint32_t address, uint32_t& offset) {
    if (address - 0x70000000u < kScratchpadSize) {
      offset = address - 0x70000000u;
      return true;
    }
    if ((address & 0x80000000u) && (address & 0x7FFFFFFFu) - 0x70000000u < kScratchpadSize) {
      offset = (address & 0x7FFFFFFFu) - 0x70000000u;
      return true;
    }
    return false;
  }

  // Translation for an address already known not to be a scratchpad one.
  uint32_t physical(uint32_t a) const {
    if (a - 0x20000000u < 0x20000000u) return a & 0x1FFFFFFu;
    if (a - 0x80000000u < 0x40000000u) return a & 0x1FFFFFFFu;
    if (a < 0xC0000000u) return a;
    return translateTlb(a);
  }
  uint32_t translateTlb(uint32_t address) const;
  void bumpMicrocode(const uint8_t* base);
  void logLine(const std::string& text) const;

  // Register file storage: a flat array over the IO window with a presence
  // bit per word, and a map for every other address.
  uint32_t& ioEntry(uint32_t address);
  uint32_t ioValue(uint32_t address) const;
  void writeVif1Register(uint32_t address, uint32_t value);
  bool timerRegister(uint32_t address, uint32_t& timer, uint32_t& reg) const;

  // Timer catch-up.
  void catchUpTimers();

  // DMA.
  void startChannel(uint32_t address, uint32_t chcr);
  void walkChain(uint32_t base, uint32_t chcr);
  void completeChannel(uint32_t channel);
  void processGifQueue(std::vector<DmaPacket>& queue, bool separate);
  void processVifQueue(std::vector<DmaPacket>& queue, bool vif1, bool separate);
  void recyclePackets(std::vector<DmaPacket>& queue);
  // Calls fn(pointer, length) for each contiguous piece of a normal transfer,
  // wrapping at the end of its memory.
  template <typename Fn>
  void forEachNormalPiece(const DmaPacket& packet, uint64_t length, Fn&& fn);
  void gifDiagnostics(uint8_t path, const uint8_t* data, uint32_t size);

  std::array<uint32_t, kIoSize / 4> ioWords_{};
  std::array<uint64_t, kIoSize / 4 / 64> ioPresent_{};
  std::unordered_map<uint32_t, uint32_t> ioOther_;
  static uint64_t nextIoGeneration();
  uint64_t ioGeneration_ = nextIoGeneration();

  uint32_t stepTimers();
  void watchTimers() {
    if (timerWatch != nullptr) timerWatch->store(0, std::memory_order_relaxed);
  }

  uint64_t timerPendingCycles_ = 0;
  uint64_t timerThreshold_ = 0;
  uint32_t timerPendingMask_ = 0;
};

// Reuse of transfer buffers, so that DMA does not allocate per transfer.
class PacketPool {
 public:
  static PacketPool& instance();
  std::vector<uint8_t> acquire();
  // Keeps the buffer for reuse when it fits the pool's limits, else frees it;
  // the caller's vector is left empty either way.
  void recycle(std::vector<uint8_t>& buffer);
  size_t spareCount();
  uint64_t spareCapacity();

  static constexpr size_t kMaxSpares = 16;
  static constexpr uint64_t kMaxBuffer = 0x2000000;
  static constexpr uint64_t kMaxTotal = 0x8000000;

 private:
  PacketPool();
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> spares_;
  uint64_t total_ = 0;
};

// Whether one queued chain buffer (by its data pointer and size) writes
// SIGNAL or FINISH, found while it was collected.
class PendingGifSignal {
 public:
  static PendingGifSignal& instance();
  void set(const uint8_t* data, size_t size, bool signal);
  // True when the record names this buffer; the flag is handed out and the
  // record cleared.
  bool take(const uint8_t* data, size_t size, bool& signal);
  void forget(const uint8_t* data);

 private:
  PendingGifSignal() = default;
  std::mutex mutex_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool signal_ = false;
};
