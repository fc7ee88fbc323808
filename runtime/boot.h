#pragma once

#include <string>

#include "runtime/host_hooks.h"

class TitleTable;
struct DebugPanel;

namespace skorvanhel2 {

// The boot callback: argv[1] is the boot executable's path. Returns 1 on the
// early failures; every other way out ends the process itself.
int runGame(int argc, char** argv);

// The terminate handler's body: names the exception in flight and aborts.
[[noreturn]] void onTerminate();

// The hook adapters handed to the runtime (user = the DebugPanel record).
void onInitialisedHook(PS2Runtime* runtime, void* user);
void perFrameHook(PS2Runtime* runtime, void* user);
void onShutdownHook(PS2Runtime* runtime, void* user);

// The runtime steps of the boot callback: construct, initialise, load and run
// the runtime. Returns 1 when initialisation or the ELF load fails; otherwise
// it does not return. Throws what construction, loading and the run loop throw.
int bootRuntime(const std::string& bootPath, const std::string& windowTitle, DebugPanel& panel);

}  // namespace skorvanhel2

// "SLUS_999.17" -> "SLUS-99917": first '_' to '-', first '.' removed, upper case.
std::string serialFromBootName(const std::string& bootName);

// What follows the last '/' or '\' of a path ("" when it ends in one).
std::string bootNameOfPath(const std::string& path);

// "Zant-Forge | " + the table's title for the serial + " | " + boot name, or
// "Zant-Forge | " + boot name without a row; ZANT_WINDOW_TITLE (set and not
// empty) replaces the whole title.
std::string windowTitleFor(const std::string& bootName, const TitleTable& table);
