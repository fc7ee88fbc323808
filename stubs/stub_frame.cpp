// The stub frame's readers, the guest address helpers, the size clamp and the
// write-watch report.

#include "stubs/stub_frame.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/ps2_runtime.h"

namespace ps2_stubs {

uint32_t argumentWord(uint8_t* rdram, PS2Runtime* runtime, const R5900Context* ctx, int n) {
  if (n < kRegisterArgumentWords) return ps2_syscalls::detail::arg(ctx, n);
  const uint32_t sp = ctx->r[29].u32[0];
  // Word 9, for example, lies at sp + 20.
  return readGuestWord(rdram, runtime, sp + 16 + 4 * static_cast<uint32_t>(n - kRegisterArgumentWords));
}

uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* pointer) {
  if (!pointer) return 0;
  const auto p = reinterpret_cast<uintptr_t>(pointer);
  const auto base = reinterpret_cast<uintptr_t>(rdram);
  // A pointer to the first RDRAM byte also gives 0, so the result alone does not tell it from a
  // failure.
  if (rdram && p >= base && p - base < ps2_syscalls::kRdramBytes) return static_cast<uint32_t>(p - base);
  std::fprintf(stderr, "Warning: hostPtrToPs2Addr failed - host pointer %p is outside rdram range [%p, %p)\n", pointer,
               static_cast<const void*>(rdram), static_cast<const void*>(rdram + ps2_syscalls::kRdramBytes));
  return 0;
}

namespace {

// A byte through the memory map; false when there is none or it refuses.
bool readThroughMap(PS2Runtime* runtime, uint32_t address, uint8_t& out) {
  // A throwing read leaves `out` as it was, so the byte may be used only on true.
  if (!runtime) return false;
  try {
    out = runtime->memory.read8(address);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

uint32_t readGuestWord(uint8_t* rdram, PS2Runtime* runtime, uint32_t address) {
  uint8_t bytes[4];
  const uint8_t* p = ps2_syscalls::guestPointer(rdram, address);
  // One copy needs the whole word inside one region. A word starting two bytes before the region's
  // end goes byte by byte instead, since its last two bytes may translate elsewhere.
  if (p && ps2_syscalls::bytesToRegionEnd(address) >= 4) {
    std::memcpy(bytes, p, 4);
  } else {
    // One unreadable byte makes the whole word 0; a partly read word is never returned.
    for (uint32_t i = 0; i < 4; ++i) {
      if (const uint8_t* b = ps2_syscalls::guestPointer(rdram, address + i))
        bytes[i] = *b;
      else if (!readThroughMap(runtime, address + i, bytes[i]))
        return 0;
    }
  }
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

bool writeGuestBytes(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, const uint8_t* bytes,
                     uint32_t count) {
  if (count == 0) return true;
  // The sum is taken in 64 bits so that it cannot wrap: four bytes at 0xFFFFFFFC end exactly at
  // 0xFFFFFFFF and pass, five are refused.
  if (uint64_t{address} + count - 1 > 0xFFFFFFFFu) return false;
  if (ps2_stubs::writeGuestRecord(rdram, address, bytes, count)) return true;
  if (!runtime) return false;
  try {
    // A refusal partway leaves the earlier bytes written, so false does not mean that memory is
    // unchanged.
    for (uint32_t i = 0; i < count; ++i) runtime->memory.write8(address + i, bytes[i]);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::string readGuestString(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t limit) {
  std::string out;
  if (address == 0 || limit == 0) return out;
  for (uint32_t i = 0; i < limit; ++i) {
    // Ends the string at the top of the address space; the 32-bit sum below would wrap to address
    // 0.
    if (uint64_t{address} + i > 0xFFFFFFFFu) break;
    uint8_t c;
    if (const uint8_t* p = ps2_syscalls::guestPointer(rdram, address + i))
      c = *p;
    else if (!readThroughMap(runtime, address + i, c))
      break;
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

namespace {

struct ClampTable {
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> counts;
};

ClampTable& clampTable() {
  static ClampTable table;
  return table;
}

}  // namespace

// Returns the limit whatever the size is, so the comparison belongs to the caller, as in
// clampGuestSize.
uint32_t clampOversizedGuestSize(uint32_t size, const char* name) {
  const char* label = name ? name : "memop";
  bool print;
  {
    ClampTable& t = clampTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    uint32_t& n = t.counts[label];
    // The count stops at 16, so it cannot wrap round and bring the warnings back.
    print = n < kClampWarningsPerName;
    if (print) ++n;
  }
  if (print) std::fprintf(stderr, "[%s] size clamp from 0x%x to 0x%x\n", label, size, kGuestSizeLimit);
  return kGuestSizeLimit;
}

void resetClampWarnings() {
  ClampTable& t = clampTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.counts.clear();
}

}  // namespace ps2_stubs
