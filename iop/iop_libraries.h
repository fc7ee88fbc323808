#pragma once

// The small libraries IRX modules import, answered over IOP memory: sysmem
// (the allocator and kernel printing), heaplib (heaps as handles on the same
// allocator), stdio (printing, turned into log lines), sysclib (the C string
// and memory functions on IOP memory) and vblank (waits for the vertical
// blank in IOP cycles). Owned by the emulation core; game thread only.

#include <cstdint>

#include "iop/iop_kernel.h"
#include "iop/iop_memory.h"
#include "iop/iop_services.h"
#include "iop/iop_subsystem.h"

namespace zant::iop::detail {

// A frame of the vertical-blank library, and its blank at the frame's start.
inline constexpr uint64_t kIopFrameCycles = 615014;
inline constexpr uint64_t kIopBlankCycles = 38438;

class IopSysmemLibrary final : public IopImportHandler {
 public:
  static constexpr uint32_t kPrintLimit = 512;
  IopSysmemLibrary(IopHost& host, IopMemory& memory) : host_(host), memory_(memory) {}
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

 private:
  IopHost& host_;
  IopMemory& memory_;
};

class IopHeaplibLibrary final : public IopImportHandler {
 public:
  explicit IopHeaplibLibrary(IopMemory& memory) : memory_(memory) {}
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

 private:
  IopMemory& memory_;
};

class IopStdioLibrary final : public IopImportHandler {
 public:
  static constexpr uint32_t kPrintLimit = 2048;
  IopStdioLibrary(IopHost& host, IopMemory& memory) : host_(host), memory_(memory) {}
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

 private:
  IopHost& host_;
  IopMemory& memory_;
};

class IopSysclibLibrary final : public IopImportHandler {
 public:
  static constexpr uint32_t kScanLimit = 0x100000;
  static constexpr uint32_t kShortLimit = 4096;
  explicit IopSysclibLibrary(IopMemory& memory) : memory_(memory) {}
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

 private:
  IopMemory& memory_;
};

class IopVblankLibrary final : public IopImportHandler {
 public:
  explicit IopVblankLibrary(NativeIopKernel& kernel) : kernel_(kernel) {}
  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

 private:
  NativeIopKernel& kernel_;
};

// The C number readers on 32-bit values: `text` in `base` (0: by its
// prefix), saturating on overflow; `used` is the count of characters taken
// (0 when no number was read).
uint32_t parseIopNumber(const char* text, uint32_t length, uint32_t base, bool isSigned, uint32_t& used);

}  // namespace zant::iop::detail
