#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "ee/ps2_sif_commands.h"
#include "iop/iop_facade.h"
#include "platform/process.h"
#include "runtime/boot.h"
#include "runtime/function_table.h"
#include "runtime/ps2_runtime.h"
#include "shell/input.h"
#include "stubs/library_entries.h"

namespace skorvanhel2 {

// The runtime object lives in this frame: a failure below destroys it before
// the boot callback reports (a return here, or the exception's unwinding).
int bootRuntime(const std::string& bootPath, const std::string& windowTitle, DebugPanel& panel) {
  // The game gets the IOP emulation; test programs that build a runtime
  // without booting keep whatever factory (or none) they installed.
  IopSubsystem::setFactory(&zant::iop::makeIopSubsystem);
  // The pad library reads the keyboard, mouse and gamepads from here on.
  zant::input::bindHostPadSource(&zant::input::hostInput());
  PS2Runtime runtime;
  runtime.setHostHooks(&onInitialisedHook, &perFrameHook, &onShutdownHook, &panel);
  if (!runtime.initialize(windowTitle.c_str())) {
    std::cerr << "Failed to initialize PS2 runtime" << std::endl;
    return 1;
  }
  // The SIF and console library replacements stand at the game's own entry
  // points beside the recompiled code from here on; bound before the load so
  // that the game's overrides find them and may wrap them. The entry check
  // below counts the generated functions alone, as they were before.
  const uint32_t generatedFunctions = ps2_runtime::filledGuestSlots();
  if (!ps2_stubs::bindSifGuestEntries() || !ps2_stubs::bindConsoleLibraryEntries())
    throw std::runtime_error("a library entry lies outside the guest function table");
  if (!runtime.loadELF(bootPath)) {
    std::cerr << "Failed to load ELF file: " << bootPath << std::endl;
    return 1;
  }
  std::cout.flush();

  char entry[16];
  std::snprintf(entry, sizeof entry, "0x%x", runtime.mainContext.pc);
  if (!PS2Runtime::hasFunction(runtime.mainContext.pc)) {
    std::string why = generatedFunctions == 0 ? "this build holds no generated guest functions"
                                                           : "the generated guest functions do not include it";
    throw std::runtime_error("no recompiled code for the entry point " + std::string(entry) + " of " + bootPath +
                             ": " + why);
  }
  runtime.run();
  // After a normal run the process ends around the runtime object.
  zant::platform::exitNow(0);
}

}  // namespace skorvanhel2
