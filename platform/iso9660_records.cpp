/*
 * Decodes ISO 9660 fields from raw bytes and hands directory records to a visitor. Records point
 * into the caller's buffer, so they are valid only as long as it is.
 */
#include "platform/iso9660_records.h"

#include <cstring>

namespace zant::iso {

namespace {

// Assembled bytewise because fields such as the extent at record + 2 may be unaligned.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// Reads up to byte 169, so the caller must supply at least 170 bytes.
bool readVolumeDescriptor(const uint8_t* sector, VolumeDescriptor& out) {
  if (std::memcmp(sector + 1, "CD001", 5) != 0) return false;
  out.type = sector[0];
  out.volumeSectors = le32(sector + 80);
  out.rootExtent = le32(sector + 158);
  out.rootLength = le32(sector + 166);
  return true;
}

bool walkDirectoryRecords(const uint8_t* bytes, uint64_t length, const std::function<Visit(const DirectoryRecord&)>& visit) {
  uint64_t p = 0;
  while (p < length) {
    const uint32_t recordLength = bytes[p];
    if (recordLength == 0) {  // zero padding to the end of this sector
      // From p = 2100 this gives (1 + 1) * 2048 = 4096.
      p = (p / kSectorBytes + 1) * kSectorBytes;
      continue;
    }
    const uint8_t* record = bytes + p;
    if (recordLength < 34 || p + recordLength > length) break;
    // Advancing before the skip and the visit ensures progress on every path.
    p += recordLength;
    const uint32_t nameLength = record[32];
    if (nameLength == 1 && (record[33] == 0 || record[33] == 1)) continue;
    const DirectoryRecord r{record, recordLength, nameLength, le32(record + 2), le32(record + 10), record[25]};
    switch (visit(r)) {
      case Visit::Next: break;
      case Visit::EndDirectory: return true;
      case Visit::Abort: return false;
    }
  }
  return true;
}

}  // namespace zant::iso
