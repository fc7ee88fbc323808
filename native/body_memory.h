#pragma once

// Small memory helpers the native bodies share: values read and written at
// host pointers the bodies got from NativeCall::guestPointer, the test
// whether two host ranges meet, and the footprint ranges' append.

#include <cstdint>
#include <cstring>

#include "native/native_call.h"

namespace zant::native {

template <typename T>
inline T readAt(const uint8_t* p, uint32_t offset = 0) {
  T value;
  std::memcpy(&value, p + offset, sizeof(T));
  return value;
}
template <typename T>
inline void writeAt(uint8_t* p, uint32_t offset, T value) {
  std::memcpy(p + offset, &value, sizeof(T));
}

// [a, a + m) and [b, b + n) meet when a < b + n and b < a + m.
inline bool rangesMeet(const uint8_t* a, uint32_t m, const uint8_t* b, uint32_t n) {
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  return x < y + n && y < x + m;
}

// A 32-bit result as generated code writes it: sign-extended to 64 bits.
inline uint64_t sext32(uint32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); }

// Footprint functions add their ranges while fewer than 16 are held.
inline void addRange(Footprint& footprint, uint32_t address, uint32_t size) {
  if (footprint.count < Footprint::kMaxRanges) footprint.ranges[footprint.count++] = {address, size};
}

}  // namespace zant::native
