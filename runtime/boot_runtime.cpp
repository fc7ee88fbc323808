#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "runtime/boot.h"
#include "runtime/function_table.h"
#include "runtime/ps2_runtime.h"

namespace skorvanhel2 {

// The runtime object lives in this frame: a failure below destroys it before
// the boot callback reports (a return here, or the exception's unwinding).
int bootRuntime(const std::string& bootPath, const std::string& windowTitle, DebugPanel& panel) {
  PS2Runtime runtime;
  runtime.setHostHooks(&onInitialisedHook, &perFrameHook, &onShutdownHook, &panel);
  if (!runtime.initialize(windowTitle.c_str())) {
    std::cerr << "Failed to initialize PS2 runtime" << std::endl;
    return 1;
  }
  if (!runtime.loadELF(bootPath)) {
    std::cerr << "Failed to load ELF file: " << bootPath << std::endl;
    return 1;
  }
  std::cout.flush();

  char entry[16];
  std::snprintf(entry, sizeof entry, "0x%x", runtime.mainContext.pc);
  if (!PS2Runtime::hasFunction(runtime.mainContext.pc)) {
    std::string why = ps2_runtime::filledGuestSlots() == 0 ? "this build holds no generated guest functions"
                                                           : "the generated guest functions do not include it";
    throw std::runtime_error("no recompiled code for the entry point " + std::string(entry) + " of " + bootPath +
                             ": " + why);
  }
  // The run loop and the game thread are not part of this build yet.
  throw std::runtime_error("the run loop that starts " + bootPath + " at " + entry + " is not part of this build");
}

}  // namespace skorvanhel2
