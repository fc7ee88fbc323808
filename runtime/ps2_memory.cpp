/*
 * Serves the guest's loads and stores by testing each address against a fixed series of windows:
 * the GS privileged block first where a method handles it, then the scratchpad, RDRAM, the VU
 * memories and the IO registers. An address that fits no window reads as 0 and drops the write,
 * while misaligned accesses and TLB misses throw. Stores also leave traces that other code can
 * watch, such as the microcode counters and the modified bits of code regions. initialize() must
 * have succeeded before the first access, because the scratchpad and RDRAM paths use their
 * pointers unchecked.
 */
#include "runtime/ps2_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "gs/gs_worker_services.h"
#include "platform/bytes.h"

namespace ps2_runtime {
constinit std::atomic<uint8_t*> scratchpadBase{nullptr};
constinit std::atomic<uint32_t> pendingDmaInterrupts{0};
constinit std::atomic<LogStore> memoryLogStore{nullptr};
}  // namespace ps2_runtime

namespace {

// Out of line and cold, so that an accessor's normal path holds no more than a test and a call.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void throwWithAddress(const char* prefix, uint32_t address) {
  char text[128];
  std::snprintf(text, sizeof text, "%s0x%x", prefix, address);
  throw std::runtime_error(text);
}

// The block must go back through std::free, as release() does. A failed allocation becomes
// bad_alloc, which initialize() turns into a false result.
uint8_t* allocateZeroed(size_t size) {
  void* p = std::calloc(size, 1);
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

using zant::bytes::load;
using zant::bytes::store;

}  // namespace

PS2Memory::PS2Memory() = default;

PS2Memory::~PS2Memory() {
  // The signal record names a buffer by its data pointer, so buffers about to be freed have to be
  // forgotten first; a later allocation at the same address could otherwise match the record.
  PendingGifSignal& signal = PendingGifSignal::instance();
  for (const DmaPacket& packet : gifQueue) signal.forget(packet.bytes.data());
  for (const DmaPacket& packet : vif1Queue) signal.forget(packet.bytes.data());
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The counter is shared by the whole process, so just this memory's share is taken off.
    // Storing 0 would hide interrupts that another PS2Memory still has listed.
    ps2_runtime::pendingDmaInterrupts.fetch_sub(static_cast<uint32_t>(pendingInterrupts.size()));
    pendingInterrupts.clear();
  }
  release();
}

void PS2Memory::release() {
  // A failed compare_exchange_strong overwrites its first argument, hence the copy instead of the
  // member. The global is cleared only while it still points at this scratchpad, so a pointer
  // published by another memory survives.
  uint8_t* mine = scratchpad;
  if (mine) ps2_runtime::scratchpadBase.compare_exchange_strong(mine, nullptr);
  // std::free accepts null and each pointer is nulled afterwards, so release() may run twice or
  // after an initialize() that stopped halfway.
  for (uint8_t** p : {&rdram, &scratchpad, &gsMemory, &vu0Code, &vu0Data, &vu1Code, &vu1Data}) {
    std::free(*p);
    *p = nullptr;
  }
}

bool PS2Memory::initialize() {
  release();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ps2_runtime::pendingDmaInterrupts.fetch_sub(static_cast<uint32_t>(pendingInterrupts.size()));
    pendingInterrupts.clear();
  }
  codeRegions.clear();
  path3Masked = false;
  deferredPath3.clear();
  vif1Direct.clear();
  vif0Held.clear();
  vif1Held.clear();
  resetTimers();
  try {
    rdram = allocateZeroed(kRdramSize);
    scratchpad = allocateZeroed(kScratchpadSize);
    ps2_runtime::scratchpadBase.store(scratchpad);
    tlb.assign(kTlbEntries, TlbEntry{});
    clearIORegisters();
    for (uint32_t i = 0; i < kGsPrivWords; ++i) storePrivileged(gsPrivileged[i], 0);
    storePrivileged(gsPrivileged[kImr], 0x7F00);
    storePrivileged(gsPrivileged[kDispfb1], 0x1400);
    storePrivileged(gsPrivileged[kDispfb2], 0x1400);
    storePrivileged(gsPrivileged[kDisplay1], 0x001BF27F00000000ull);
    storePrivileged(gsPrivileged[kDisplay2], 0x001BF27F00000000ull);
    gsMemory = allocateZeroed(kGsMemorySize);
    vu0Code = allocateZeroed(kVu0Size);
    vu0Data = allocateZeroed(kVu0Size);
    vu1Code = allocateZeroed(kVu1Size);
    vu1Data = allocateZeroed(kVu1Size);
    // The counters are raised, not reset, so code that compares them with an earlier value notices
    // that the VU code memory was replaced.
    vu0MicrocodeWrites.fetch_add(1);
    vu1MicrocodeWrites.fetch_add(1);
    vif0Regs = VifRegisters{};
    vif1Regs = VifRegisters{};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error initializing PS2 memory: %s\n", e.what());
    // Frees whatever was allocated before the failure and takes the scratchpad pointer back out of
    // the global.
    release();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Translation

uint32_t PS2Memory::translate(uint32_t a) const {
  uint32_t offset;
  // The result does not tell which memory it belongs to: 0x70000010 gives 0x10, and so does RDRAM
  // address 0x10. A caller that must tell them apart has to test the address itself.
  if (scratchpadOffset(a, offset)) return offset;
  return physical(a);
}

// The first valid entry that matches wins. The mask selects the bits kept from the address: with
// pageMask 0 it is 0xFFF, so an entry with entryHi 0xC0000000 and pfn 0x100 turns 0xC0000123 into
// 0x100123.
uint32_t PS2Memory::translateTlb(uint32_t a) const {
  for (const TlbEntry& e : tlb) {
    if (!e.valid) continue;
    const uint32_t mask = (e.pageMask & 0x1FFE000u) | 0xFFFu;
    if ((a & ~mask) == (e.entryHi & ~mask)) return (a & mask) | (e.pfn << 12);
  }
  throwWithAddress("TLB miss for address: ", a);
}

[[noreturn]] void PS2Memory::throwOutOfBounds(const char* context, uint32_t address) {
  char text[160];
  std::snprintf(text, sizeof text, "%s out-of-bounds at address: 0x%x", context, address);
  throw std::runtime_error(text);
}

// ---------------------------------------------------------------------------
// VU windows and GS privileged registers

uint8_t* PS2Memory::vuWindow(uint32_t p, uint32_t size, uint32_t& offset, uint32_t& windowSize) {
  // Unsigned subtraction wraps for addresses below the base, so the one compare that follows
  // rejects both sides of the window.
  const uint32_t rel = p - kVu0CodeBase;
  if (rel >= 0x10000) return nullptr;
  // 0x11000000 VU0 micro, 0x11004000 VU0 data, 0x11008000 VU1 micro,
  // 0x1100C000 VU1 data: one 16 KiB slot each.
  const uint32_t slot = rel >> 14;
  // Slots 2 and 3 are VU1's, which the VU1 worker may be using, so the wait comes before their
  // pointer is handed out.
  if (slot >= 2) Vu1Worker::instance().waitIdleCounted(EeWaitSite::Vu1Memory);
  uint8_t* const bases[4] = {vu0Code, vu0Data, vu1Code, vu1Data};
  uint8_t* base = bases[slot];
  const uint32_t within = rel & 0x3FFF;
  const uint32_t limit = slot < 2 ? kVu0Size : kVu1Size;
  // VU0 fills just the first 4 KiB of its slot: 0x11001000 gives within = 0x1000, equal to the
  // limit, and so null. Subtracting from the limit cannot overflow, and the outputs stay untouched
  // on failure.
  if (!base || within >= limit || limit - within < size) return nullptr;
  offset = within;
  windowSize = limit;
  return base;
}

void PS2Memory::bumpMicrocode(const uint8_t* base) {
  if (base == vu0Code)
    vu0MicrocodeWrites.fetch_add(1);
  else if (base == vu1Code)
    vu1MicrocodeWrites.fetch_add(1);
}

uint64_t* PS2Memory::gsPrivSlot(uint32_t a) {
  if (a - kGsPrivBase >= kGsPrivSize) return nullptr;
  // Both halves of a doubleword find the same slot: 0x12000074 gives d = 0x70 and index 7,
  // kDispfb1. 0x12000078 gives null because display registers sit 16 bytes apart. CSR at 0x1000
  // also gives null, which keeps its stores on the writeCsr() path.
  const uint32_t d = (a - kGsPrivBase) & ~7u;
  if (d < 0xF0 && (d & 0xF) == 0) return &gsPrivileged[d >> 4];
  switch (d) {
    case 0x1010: return &gsPrivileged[kImr];
    case 0x1040: return &gsPrivileged[kBusdir];
    case 0x1080: return &gsPrivileged[kSiglblid];
    default: return nullptr;
  }
}

void PS2Memory::writeCsr(uint32_t halfOffset, uint32_t value) {
  std::atomic_ref<uint64_t> reg(gsPrivileged[kCsr]);
  uint64_t cur = reg.load();
  uint64_t next;
  // Another thread may change CSR between the load and the exchange; a failed exchange reloads cur
  // and the new value is worked out again, so that change is not lost.
  do {
    if (halfOffset & 4) {
      next = (cur & 0xFFFFFFFFull) | (uint64_t(value) << 32);
    } else {
      // Writing 1 to bit 0 or 1 clears it and writing 0 keeps it: with both set, a value of 1
      // leaves 3 & ~1 = 2. A written 1 never sets either bit.
      const uint64_t events = cur & 3 & ~uint64_t(value);
      next = (cur & 0xFFFFFFFF00000000ull) | (value & ~3u) | events;
    }
  } while (!reg.compare_exchange_weak(cur, next));
}

void PS2Memory::writeCsr64(uint64_t value) {
  std::atomic_ref<uint64_t> reg(gsPrivileged[kCsr]);
  uint64_t cur = reg.load();
  uint64_t next;
  do {
    // Same rule for bits 0 and 1 as in writeCsr(), with both halves replaced in one exchange so
    // that no reader sees a mix of old and new.
    next = (value & ~3ull) | (cur & 3 & ~value);
  } while (!reg.compare_exchange_weak(cur, next));
}

// ---------------------------------------------------------------------------
// Accesses

uint8_t PS2Memory::read8(uint32_t a) {
  uint32_t off;
  if (scratchpadOffset(a, off)) return scratchpad[off];
  const uint32_t p = physical(a);
  if (p < kRdramSize) return rdram[p];
  uint32_t window;
  if (uint8_t* base = vuWindow(p, 1, off, window)) return base[off];
  // IO registers are read as whole words, so a byte read has the side effects of a word read. For
  // an address ending in 2 the shift is 16.
  if (p - kIoBase < kIoSize) return static_cast<uint8_t>(readIORegister(p & ~3u) >> (8 * (p & 3)));
  return 0;
}

uint32_t PS2Memory::read32(uint32_t a) {
  if (a & 3) throwWithAddress("Unaligned 32-bit read at address: ", a);
  if (a - kGsPrivBase < kGsPrivSize) {
    // The alignment test leaves 0 or 4 in the low three bits, so the shift is 0 or 32 and picks
    // the low or high half.
    const unsigned shift = 8 * (a & 7);
    if ((a & ~7u) == kGsPrivBase + 0x1000) {
      GsWorker::instance().waitForLag(EeWaitSite::CsrRead);
      return static_cast<uint32_t>(csr() >> shift);
    }
    return static_cast<uint32_t>(loadPrivileged(gsPrivSlot(a)) >> shift);
  }
  uint32_t off;
  if (scratchpadOffset(a, off)) {
    if (off + 4 > kScratchpadSize) throwOutOfBounds("read32 scratchpad", a);
    return load<uint32_t>(scratchpad + off);
  }
  const uint32_t p = physical(a);
  if (p < kRdramSize) {
    if (p + 4 > kRdramSize) throwOutOfBounds("read32 rdram", a);
    return load<uint32_t>(rdram + p);
  }
  uint32_t window;
  if (uint8_t* base = vuWindow(p, 4, off, window)) {
    if (off + 4 > window) throwOutOfBounds("read32 vu", a);
    return load<uint32_t>(base + off);
  }
  if (p - kIoBase < kIoSize) return readIORegister(p);
  return 0;
}

void PS2Memory::write8(uint32_t a, uint8_t value) {
  uint32_t off;
  if (scratchpadOffset(a, off)) {
    scratchpad[off] = value;
    return;
  }
  const uint32_t p = physical(a);
  if (p < kRdramSize) {
    rdram[p] = value;
    return;
  }
  uint32_t window;
  if (uint8_t* base = vuWindow(p, 1, off, window)) {
    base[off] = value;
    // Counted after the store, so the new bytes are in place by the time the counter moves. VU
    // data memory matches neither code pointer and counts nothing.
    bumpMicrocode(base);
    return;
  }
  if (p - kIoBase < kIoSize) {
    const uint32_t word = p & ~3u;
    const unsigned shift = 8 * (p & 3);
    // The other three bytes come from the stored word and not from readIORegister(), since a
    // register read can clear a start bit or catch up the timers. The merged word then acts like a
    // full 32-bit store.
    const uint32_t merged = (ioValue(word) & ~(0xFFu << shift)) | (uint32_t(value) << shift);
    writeIORegister(word, merged);
  }
}

void PS2Memory::write32(uint32_t a, uint32_t value) {
  if (a & 3) throwWithAddress("Unaligned 32-bit write at address: ", a);
  if (a - kGsPrivBase < kGsPrivSize) {
    if ((a & ~7u) == kGsPrivBase + 0x1000) {
      // Only a low-half store that clears bit 0 or 1 depends on what the GS has raised so far, so
      // other CSR stores skip the wait.
      if (!(a & 4) && (value & 3) && gsLagFrames() != 0) GsWorker::instance().waitForLag(EeWaitSite::CsrRead);
      writeCsr(a & 7, value);
      return;
    }
    if (uint64_t* slot = gsPrivSlot(a)) storePrivilegedHalf(*slot, a & 4, value);
    return;
  }
  uint32_t off;
  if (scratchpadOffset(a, off)) {
    if (off + 4 > kScratchpadSize) throwOutOfBounds("write32 scratchpad", a);
    store<uint32_t>(scratchpad + off, value);
    return;
  }
  const uint32_t p = physical(a);
  if (p < kRdramSize) {
    // Regions are compared with the guest address, not the physical one, so a region has to be
    // registered with the addresses the guest stores through.
    if (!codeRegions.empty()) markCodeModified(a, 4);
    if (p + 4 > kRdramSize) throwOutOfBounds("write32 rdram", a);
    store<uint32_t>(rdram + p, value);
    return;
  }
  uint32_t window;
  if (uint8_t* base = vuWindow(p, 4, off, window)) {
    if (off + 4 > window) throwOutOfBounds("write32 vu", a);
    store<uint32_t>(base + off, value);
    bumpMicrocode(base);
    return;
  }
  if (p - kIoBase < kIoSize) writeIORegister(p, value);
}

void PS2Memory::write64(uint32_t a, uint64_t value) {
  if (a & 7) throwWithAddress("Unaligned 64-bit write at address: ", a);
  if (a - kGsPrivBase < kGsPrivSize) {
    if (a == kGsPrivBase + 0x1000) {
      if ((value & 3) && gsLagFrames() != 0) GsWorker::instance().waitForLag(EeWaitSite::CsrRead);
      writeCsr64(value);
      return;
    }
    if (uint64_t* slot = gsPrivSlot(a)) storePrivileged(*slot, value);
    return;
  }
  uint32_t off;
  if (scratchpadOffset(a, off)) {
    if (off + 8 > kScratchpadSize) throwOutOfBounds("write64 scratchpad", a);
    store<uint64_t>(scratchpad + off, value);
    return;
  }
  const uint32_t p = physical(a);
  if (p < kRdramSize) {
    if (!codeRegions.empty()) markCodeModified(a, 8);
    if (p + 8 > kRdramSize) throwOutOfBounds("write64 rdram", a);
    store<uint64_t>(rdram + p, value);
    return;
  }
  uint32_t window;
  if (uint8_t* base = vuWindow(p, 8, off, window)) {
    if (off + 8 > window) throwOutOfBounds("write64 vu", a);
    store<uint64_t>(base + off, value);
    bumpMicrocode(base);
    return;
  }
  if (p - kIoBase < kIoSize) {
    // The low word goes first, so its register effects have happened before the high word is
    // written.
    write32(a, static_cast<uint32_t>(value));
    write32(a + 4, static_cast<uint32_t>(value >> 32));
  }
}

void PS2Memory::write128(uint32_t a, const uint8_t* value) {
  if (a & 15) throwWithAddress("Unaligned 128-bit write at address: ", a);
  uint32_t off;
  if (scratchpadOffset(a, off)) {
    if (off + 16 > kScratchpadSize) throwOutOfBounds("write128 scratchpad", a);
    std::memcpy(scratchpad + off, value, 16);
    return;
  }
  const uint32_t p = physical(a);
  // Both FIFO addresses lie inside the IO window, so this test must come before it; otherwise the
  // quadword would be split into plain register writes.
  if (p == kVif0Fifo || p == kVif1Fifo) {
    uint8_t copy[16];
    std::memcpy(copy, value, 16);
    if (p == kVif0Fifo)
      Vif0::process(*this, copy, 16);
    else
      Vif1::process(*this, copy, 16);
    return;
  }
  if (p < kRdramSize) {
    if (!codeRegions.empty()) markCodeModified(a, 16);
    if (p + 16 > kRdramSize) throwOutOfBounds("write128 rdram", a);
    std::memcpy(rdram + p, value, 16);
    return;
  }
  uint32_t window;
  if (uint8_t* base = vuWindow(p, 16, off, window)) {
    if (off + 16 > window) throwOutOfBounds("write128 vu", a);
    std::memcpy(base + off, value, 16);
    bumpMicrocode(base);
    return;
  }
  if (p - kIoBase < kIoSize) {
    write64(a, load<uint64_t>(value));
    write64(a + 8, load<uint64_t>(value + 8));
  }
}

// ---------------------------------------------------------------------------
// Code regions

void PS2Memory::logLine(const std::string& text) const {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Loaded once into a local, so a store function removed by another thread between test and call
  // cannot turn into a call through null.
  if (ps2_runtime::LogStore storeFn = ps2_runtime::memoryLogStore.load()) storeFn(text);
}

void PS2Memory::registerCodeRegion(uint32_t start, uint32_t end) {
  if (start >= end) {
    std::fprintf(stderr, "Ignoring invalid code region: start=0x%x end=0x%x\n", start, end);
    return;
  }
  if (end - start > kRdramSize) {
    std::fprintf(stderr, "Ignoring oversized code region: start=0x%x end=0x%x\n", start, end);
    return;
  }
  // Only an identical pair counts as a duplicate. Overlapping regions with other bounds are kept
  // side by side, and a store marks each of them.
  for (const CodeRegion& r : codeRegions)
    if (r.start == start && r.end == end) return;
  CodeRegion region;
  region.start = start;
  region.end = end;
  // Rounds up to whole words, so a region of 10 bytes gets (10 + 3) / 4 = 3 bits.
  region.modified.assign((uint64_t(end) - start + 3) / 4, false);
  codeRegions.push_back(std::move(region));
  char text[96];
  std::snprintf(text, sizeof text, "Registered code region: %x - %x", start, end);
  logLine(text);
}

void PS2Memory::markCodeModified(uint32_t address, uint32_t size) {
  // 64-bit bounds keep the end from wrapping: 16 bytes at 0xFFFFFFF0 end at 0x100000000, not at 0.
  const uint64_t lo = address;
  const uint64_t hi = uint64_t(address) + size;
  for (CodeRegion& r : codeRegions) {
    if (hi <= r.start || lo >= r.end) continue;
    // Clips the store to the region. A 16-byte store at 0x1000 into a region starting at 0x1004
    // visits 0x1004, 0x1008 and 0x100C, which are bits 0 to 2.
    for (uint64_t w = lo > r.start ? lo : r.start; w < (hi < r.end ? hi : r.end); w += 4) {
      const uint64_t bit = (w - r.start) / 4;
      if (bit < r.modified.size()) r.modified[bit] = true;
      char text[64];
      std::snprintf(text, sizeof text, "Marked code at %x as modified", static_cast<uint32_t>(w));
      logLine(text);
    }
  }
}
