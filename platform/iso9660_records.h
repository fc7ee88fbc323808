#pragma once

// The records of an ISO 9660 image as its readers meet them: the primary
// volume descriptor's fields and the walk over one directory's records.
// Every reader of images uses this walk and keeps its own rules (depth,
// sizes, names, what a bad record means) in its visitor.

#include <cstdint>
#include <functional>

namespace zant::iso {

inline constexpr uint32_t kSectorBytes = 2048;
inline constexpr uint32_t kFirstDescriptorSector = 16;

// What one walk over a whole image may cost, for every reader of images: all
// its directories together are read for at most 128 MiB and name at most
// 2^20 records, so records that share one folder many times over (every
// sector starting a folder that runs to the end) cannot make the walk grow
// with the square of the image.
inline constexpr uint64_t kIsoMaxImageDirectoryBytes = 0x8000000;
inline constexpr uint64_t kIsoMaxImageEntries = uint64_t(1) << 20;

// A volume descriptor sector: its type (1 primary, 255 terminator) when
// bytes 1 to 5 are "CD001"; the primary's volume size and root directory.
struct VolumeDescriptor {
  uint8_t type = 0;
  uint32_t volumeSectors = 0;  // offset 80
  uint32_t rootExtent = 0;     // the root record at 156: extent at 158
  uint32_t rootLength = 0;     // and data length at 166
};
// False when the sector is not a volume descriptor.
bool readVolumeDescriptor(const uint8_t* sector, VolumeDescriptor& out);

// One directory record.
struct DirectoryRecord {
  const uint8_t* bytes;    // the record
  uint32_t recordLength;   // byte 0, at least 34, inside the directory
  uint32_t nameLength;     // byte 32, as recorded (may exceed the record)
  uint32_t extent;         // byte 2
  uint32_t dataLength;     // byte 10
  uint8_t flags;           // byte 25: 0x02 directory, 0x80 more extents follow
  const char* name() const { return reinterpret_cast<const char*>(bytes + 33); }
  // The name bytes the record holds: min(recordLength - 33, nameLength).
  uint32_t heldNameLength() const { return nameLength < recordLength - 33 ? nameLength : recordLength - 33; }
  bool isDirectory() const { return (flags & 0x02) != 0; }
};

enum class Visit { Next, EndDirectory, Abort };

// Walks a directory's bytes: a zero length byte skips to the next sector
// (records never cross one); a record shorter than 34 bytes or running past
// the end ends the directory; the records of the directory itself and its
// parent (a one-byte name 0 or 1) are passed over. `visit` sees every other
// record in order. False when the visitor aborted.
bool walkDirectoryRecords(const uint8_t* bytes, uint64_t length, const std::function<Visit(const DirectoryRecord&)>& visit);

}  // namespace zant::iso
