#pragma once

// Small bit helpers shared by the vector-unit sources.

#include <bit>
#include <cstdint>

namespace vubits {

inline constexpr uint32_t kSign = 0x80000000u;
inline constexpr uint32_t kOne = 0x3F800000u;  // 1.0f

inline float fromBits(uint32_t bits) { return std::bit_cast<float>(bits); }
inline uint32_t toBits(float f) { return std::bit_cast<uint32_t>(f); }

constexpr uint32_t signExtend16(uint32_t v) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF))));
}

// Field f (0 = x ... 3 = w) of a destination mask (x = 8 ... w = 1).
constexpr bool fieldOn(uint32_t dest, unsigned field) { return (dest & (8u >> field)) != 0; }

// Multiplicand fields of the outer products: fs (y, z, x, w), ft (z, x, y, w).
inline constexpr unsigned kOuterFs[4] = {1, 2, 0, 3};
inline constexpr unsigned kOuterFt[4] = {2, 0, 1, 3};

}  // namespace vubits
