// Guest export tables: registration from IOP memory, lookup by name and
// version, the library-mode flags, and the loadcore ordinals over them.

#include "iop/iop_exports.h"

#include "iop/iop_imports.h"
#include "platform/ascii.h"

namespace zant::iop::detail {

namespace {
using namespace iop_reg;
// Layout read below: magic at 0, version at 8, flags at 10, library name at 12, and from 20 the
// entry words, ended by a zero word.
constexpr uint32_t kHeaderBytes = 20;
}  // namespace

// Copies the guest's table into the registry. A word list that reaches the end of RAM without a
// zero word is still accepted, with the entries read so far.
bool NativeIopExportRegistry::registerTable(uint32_t address) {
  const uint32_t p = physicalIopAddress(address);
  if (p + kHeaderBytes > IopMemory::kRamBytes || memory_.read32(p) != kIopExportMagic) return false;
  IopExportTable table;
  table.address = p;
  table.version = memory_.read16(p + 8);
  table.library = readIopLibraryName(memory_, p + 12);
  for (uint32_t q = p + kHeaderBytes; q + 4 <= IopMemory::kRamBytes; q += 4) {
    const uint32_t entry = memory_.read32(q);
    if (entry == 0) break;
    // The zero word is tested first, so exactly 1,024 entries pass and a 1,025th nonzero word
    // rejects the table. Returning here leaves an earlier registration at the same address in
    // place.
    if (table.entries.size() == kIopMaxExports) return false;
    table.entries.push_back(entry);
  }
  // Registering an address again replaces its table. Lookups use this copy, so entries the guest
  // changes in RAM afterwards have no effect until the next registration.
  tables_[p] = std::move(table);
  return true;
}

bool NativeIopExportRegistry::releaseTable(uint32_t address) {
  return tables_.erase(physicalIopAddress(address)) != 0;
}

// The pointer leads into the map, so it must not be kept across a release, a new registration or a
// reset.
const IopExportTable* NativeIopExportRegistry::findLibrary(std::string_view library, IopVersionRule rule) const {
  const IopExportTable* best = nullptr;
  for (const auto& [address, table] : tables_) {
    if (!zant::ascii::equalIgnoringCase(table.library, library)) continue;
    // The major version is the high byte: 0x0102 accepts 0x0105 but not 0x0201.
    if (rule.sameMajor && (table.version >> 8) != (rule.version >> 8)) continue;
    // The map runs in ascending address order, so the strict comparison keeps the lowest address
    // among equal versions.
    if (!best || table.version > best->version) best = &table;
  }
  return best;
}

uint32_t NativeIopExportRegistry::libraryAddress(std::string_view library, IopVersionRule rule) const {
  const IopExportTable* table = findLibrary(library, rule);
  return table ? table->address : 0;
}

uint32_t NativeIopExportRegistry::resolveExport(std::string_view library, uint16_t ordinal,
                                                IopVersionRule rule) const {
  const IopExportTable* table = findLibrary(library, rule);
  // A stored entry is never 0, because registration stops at the first zero word; 0 therefore only
  // means that nothing was found.
  return table && ordinal < table->entries.size() ? table->entries[ordinal] : 0;
}

int32_t NativeIopExportRegistry::setLibraryMode(uint32_t address, uint32_t mode) {
  if (address == 0) return kIopErrorNoLibrary;
  const uint32_t p = physicalIopAddress(address);
  if (p + 12 > IopMemory::kRamBytes) return kIopErrorIllegalLibrary;
  // The table need not be registered: the magic in RAM is enough, and a registered address passes
  // without it.
  if (!tables_.contains(p) && memory_.read32(p) != kIopExportMagic) return kIopErrorIllegalLibrary;
  const uint16_t flags = memory_.read16(p + 10);
  // Only bits 1 and 2 change: flags 0x5 with mode 0x2 become 0x3.
  memory_.write16(p + 10, static_cast<uint16_t>((flags & ~0x6u) | (mode & 0x6u)));
  return 0;
}

bool IopLoadcore::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const uint32_t a0 = state.gpr[kA0];
  int32_t result = 0;
  switch (ordinal) {
    case 6:
    case 10:
      result = exports_.registerTable(a0) ? 0 : -1;
      break;
    case 7:
      result = exports_.releaseTable(a0) ? 0 : -1;
      break;
    case 11: {
      uint32_t found = 0;
      // 0x1FFFEC + 20 is 0x200000, so this is the last address whose whole header lies in the 2 MB
      // of RAM.
      if (a0 != 0 && physicalIopAddress(a0) <= 0x1FFFEC) {
        const IopVersionRule rule{memory_.read16(a0 + 8), true};
        const uint32_t table = exports_.libraryAddress(readIopLibraryName(memory_, a0 + 12), rule);
        // The guest gets the address of the first entry word, not of the header: a table at
        // 0x10000 is answered with 0x10014.
        if (table != 0) found = table + kHeaderBytes;
      }
      result = static_cast<int32_t>(found);
      break;
    }
    case 27:
      result = exports_.setLibraryMode(a0, state.gpr[kA1]);
      break;
    // These ordinals do nothing here but count as answered, with 0 in v0.
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 20:
    case 21:
      break;
    default:
      // v0 stays untouched, as the import was not answered.
      return false;
  }
  state.gpr[kV0] = static_cast<uint32_t>(result);
  return true;
}

}  // namespace zant::iop::detail
