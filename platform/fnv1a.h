#pragma once

// The 64-bit FNV-1a hash: byte by byte, xor then multiply by the FNV prime.
// Used for hash-map keys and content names across the program.

#include <cstddef>
#include <cstdint>

namespace zant {

inline constexpr std::uint64_t kFnv1aOffset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ull;

inline std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash = kFnv1aOffset) {
  const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= p[i];
    hash *= kFnv1aPrime;
  }
  return hash;
}

// The hash of a 64-bit key's eight bytes, low byte first.
inline std::uint64_t fnv1a64(std::uint64_t key) {
  std::uint64_t hash = kFnv1aOffset;
  for (int i = 0; i < 8; ++i) {
    hash ^= (key >> (8 * i)) & 0xFF;
    hash *= kFnv1aPrime;
  }
  return hash;
}

}  // namespace zant
