#pragma once

// IOP module images built at test time with Debian's mipsel cross tools from
// assembly (.s, .S) and C (.c) sources: IRX modules (linked at 0 with `ld -q`
// into a load segment and an IOP module-information segment, type patched to
// 0xFF80), relocatable objects and executables at a fixed address.
// Relocations are written as IRX tools write them: in an IRX every entry
// names symbol 0 (the linked words already hold the symbol values), and no
// image keeps a relocation section for an unallocated section (.rel.pdr,
// .rel.iopmod): its places would fall on the module's start.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zant::test {

enum class IopModuleForm { Irx, Relocatable, Executable };

struct IopModuleSource {
  // Its extension picks the assembler (.s, .S) or the compiler (.c); .S and
  // .c sources may include the IOP fixtures' "iop_imports.inc".
  std::string name;
  std::string text;
};

struct IopModuleBuild {
  IopModuleForm form = IopModuleForm::Irx;
  uint32_t address = 0;  // the link address of an executable
};

struct BuiltIopModule {
  std::vector<uint8_t> image;
  std::map<std::string, uint32_t> symbols;  // link-time values (section offsets in an object)
};

// Builds the module; throws with the tools' output when a step fails.
BuiltIopModule buildIopModule(const std::vector<IopModuleSource>& sources, const IopModuleBuild& build = {});

// Assembly of an IRX's module-information section: the entry symbol, _gp
// (or 0 without `withGp`), a version and the module name.
std::string iopModuleInfo(const std::string& name, const std::string& entrySymbol = "_start", bool withGp = true);

// The echo module of tests/iop/fixtures/irx (echo.c, echo_imports.S) as an
// IRX: SID 0x0E0E0001 echoes each byte plus the RPC number, the second SID
// (0x0E0E0002 unless the argument block names another) sums, 0x0E0E0004
// mirrors the bytes sent; see echo.c.
inline constexpr uint32_t kEchoSid = 0x0E0E0001;
inline constexpr uint32_t kSumSid = 0x0E0E0002;
inline constexpr uint32_t kMirrorSid = 0x0E0E0004;
BuiltIopModule buildEchoModule();
// The caller module (caller.c, caller_imports.S): a thread that calls the
// EE server SID 0x0E0E0100 synchronously and then asynchronously; see caller.c.
inline constexpr uint32_t kEeServerSid = 0x0E0E0100;
BuiltIopModule buildCallerModule();

// ELF header fields of a built image, for tests that patch images.
inline constexpr size_t kElfTypeOffset = 16;
inline constexpr size_t kElfMachineOffset = 18;

}  // namespace zant::test
