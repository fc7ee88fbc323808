#pragma once

// Small pieces both ELF readers use: the owned file handle, little-endian
// fields and exact reads at an offset.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace zant::elf {

inline constexpr uint32_t kMagic = 0x464C457F;  // "\x7F" "ELF" read as a little-endian word

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads exactly `size` bytes at `offset` (nothing to read: true).
inline bool readAt(std::FILE* f, uint64_t offset, void* into, uint64_t size) {
  if (size == 0) return true;
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(into, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
}

}  // namespace zant::elf
