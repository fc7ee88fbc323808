#pragma once

// Guest memory access from generated code. Plain RDRAM is reached inline:
// the special-address test, the 32 MiB mask, one bounds comparison for the
// wrap and one host access; a store adds the write-watch test. Everything
// else goes through the slow path of PS2Runtime.

#include <cstdint>
#include <cstring>

#include "runtime/guest_diagnostics.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"

namespace ps2_runtime {

inline constexpr uint32_t kGuestRdramSize = 0x2000000u;
inline constexpr uint32_t kGuestRdramMask = 0x1FFFFFFu;

// True when the address must not be accessed directly: everything from
// 0xC0000000, and after the KSEG0/KSEG1 strip the boot ROM, the scratchpad,
// the IO registers, the GS privileged registers and VU0 data memory up to the
// end of VU1 micro memory. Every other address reaches RDRAM at a & 0x1FFFFFF.
constexpr bool isSpecialAddress(uint32_t a) {
  if (a >= 0xC0000000u) return true;
  const uint32_t b = a >= 0x80000000u ? (a & 0x1FFFFFFFu) : a;
  return (b - 0x1FC00000u < 0x400000u) || (b - 0x70000000u < 0x4000u) || (b - 0x10000000u < 0x10000u) ||
         (b - 0x12000000u < 0x2000u) || (b - 0x11004000u < 0x8000u);
}

// --- RDRAM access: little-endian, any alignment; an access that runs past
// the end of RDRAM wraps byte by byte to its start. ---

template <typename T>
inline T readGuestValue(const uint8_t* rdram, uint32_t address) {
  const uint32_t o = address & kGuestRdramMask;
  T value;
  if (o <= kGuestRdramSize - sizeof(T)) [[likely]] {
    std::memcpy(&value, rdram + o, sizeof(T));
    return value;
  }
  uint8_t bytes[sizeof(T)];
  for (uint32_t i = 0; i < sizeof(T); ++i) bytes[i] = rdram[(o + i) & kGuestRdramMask];
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename T>
inline void writeGuestValue(uint8_t* rdram, uint32_t address, const T& value) {
  const uint32_t o = address & kGuestRdramMask;
  if (o <= kGuestRdramSize - sizeof(T)) [[likely]] {
    std::memcpy(rdram + o, &value, sizeof(T));
    return;
  }
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (uint32_t i = 0; i < sizeof(T); ++i) rdram[(o + i) & kGuestRdramMask] = bytes[i];
}

inline uint8_t readGuest8(const uint8_t* rdram, uint32_t a) { return rdram[a & kGuestRdramMask]; }
inline uint16_t readGuest16(const uint8_t* rdram, uint32_t a) { return readGuestValue<uint16_t>(rdram, a); }
inline uint32_t readGuest32(const uint8_t* rdram, uint32_t a) { return readGuestValue<uint32_t>(rdram, a); }
inline uint64_t readGuest64(const uint8_t* rdram, uint32_t a) { return readGuestValue<uint64_t>(rdram, a); }
inline Reg128 readGuest128(const uint8_t* rdram, uint32_t a) { return readGuestValue<Reg128>(rdram, a); }
inline void writeGuest8(uint8_t* rdram, uint32_t a, uint8_t v) { rdram[a & kGuestRdramMask] = v; }
inline void writeGuest16(uint8_t* rdram, uint32_t a, uint16_t v) { writeGuestValue(rdram, a, v); }
inline void writeGuest32(uint8_t* rdram, uint32_t a, uint32_t v) { writeGuestValue(rdram, a, v); }
inline void writeGuest64(uint8_t* rdram, uint32_t a, uint64_t v) { writeGuestValue(rdram, a, v); }
inline void writeGuest128(uint8_t* rdram, uint32_t a, const Reg128& v) { writeGuestValue(rdram, a, v); }

// --- Whole loads and stores with both roads, as generated code makes them.
// The caller has stored pc = the instruction's address. Loads return the
// value zero-extended; the caller extends it as its instruction says. ---

inline uint8_t loadGuest8(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a) {
  if (isSpecialAddress(a)) [[unlikely]]
    return PS2Runtime::guestRead8(rt, rdram, ctx, a);
  return readGuest8(rdram, a);
}
inline uint16_t loadGuest16(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a) {
  if (isSpecialAddress(a)) [[unlikely]]
    return PS2Runtime::guestRead16(rt, rdram, ctx, a);
  return readGuest16(rdram, a);
}
inline uint32_t loadGuest32(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a) {
  if (isSpecialAddress(a)) [[unlikely]]
    return PS2Runtime::guestRead32(rt, rdram, ctx, a);
  return readGuest32(rdram, a);
}
inline uint64_t loadGuest64(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a) {
  if (isSpecialAddress(a)) [[unlikely]]
    return PS2Runtime::guestRead64(rt, rdram, ctx, a);
  return readGuest64(rdram, a);
}
inline Reg128 loadGuest128(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a) {
  if (isSpecialAddress(a)) [[unlikely]]
    return PS2Runtime::guestRead128(rt, rdram, ctx, a);
  return readGuest128(rdram, a);
}

inline void storeGuest8(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a, uint8_t v) {
  if (isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite8(rt, rdram, ctx, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 1)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 1, v, 0, "WRITE8", ctx);
  writeGuest8(rdram, a, v);
}
inline void storeGuest16(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a, uint16_t v) {
  if (isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite16(rt, rdram, ctx, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 2)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 2, v, 0, "WRITE16", ctx);
  writeGuest16(rdram, a, v);
}
inline void storeGuest32(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a, uint32_t v) {
  if (isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite32(rt, rdram, ctx, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 4)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 4, v, 0, "WRITE32", ctx);
  writeGuest32(rdram, a, v);
}
inline void storeGuest64(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a, uint64_t v) {
  if (isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite64(rt, rdram, ctx, a, v);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 8)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 8, v, 0, "WRITE64", ctx);
  writeGuest64(rdram, a, v);
}
inline void storeGuest128(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a, const Reg128& v) {
  if (isSpecialAddress(a)) [[unlikely]] {
    PS2Runtime::guestWrite128(rt, rdram, ctx, a, v.u8);
    return;
  }
  if (zant::debug::writeTouchesWatch(a, 16)) [[unlikely]]
    zant::debug::reportWatchedWrite(a, 16, v.u64[0], v.u64[1], "WRITE128", ctx);
  writeGuest128(rdram, a, v);
}

}  // namespace ps2_runtime
