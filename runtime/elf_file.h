#pragma once

// Small pieces both ELF readers use: the owned file handle, little-endian
// fields, exact reads at an offset and the check of the program-header table
// both apply before they read a segment.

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

inline constexpr uint32_t kProgramHeaderBytes = 32;

// What the program-header table's fields say about it.
enum class TableFault {
  None,
  EntrySize,   // entries smaller than a program header
  OutOfRange,  // the table runs past the end of the file
};

// e_phoff, e_phentsize and e_phnum of a 52-byte file header against the
// file's size. A table of no entries is never at fault.
inline TableFault checkProgramHeaders(const uint8_t* header, uint64_t fileSize) {
  const uint32_t phoff = le32(header + 28);
  const uint16_t phentsize = le16(header + 42), phnum = le16(header + 44);
  if (phnum != 0 && phentsize < kProgramHeaderBytes) return TableFault::EntrySize;
  if (uint64_t{phoff} + uint64_t{phentsize} * phnum > fileSize) return TableFault::OutOfRange;
  return TableFault::None;
}

// The size of an open file, or -1.
inline int64_t fileSize(std::FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(f);
  return end < 0 ? -1 : int64_t{end};
}

}  // namespace zant::elf
