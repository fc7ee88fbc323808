#include <stdexcept>

#include "runtime/boot.h"
#include "runtime/function_table.h"

namespace skorvanhel2 {

// The runtime object is not part of this build yet: a guest executable can
// only be refused, clearly, with the fatal-exception road of the boot callback.
int bootRuntime(const std::string& bootPath, const std::string& windowTitle, DebugPanel& panel) {
  (void)windowTitle;
  (void)panel;
  if (ps2_runtime::filledGuestSlots() == 0) {
    throw std::runtime_error("no recompiled code for the guest executable " + bootPath +
                             ": this build holds no generated guest functions");
  }
  throw std::runtime_error("the runtime that runs " + bootPath + " is not part of this build");
}

}  // namespace skorvanhel2
