#pragma once

// IRX import stubs: the two-instruction sequences (jr ra; addiu zero, zero,
// ordinal) that a module's import table groups under a library name. The
// emulation core asks before each instruction whether pc is one, and answers
// the library call natively when it is. Game thread only.

#include <cstdint>
#include <string>

#include "iop/iop_memory.h"

namespace zant::iop::detail {

inline constexpr uint32_t kIopImportMagic = 0x41E00000;
inline constexpr uint32_t kIopStubReturn = 0x03E00008;  // jr ra
inline constexpr uint32_t kIopStubOrdinal = 0x24000000;  // addiu zero, zero, ordinal

struct IopImportStub {
  std::string library;  // at most 8 characters
  uint16_t version = 0;
  uint16_t ordinal = 0;
  bool found = false;
};

// The eight-byte library name of an import or export table at `address`,
// cut at its first NUL.
std::string readIopLibraryName(const IopMemory& memory, uint32_t address);

// Whether `address` holds an import stub, and which library and ordinal it
// names: the table header is looked for at most 64 KiB below the stub. The
// answer depends on nothing but RAM in [*lowestRead, p + 8) (p physical),
// the span it read: from the header found, or the whole search window.
IopImportStub decodeIopImportStub(const IopMemory& memory, uint32_t address, uint32_t* lowestRead = nullptr);

}  // namespace zant::iop::detail
