/*
 * Builds the native services in dependency order and returns them in one bundle that owns them.
 */
#include "iop/iop_native_services.h"

#include <memory>

#include "iop/iop_exports.h"
#include "iop/iop_intrman.h"
#include "iop/iop_kernel.h"
#include "iop/iop_libraries.h"
#include "iop/iop_timers.h"

namespace zant::iop::detail {

IopServices makeIopNativeServices(IopHost& host, IopMemory& memory) {
  IopServices services;
  // Held under its concrete type because the vblank library takes a reference to it. Moving the
  // pointer into services leaves the object in place, so that reference stays valid, but the local
  // is null afterwards.
  auto kernel = std::make_unique<NativeIopKernel>(memory);
  services.sysmem = std::make_unique<IopSysmemLibrary>(host, memory);
  services.vblank = std::make_unique<IopVblankLibrary>(*kernel);
  services.sysclib = std::make_unique<IopSysclibLibrary>(memory);
  services.stdio = std::make_unique<IopStdioLibrary>(host, memory);
  services.heaplib = std::make_unique<IopHeaplibLibrary>(memory);
  services.kernel = std::move(kernel);
  services.intrman = std::make_unique<NativeIopIntrman>(memory);
  services.timers = std::make_unique<NativeIopTimerBank>();
  services.ioman = std::make_unique<IopIoman>(memory);
  auto exports = std::make_unique<NativeIopExportRegistry>(memory);
  // Must come before exports is moved from on the next line.
  services.loadcore = std::make_unique<IopLoadcore>(memory, *exports);
  services.exportTable = std::move(exports);
  return services;
}

}  // namespace zant::iop::detail
