#pragma once

// Little-endian values at any byte address of a host buffer (the host is
// little-endian, as the guest is): copies, so alignment never matters.

#include <cstdint>
#include <cstring>

namespace zant::bytes {

template <typename T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
inline void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t load16(const uint8_t* p) { return load<uint16_t>(p); }
inline uint32_t load32(const uint8_t* p) { return load<uint32_t>(p); }
inline uint64_t load64(const uint8_t* p) { return load<uint64_t>(p); }
inline void store32(uint8_t* p, uint32_t v) { store<uint32_t>(p, v); }

}  // namespace zant::bytes
