#include "iop/iop_imports.h"

namespace zant::iop::detail {

namespace {
constexpr uint32_t kHeaderBytes = 20;  // magic, link, version, mode, name
constexpr uint32_t kSearchSpan = 0xFFEC;

// The stubs from `first` reach `stub` in whole pairs, without the two zero
// words that end a table, inside RAM.
bool stubsReach(const IopMemory& memory, uint32_t first, uint32_t stub) {
  if ((stub - first) % 8 != 0) return false;
  for (uint32_t q = first; q < stub; q += 8) {
    if (q + 8 > IopMemory::kRamBytes) return false;
    if (memory.read32(q) == 0 && memory.read32(q + 4) == 0) return false;
  }
  return true;
}
}  // namespace

std::string readIopLibraryName(const IopMemory& memory, uint32_t address) {
  std::string name;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint8_t c = memory.read8(address + i);
    if (c == 0) break;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

namespace {

IopImportStub decodeStub(const IopMemory& memory, uint32_t address, uint32_t& lowest) {
  IopImportStub stub;
  const uint32_t p = physicalIopAddress(address);
  lowest = p;
  if (memory.read32(address) != kIopStubReturn) return stub;
  const uint32_t second = memory.read32(address + 4);
  if ((second & 0xFFFF0000) != kIopStubOrdinal) return stub;
  if (p > IopMemory::kRamBytes - 8) return stub;

  // Every candidate's reads lie in [s - 20, p + 8), and the search ends at
  // the first candidate that holds.
  const uint32_t floor = p <= 0x10000 ? kHeaderBytes : p - kSearchSpan;
  for (uint32_t s = p & ~3u; s >= floor; s -= 4) {
    lowest = s - kHeaderBytes;
    if (memory.read32(s - kHeaderBytes) != kIopImportMagic || !stubsReach(memory, s, p)) continue;
    stub.library = readIopLibraryName(memory, s - 8);
    stub.version = memory.read16(s - 12);
    stub.ordinal = static_cast<uint16_t>(second);
    stub.found = true;
    return stub;
  }
  return stub;
}

}  // namespace

IopImportStub decodeIopImportStub(const IopMemory& memory, uint32_t address, uint32_t* lowestRead) {
  uint32_t lowest = 0;
  IopImportStub stub = decodeStub(memory, address, lowest);
  if (lowestRead) *lowestRead = lowest;
  return stub;
}

}  // namespace zant::iop::detail
