// IRX modules loaded and started by the emulation core: the image read from
// a host file or from EE memory, placed by the loader in the module arena,
// its argument block, the start call, the resident run and the module table.

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_irx_loader.h"

namespace zant::iop::detail {

namespace {

constexpr IopModuleLoad kNotLoaded{true, -1, -1};

// What follows the path's last '/', '\' or ':' (the whole path without one).
std::string moduleNameOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

IopModuleLoad IopEmulator::Impl::loadModuleFile(const std::string& path, const uint8_t* args, uint32_t argLength) {
  std::vector<uint8_t> image;
  if (!IopIrxLoader::readImageFromHostFile(host, path, image)) {
    host.log(2, "[IOP] failed to open IRX '" + path + "'");
    return kNotLoaded;
  }
  return loadIrx(path, image, args, argLength);
}

IopModuleLoad IopEmulator::Impl::loadModuleFromEe(uint32_t eeAddress, const uint8_t* args, uint32_t argLength) {
  std::vector<uint8_t> image;
  if (!IopIrxLoader::readImageFromGuest(host, eeAddress, image)) return kNotLoaded;
  char name[32];
  std::snprintf(name, sizeof name, "buffer@0x%" PRIx32, eeAddress);
  return loadIrx(name, image, args, argLength);
}

IopModuleLoad IopEmulator::Impl::loadIrx(const std::string& path, std::span<const uint8_t> image,
                                         const uint8_t* args, uint32_t argLength) {
  const IrxLoadResult placed = IopIrxLoader::loadImage(image, memory, arenaCursor);
  arenaCursor = placed.nextCursor;
  switch (placed.status) {
    case IrxLoadResult::kLoaded:
      break;
    case IrxLoadResult::kNotMipsElf:
      host.log(3, "[IOP] rejected invalid/non-MIPS IRX ELF");
      return kNotLoaded;
    case IrxLoadResult::kArenaExhausted:
      host.log(3, "[IOP] module arena exhausted");
      return kNotLoaded;
    default:
      return kNotLoaded;
  }
  if (!placed.relocationsComplete) host.log(2, "[IOP] one or more IRX relocations were unsupported");

  const int32_t id = static_cast<int32_t>(nextIrxId++);

  // The argument block: the n bytes given and a NUL after them.
  uint32_t block = 0;
  if (args && argLength != 0) {
    block = memory.allocate(argLength + 1, 16);
    if (block != 0) {
      memory.writeBlock(block, args, argLength);
      memory.write8(block + argLength, 0);
      collectTimedEventRequests();
    }
  }
  const uint32_t startResult = callGuest(placed.entry, argLength, block, 0, 0, placed.gp, kGuestBudget);
  if (block != 0) memory.free(block);

  const bool resident = (startResult & ~2u) == 0;
  irxModules[id] =
      IrxModuleRecord{id, path, moduleNameOf(path), placed.base, placed.size, placed.entry, placed.gp, resident};
  // A resident module's threads start and register their servers before the
  // EE goes on.
  if (resident) runFor(kResidentRunCycles);

  char line[160];
  std::snprintf(line, sizeof line, "[IOP] loaded IRX id=%" PRId32 " entry=0x%" PRIx32 " base=0x%" PRIx32 " start=%" PRId32,
                id, placed.entry, placed.base, static_cast<int32_t>(startResult));
  host.log(1, line);
  return {true, id, static_cast<int32_t>(startResult)};
}

IopModuleLoad IopEmulator::loadModule(const std::string& path, const uint8_t* args, uint32_t argLength) {
  impl_->catchUp();
  return impl_->loadModuleFile(path, args, argLength);
}

IopModuleLoad IopEmulator::loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argLength) {
  impl_->catchUp();
  return impl_->loadModuleFromEe(eeAddress, args, argLength);
}

bool IopEmulator::hasRpcServer(uint32_t sid) const { return impl_->hasRpcServer(sid); }

}  // namespace zant::iop::detail
