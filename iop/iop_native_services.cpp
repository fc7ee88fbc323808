#include "iop/iop_native_services.h"

#include <memory>

#include "iop/iop_exports.h"
#include "iop/iop_kernel.h"

namespace zant::iop::detail {

IopServices makeIopNativeServices(IopHost& host, IopMemory& memory) {
  IopServices services;
  services.kernel = std::make_unique<NativeIopKernel>(memory);
  auto exports = std::make_unique<NativeIopExportRegistry>(memory);
  services.loadcore = std::make_unique<IopLoadcore>(memory, *exports);
  services.exportTable = std::move(exports);
  return services;
}

}  // namespace zant::iop::detail
