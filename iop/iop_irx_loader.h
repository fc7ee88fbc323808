#pragma once

// The IRX image loader: reads an IOP module (an IRX of type 0xFF80/0xFF81, a
// relocatable object or an executable, 32-bit little-endian MIPS ELF) whole
// from a host file or from EE memory, places it in IOP memory, applies its
// relocations and finds its entry point and gp. It keeps no state: the module
// arena cursor belongs to the emulation core, which logs the outcomes. Game
// thread only.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "iop/iop_memory.h"
#include "iop/iop_subsystem.h"

namespace zant::iop::detail {

// The outcome of placing one image. On a failure base, size, entry and gp
// are 0, the cursor is the one given and relocationsComplete is true.
struct IrxLoadResult {
  enum Status : uint8_t {
    kLoaded = 0,
    kNotMipsElf = 1,
    kArenaExhausted = 2,
    kNotPlaced = 3,
  };
  uint8_t status = kNotPlaced;
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t entry = 0;
  uint32_t gp = 0;
  uint32_t nextCursor = 0;
  bool relocationsComplete = true;
};

// One section header as the loader uses it; `address` is where the section
// was placed minus the image's delta once the copy has placed it.
struct IrxSection {
  uint32_t name = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t alignment = 0;
  uint32_t entrySize = 0;
};

class IopIrxLoader {
 public:
  static constexpr uint64_t kMaxImageBytes = 0x4000000;  // 64 MiB
  static constexpr uint32_t kArenaLimit = 0x8FFFF;       // the last byte below the heap
  static constexpr uint16_t kTypeRelocatable = 1;
  static constexpr uint16_t kTypeExecutable = 2;
  static constexpr uint16_t kTypeIrx = 0xFF80;
  static constexpr uint16_t kTypeIrxLegacy = 0xFF81;

  // The whole file the guest path names (the host resolves it; a path it
  // refuses fails): 1 byte to 64 MiB, the file closed on every path.
  static bool readImageFromHostFile(IopHost& host, std::string_view guestPath, std::vector<uint8_t>& image);
  // The ELF image at an EE address: its extent taken from the header tables
  // and widened to every section with bits and every segment's file data.
  static bool readImageFromGuest(IopHost& host, uint32_t eeAddress, std::vector<uint8_t>& image);
  // Places the image: relocated into the arena from `cursor` (256-byte
  // steps, below 0x8FFFF), or an executable at its own addresses.
  static IrxLoadResult loadImage(std::span<const uint8_t> image, IopMemory& memory, uint32_t cursor);
  // Relocation types 1-6; false when some entry was skipped.
  static bool applyRelocations(std::span<const IrxSection> sections, std::span<const uint8_t> image, int64_t delta,
                               uint32_t base, bool irxMode, bool relocatableObject, IopMemory& memory);

  // The checks of the 52-byte file header: magic, class 1, data 1, machine 8,
  // header size above 51.
  static bool headerIsMipsElf(std::span<const uint8_t> header);
};

}  // namespace zant::iop::detail
