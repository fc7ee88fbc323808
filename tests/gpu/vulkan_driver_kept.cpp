// Linked into the suites that start Vulkan: keeps lavapipe loaded for the
// whole test process. The loader unloads the driver with each instance, and
// the driver's one-time set-up (made under pthread_once when the first
// instance meets it) would then be reported as leaked from an unknown module;
// with the driver kept, those allocations stay reachable from its globals.
#include <dlfcn.h>

namespace {

struct DriverKept {
  void* handle = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL);
};

DriverKept kept;

}  // namespace
