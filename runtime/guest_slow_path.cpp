// The slow road of guest memory access: hardware addresses and faults. Every
// fault becomes an address error on the context instead of a host failure.

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "gs/gs_worker_services.h"
#include "platform/bytes.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/ps2_runtime.h"

namespace {

// These are the MIPS exception codes for address errors on load and on store.
constexpr uint32_t kAddressErrorLoad = 4;
constexpr uint32_t kAddressErrorStore = 5;

// Leaves the try block of the calling accessor; the catch there drops the text and raises the
// address error.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void throwUnaligned(const char* prefix, uint32_t address) {
  char text[96];
  std::snprintf(text, sizeof text, "%s0x%x", prefix, address);
  throw std::runtime_error(text);
}

// The unsigned subtraction checks both bounds at once, since an address below the base wraps to a
// huge value. The second test accepts the same range with the top bit set, so 0xF0000010 gives
// offset 0x10.
bool scratchpadOffset(uint32_t a, uint32_t& offset) {
  if (a - 0x70000000u <= 0x3FFFu) {
    offset = a - 0x70000000u;
    return true;
  }
  if ((a & 0x80000000u) && (a & 0x7FFFFFFFu) - 0x70000000u <= 0x3FFFu) {
    offset = (a & 0x7FFFFFFFu) - 0x70000000u;
    return true;
  }
  return false;
}

using zant::bytes::load;
using zant::bytes::store;

// Without a context the fault leaves no trace beyond the accessor's result: a load still returns 0
// and a store simply ends.
[[gnu::cold]] void fault(R5900Context* ctx, uint32_t code) {
  if (ctx != nullptr) ctx->enterException(code, false);
}

// The window test keeps only the low 25 address bits, so a store to scratchpad address 0x70000010
// also hits a watch on RDRAM offset 0x10.
void watch(R5900Context* ctx, uint32_t a, uint32_t size, uint64_t low, uint64_t high, const char* tag) {
  if (zant::debug::writeTouchesWatch(a, size)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, size, low, high, tag, ctx);
}

// Takes the stored value instead of going through readIORegister; a register with no entry counts
// as 0. The result is 64 bits wide so that guestRead64 can shift it into the upper half.
uint64_t registerEntry(PS2Memory& memory, uint32_t address) {
  uint32_t value = 0;
  return memory.storedIORegister(address, value) ? value : 0;
}

// Reads `size` bytes of scratchpad, RDRAM or VU memory at `a` into `out`;
// false when `a` is in none of them. Throws past the end of a region.
bool readPlain(PS2Memory& memory, uint32_t a, uint32_t size, void* out, const char* scratchName,
               const char* rdramName, const char* vuName) {
  uint32_t off;
  // Scratchpad is tested on the raw address, before translate. Alignment is not checked here; the
  // accessors do that first.
  if (scratchpadOffset(a, off)) {
    if (off + size > PS2Memory::kScratchpadSize) PS2Memory::throwOutOfBounds(scratchName, a);
    std::memcpy(out, memory.scratchpad + off, size);
    return true;
  }
  const uint32_t p = memory.translate(a);
  if (p < PS2Memory::kRdramSize) {
    if (p + size > PS2Memory::kRdramSize) PS2Memory::throwOutOfBounds(rdramName, a);
    std::memcpy(out, memory.rdram + p, size);
    return true;
  }
  uint32_t window;
  if (const uint8_t* base = memory.vuWindow(p, size, off, window)) {
    if (off + size > window) PS2Memory::throwOutOfBounds(vuName, a);
    std::memcpy(out, base + off, size);
    return true;
  }
  return false;
}

}  // namespace

// Like the other accessors, catches everything thrown by the memory object, so no host exception
// reaches generated code. A failed load returns 0 with the exception already entered on the
// context.
uint8_t PS2Runtime::guestRead8(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a) {
  try {
    return runtime->memory.read8(a);
  } catch (...) {
    fault(ctx, kAddressErrorLoad);
    return 0;
  }
}

uint16_t PS2Runtime::guestRead16(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a) {
  try {
    if (a & 1) throwUnaligned("Unaligned 16-bit read at address: ", a);
    PS2Memory& memory = runtime->memory;
    uint16_t value;
    if (readPlain(memory, a, 2, &value, "read16 scratchpad", "read16 rdram", "read16 vu")) return value;
    const uint32_t p = memory.translate(a);
    // IO registers are read as whole words, so a halfword at offset 2 reads the word at offset 0
    // and shifts it right by 16. An address outside every region gives 0 without a fault.
    if (p - PS2Memory::kIoBase < PS2Memory::kIoSize)
      return static_cast<uint16_t>(memory.readIORegister(p & ~3u) >> ((p & 2) ? 16 : 0));
    return 0;
  } catch (...) {
    fault(ctx, kAddressErrorLoad);
    return 0;
  }
}

uint32_t PS2Runtime::guestRead32(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a) {
  try {
    return runtime->memory.read32(a);
  } catch (...) {
    fault(ctx, kAddressErrorLoad);
    return 0;
  }
}

uint64_t PS2Runtime::guestRead64(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a) {
  try {
    if (a & 7) throwUnaligned("Unaligned 64-bit read at address: ", a);
    PS2Memory& memory = runtime->memory;
    if (a - PS2Memory::kGsPrivBase < PS2Memory::kGsPrivSize) {
      // Offset 0x1000 is the GS CSR. The wait for the GS worker must come before the read, and the
      // other privileged registers are loaded without it.
      if (((a - PS2Memory::kGsPrivBase) & ~7u) == 0x1000) {
        GsWorker::instance().waitForLag(EeWaitSite::CsrRead);
        return memory.csr();
      }
      return PS2Memory::loadPrivileged(memory.gsPrivSlot(a));
    }
    uint64_t value;
    if (readPlain(memory, a, 8, &value, "read64 scratchpad", "read64 rdram", "read64 vu")) return value;
    // Both words come from the stored entries, the one at a being the low half: 0x11111111 at a
    // and 2 at a + 4 give 0x0000000211111111.
    if (a - PS2Memory::kIoBase < PS2Memory::kIoSize)
      return registerEntry(memory, a) | (registerEntry(memory, a + 4) << 32);
    // Whatever is left is read as two words, and an exception from either one faults the whole
    // load.
    const uint64_t low = memory.read32(a);
    const uint64_t high = memory.read32(a + 4);
    return low | (high << 32);
  } catch (...) {
    fault(ctx, kAddressErrorLoad);
    return 0;
  }
}

Reg128 PS2Runtime::guestRead128(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a) {
  Reg128 value{};
  try {
    if (a & 15) throwUnaligned("Unaligned 128-bit read at address: ", a);
    // A quadword outside scratchpad, RDRAM and VU memory reads as zero and raises no fault.
    if (!readPlain(runtime->memory, a, 16, value.u8, "read128 scratchpad", "read128 rdram", "read128 vu"))
      value.u128 = 0;
    return value;
  } catch (...) {
    fault(ctx, kAddressErrorLoad);
    value.u128 = 0;
    return value;
  }
}

void PS2Runtime::guestWrite8(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a, uint8_t v) {
  try {
    // The watch runs before the write, so a store that then faults has still been reported.
    watch(ctx, a, 1, v, 0, "WRITE8");
    runtime->memory.write8(a, v);
  } catch (...) {
    fault(ctx, kAddressErrorStore);
  }
}

void PS2Runtime::guestWrite16(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a, uint16_t v) {
  try {
    watch(ctx, a, 2, v, 0, "WRITE16");
    if (a & 1) throwUnaligned("Unaligned 16-bit write at address: ", a);
    PS2Memory& memory = runtime->memory;
    uint32_t off;
    if (scratchpadOffset(a, off)) {
      if (off + 2 > PS2Memory::kScratchpadSize) PS2Memory::throwOutOfBounds("write16 scratchpad", a);
      store<uint16_t>(memory.scratchpad + off, v);
      return;
    }
    const uint32_t p = memory.translate(a);
    if (p < PS2Memory::kRdramSize) {
      if (p + 2 > PS2Memory::kRdramSize) PS2Memory::throwOutOfBounds("write16 rdram", a);
      store<uint16_t>(memory.rdram + p, v);
      return;
    }
    uint32_t window;
    if (uint8_t* base = memory.vuWindow(p, 2, off, window)) {
      if (off + 2 > window) PS2Memory::throwOutOfBounds("write16 vu", a);
      store<uint16_t>(base + off, v);
      // Only writes to micro code memory raise these counters, once per store and after the bytes
      // are in place; VU data memory leaves them alone.
      if (base == memory.vu0Code)
        memory.vu0MicrocodeWrites.fetch_add(1);
      else if (base == memory.vu1Code)
        memory.vu1MicrocodeWrites.fetch_add(1);
      return;
    }
    if (p - PS2Memory::kIoBase < PS2Memory::kIoSize) {
      const uint32_t word = p & ~3u;
      const unsigned shift = (p & 2) ? 16 : 0;
      // Registers are written as whole words, so the other half is filled in from the stored
      // entry: writing 0x1234 at offset 2 over 0xAAAABBBB sends 0x1234BBBB.
      const uint32_t merged =
          (static_cast<uint32_t>(registerEntry(memory, word)) & ~(0xFFFFu << shift)) | (uint32_t(v) << shift);
      memory.writeIORegister(word, merged);
    }
  } catch (...) {
    fault(ctx, kAddressErrorStore);
  }
}

void PS2Runtime::guestWrite32(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a, uint32_t v) {
  try {
    watch(ctx, a, 4, v, 0, "WRITE32");
    runtime->memory.write32(a, v);
  } catch (...) {
    fault(ctx, kAddressErrorStore);
    return;
  }
  // Runs only after a successful write, since it may have raised interrupts. It stands outside the
  // try so that an exception from it is not turned into a store address error.
  runtime->drainPendingInterrupts();
}

void PS2Runtime::guestWrite64(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a, uint64_t v) {
  try {
    watch(ctx, a, 8, v, 0, "WRITE64");
    runtime->memory.write64(a, v);
  } catch (...) {
    fault(ctx, kAddressErrorStore);
  }
}

void PS2Runtime::guestWrite128(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t a, const uint8_t* value) {
  try {
    // The value points to 16 bytes; the first eight are the low half in the report.
    watch(ctx, a, 16, load<uint64_t>(value), load<uint64_t>(value + 8), "WRITE128");
    runtime->memory.write128(a, value);
  } catch (...) {
    fault(ctx, kAddressErrorStore);
  }
}
