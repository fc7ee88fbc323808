// The DMA library stubs over the memory map's DMA controller.

#include "stubs/dma_stubs.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/guest_scheduler.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "stubs/stub_frame.h"

namespace ps2_stubs {

namespace {

using ps2_syscalls::detail::arg;

constexpr uint32_t kChcrOffset = 0x00, kMadrOffset = 0x10, kQwcOffset = 0x20, kTadrOffset = 0x30;
constexpr uint32_t kChcrStr = 0x100;
constexpr uint32_t kChcrTte = 0x40;
constexpr uint32_t kChcrNormalSend = 0x181;  // STR, TIE, DIR
constexpr uint32_t kChcrChainSend = 0x185;   // STR, TIE, chain, DIR
constexpr uint32_t kMaxQwc = 0xFFFF;
constexpr uint32_t kInterruptControllerDmac = 1;

// Null selects the memory map's own write. The pointer is atomic because it is swapped and read
// without the sync mutex.
constinit std::atomic<DmaRegisterWriter> gWriter{nullptr};

struct SyncState {
  std::mutex mutex;
  // A send stores 1 here rather than adding, so two sends without a sync between them still leave
  // a single pending answer.
  std::unordered_map<uint32_t, uint32_t> pending;  // channel base -> pending count
  uint32_t traced = 0;                             // sends traced so far
};

SyncState& syncState() {
  static SyncState state;
  return state;
}

bool isChannelBase(uint32_t value) {
  for (uint32_t base : kDmaChannelBases)
    if (base == value) return true;
  return false;
}

// The D_CTRL field a channel index maps to, from {index, value} rows.
struct FieldRow {
  uint8_t index;
  uint8_t value;
};
constexpr FieldRow kStallSource[] = {{5, 1}, {8, 2}, {3, 3}};
constexpr FieldRow kStallDrain[] = {{1, 1}, {2, 2}, {6, 3}};
constexpr FieldRow kMfifoDrain[] = {{1, 2}, {2, 3}};

// An index without a row gives 0, the field's "none" setting; callers therefore need no separate
// case for channels that cannot take the role.
template <size_t N>
uint32_t mapField(const FieldRow (&rows)[N], uint8_t index) {
  for (const FieldRow& r : rows)
    if (r.index == index) return r.value;
  return 0;
}

void logTrace(const std::string& line) { emitRuntimeLog(line + "\n"); }

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

// Shared body of both send entries. It programs the channel, lets the controller run its queues,
// records the pending sync, and only then raises the interrupts, so a handler that syncs already
// finds the entry.
void send(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool chain) {
  const uint32_t base = runtime ? resolveDmaChannel(rdram, arg(ctx, 0)) : 0;
  if (base == 0) return setReturn(ctx, -1);
  PS2Memory& memory = runtime->memory;
  const uint32_t address = dmaAddressForm(arg(ctx, 1));
  // The channel's TTE bit is the only part of the old CHCR that survives; the rest comes from the
  // send constants.
  const uint32_t tte = memory.readIORegister(base + kChcrOffset) & kChcrTte;

  uint32_t chcr, madr, qwc;
  if (chain) {
    chcr = tte | kChcrChainSend;
    // A chain send starts from TADR, so MADR and QWC begin at 0 and the tags supply them.
    madr = 0;
    qwc = 0;
  } else {
    chcr = tte | kChcrNormalSend;
    madr = address;
    const uint32_t size = arg(ctx, 2);
    // A size up to 0xFFFF is taken as a quadword count as it stands. A larger one is treated as
    // bytes and rounded up to quadwords: 0x20001 gives 0x2001. The result is capped to fit the
    // 16-bit count.
    qwc = size <= kMaxQwc ? size : std::min<uint32_t>((size + 15) >> 4, kMaxQwc);
  }
  writeDmaRegister(memory, base + kQwcOffset, qwc);
  writeDmaRegister(memory, base + kMadrOffset, madr);
  writeDmaRegister(memory, base + kTadrOffset, address);
  // CHCR must be written last: its STR bit starts the transfer, which reads the three registers
  // set above.
  writeDmaRegister(memory, base + kChcrOffset, chcr);
  memory.processDmaQueues();

  std::vector<uint32_t> interrupts;
  memory.takePendingInterrupts(interrupts);
  // If the controller reported no interrupt but STR has already dropped, the transfer is over, and
  // the end interrupt is supplied here for the first three channels. With STR still set nothing is
  // added, as the transfer has not finished.
  if (interrupts.empty() && (memory.readIORegister(base + kChcrOffset) & kChcrStr) == 0) {
    for (uint32_t index = 0; index < 3; ++index)
      if (kDmaChannelBases[index] == base) interrupts.push_back(index);
  }

  {
    SyncState& s = syncState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pending[base] = 1;
    if (s.traced < kDmaSendTraceLimit) {
      logTrace("[sceDmaSend] ch=0x" + hex(base) + " madr=0x" + hex(madr) + " qwc=0x" + hex(qwc) + " tadr=0x" +
               hex(address) + " chcr=0x" + hex(chcr));
      uint8_t head[16];
      // The first tag is logged only for chain sends on VIF1 and GIF, and only when its 16 bytes
      // can be read from guest memory.
      if (chain && (base == kDmaChannelBases[1] || base == kDmaChannelBases[2]) &&
          readGuestBytes(rdram, address, sizeof head, head)) {
        uint64_t tag;
        uint32_t w2, w3;
        std::memcpy(&tag, head, 8);
        std::memcpy(&w2, head + 8, 4);
        std::memcpy(&w3, head + 12, 4);
        // Field positions in the 64-bit tag: count in bits 0-15, id in 28-30, interrupt request in
        // 31, address in 32-62. A tag of 0x0010000070000004 shows count 4, id 7 and address
        // 0x100000.
        logTrace("[sceDmaSend:head] ch=0x" + hex(base) + " tagQwc=0x" + hex(tag & 0xFFFF) + " id=0x" +
                 hex((tag >> 28) & 7) + " irq=0x" + hex((tag >> 31) & 1) + " addr=0x" +
                 hex((tag >> 32) & 0x7FFFFFFF) + " w2=0x" + hex(w2) + " w3=0x" + hex(w3));
      }
      ++s.traced;
    }
  }

  // Raised after the sync mutex is released, so the scheduler is not entered while that lock is
  // held.
  if (GuestScheduler* scheduler = runtime->scheduler())
    for (uint32_t entry : interrupts) scheduler->raiseInterrupt(kInterruptControllerDmac, entry);
  setReturn(ctx, 0);
}

}  // namespace

// Tries the cheap readings first and guest memory last. 0x10009000 is returned unchanged, 2 gives
// 0x1000A000, and 0x10009010 is masked to 0x10009000. Anything else is taken as a record address,
// and 0 comes back if either needed read fails.
uint32_t resolveDmaChannel(uint8_t* rdram, uint32_t designator) {
  if (isChannelBase(designator)) return designator;
  if (designator < kDmaChannelBases.size()) return kDmaChannelBases[designator];
  if (isChannelBase(designator & ~0xFFu)) return designator & ~0xFFu;
  if (!rdram) return 0;
  for (uint32_t offset : {0u, 4u}) {
    uint8_t bytes[4];
    if (!readGuestBytes(rdram, designator + offset, 4, bytes)) return 0;
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    if (isChannelBase(word)) return word;
  }
  return 0;
}

uint32_t dmaAddressForm(uint32_t address) {
  const uint32_t low = address & 0x7FFFFFFFu;
  // The unsigned subtraction tests both ends of the window at once, because an address below it
  // wraps to a huge value. 0xF0000010 becomes 0x70000010 and passes; 0x80100000 fails and leaves
  // as 0x00100000.
  if (low - ps2_syscalls::kScratchpadWindow < ps2_syscalls::kScratchpadBytes) return low;
  return address & 0x1FFFFFFFu;
}

void setDmaRegisterWriter(DmaRegisterWriter writer) { gWriter.store(writer, std::memory_order_release); }

void writeDmaRegister(PS2Memory& memory, uint32_t address, uint32_t value) {
  if (DmaRegisterWriter w = gWriter.load(std::memory_order_acquire))
    w(memory, address, value);
  else
    memory.writeIORegister(address, value);
}

void dmaGetChannel(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  setReturn(ctx, static_cast<int32_t>(resolveDmaChannel(rdram, arg(ctx, 0))));
}

void dmaReset(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  if (runtime) {
    for (uint32_t reg : {kDmaCtrl, kDmaPcr, kDmaSqwc, kDmaRbor, kDmaRbsr, kDmaStadr})
      writeDmaRegister(runtime->memory, reg, 0);
    // The control register is cleared along with the others first, and its enable bit is set only
    // once they are all 0.
    writeDmaRegister(runtime->memory, kDmaCtrl, 1);
  }
  setReturn(ctx, 0);
}

// Checks the whole record before touching a register, so a refused environment changes nothing.
// The return value tells which byte was out of range: -1 to -4 for bytes 0 to 3, with -1 also
// covering an unreadable record.
void dmaPutEnvironment(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  uint8_t record[20];
  if (!rdram || !runtime || !readGuestBytes(rdram, arg(ctx, 0), sizeof record, record) || record[0] >= 10)
    return setReturn(ctx, -1);
  if (record[1] >= 10) return setReturn(ctx, -2);
  if (record[2] >= 10) return setReturn(ctx, -3);
  if (record[3] >= 7) return setReturn(ctx, -4);
  uint32_t words[4];
  std::memcpy(words, record + 4, sizeof words);

  PS2Memory& memory = runtime->memory;
  // Clears bits 2-7, the three channel fields filled below, and keeps the rest. Bytes 0, 1 and 2
  // holding 5, 2 and 1 give 0x10, 0x80 and 0x08, so 0x98 is merged in.
  uint32_t ctrl = memory.readIORegister(kDmaCtrl) & ~0xFCu;
  ctrl |= mapField(kMfifoDrain, record[2]) << 2;
  ctrl |= mapField(kStallSource, record[0]) << 4;
  ctrl |= mapField(kStallDrain, record[1]) << 6;
  if (record[3] == 0) {
    ctrl &= ~0x2u;
  } else {
    ctrl |= 0x2u;
    // Bytes 1 to 6 are stored as 0 to 5 in bits 8-10, since 0 already means that release is off.
    // On that path the old cycle bits stay but have no effect while bit 1 is clear.
    ctrl = (ctrl & ~0x700u) | (uint32_t{record[3] - 1u} << 8);
  }
  writeDmaRegister(memory, kDmaCtrl, ctrl);
  writeDmaRegister(memory, kDmaPcr, words[0]);
  writeDmaRegister(memory, kDmaSqwc, words[1]);
  writeDmaRegister(memory, kDmaRbor, words[2]);
  writeDmaRegister(memory, kDmaRbsr, words[3]);
  setReturn(ctx, 0);
}

void sceDmaSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { send(rdram, ctx, runtime, true); }

void dmaSendImmediate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { send(rdram, ctx, runtime, false); }

// A waiting call drops the pending entry and returns 0 without blocking. A poll straight after a
// send returns 1 even if the transfer has ended, uses up the entry, and later polls report the
// channel's real STR bit.
void dmaSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t base = runtime ? resolveDmaChannel(rdram, arg(ctx, 0)) : 0;
  if (base == 0) return setReturn(ctx, -1);
  const bool poll = arg(ctx, 1) != 0;
  bool hadPending = false;
  {
    SyncState& s = syncState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.pending.find(base);
    if (it != s.pending.end() && it->second != 0) {
      hadPending = true;
      if (!poll || --it->second == 0) s.pending.erase(it);
    }
  }
  const uint32_t chcr = runtime->memory.readIORegister(base + kChcrOffset);
  if (hadPending) return setReturn(ctx, poll ? 1 : 0);
  setReturn(ctx, poll && (chcr & kChcrStr) ? 1 : 0);
}

void sceDmaRecv(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDmaRecv", ctx); }
void sceDmaRecvN(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDmaRecvN", ctx); }
void sceDmaRecvI(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDmaRecvI", ctx); }
void sceDmaWatch(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDmaWatch", ctx); }
void sceDmaPause(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDmaPause", ctx); }

void resetDmaLibraryState() {
  SyncState& s = syncState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pending.clear();
  s.traced = 0;
}

uint32_t dmaPendingSyncs(uint32_t channelBase) {
  SyncState& s = syncState();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.pending.find(channelBase);
  return it == s.pending.end() ? 0 : it->second;
}

}  // namespace ps2_stubs
