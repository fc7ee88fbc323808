#pragma once

// Export tables that loaded IRX modules register with loadcore, and the
// loadcore library itself: the import dispatch falls back to these tables for
// libraries it does not answer natively, so one module's import runs another
// module's function. Owned by the emulation core; game thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iop/iop_memory.h"
#include "iop/iop_services.h"

namespace zant::iop::detail {

inline constexpr uint32_t kIopExportMagic = 0x41C00000;
inline constexpr uint32_t kIopMaxExports = 1024;

// loadcore result codes.
inline constexpr int32_t kIopErrorIllegalLibrary = -213;
inline constexpr int32_t kIopErrorNoLibrary = -214;

struct IopExportTable {
  uint32_t address = 0;  // physical
  uint16_t version = 0;
  std::string library;
  std::vector<uint32_t> entries;  // by ordinal
};

// Which versions of a library an import accepts: with `sameMajor` only those
// whose high byte equals the version's.
struct IopVersionRule {
  uint16_t version = 0;
  bool sameMajor = true;
};

class NativeIopExportRegistry final : public IopExportRegistry {
 public:
  explicit NativeIopExportRegistry(IopMemory& memory) : memory_(memory) {}

  void reset() override { tables_.clear(); }
  // The importer's version with the major version held.
  uint32_t resolveExport(std::string_view library, uint16_t ordinal, uint16_t version) const override {
    return resolveExport(library, ordinal, IopVersionRule{version, true});
  }

  bool registerTable(uint32_t address);
  bool releaseTable(uint32_t address);
  // Of the tables named `library` (ASCII case ignored) that the rule admits,
  // the highest version, the lowest address among equals.
  const IopExportTable* findLibrary(std::string_view library, IopVersionRule rule) const;
  uint32_t libraryAddress(std::string_view library, IopVersionRule rule) const;
  uint32_t resolveExport(std::string_view library, uint16_t ordinal, IopVersionRule rule) const;
  // Bits 1-2 of the table's flags from `mode`: 0, or -214 / -213.
  int32_t setLibraryMode(uint32_t address, uint32_t mode);
  size_t tableCount() const { return tables_.size(); }

 private:
  IopMemory& memory_;
  std::map<uint32_t, IopExportTable> tables_;
};

// "loadcore": registration and lookup of export tables.
class IopLoadcore final : public IopImportHandler {
 public:
  IopLoadcore(IopMemory& memory, NativeIopExportRegistry& exports) : memory_(memory), exports_(exports) {}
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

 private:
  IopMemory& memory_;
  NativeIopExportRegistry& exports_;
};

}  // namespace zant::iop::detail
