/*
 * Takes the program from its command line to a running game: it checks the processor, sets up
 * crash handling, derives the window title from the boot file's name and hands over to
 * bootRuntime. Exceptions that reach runGame are printed and end the process with status 1, while
 * those that escape elsewhere can end in onTerminate.
 */
#include "runtime/boot.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"
#include "runtime/title_table.h"
#include "shell/crash.h"
#include "shell/debug_panel.h"

// Changes only the first underscore and removes only the first dot, then upper-cases the rest:
// "abcd_123.45" becomes "ABCD-12345".
std::string serialFromBootName(const std::string& bootName) {
  std::string s = bootName;
  size_t us = s.find('_');
  if (us != std::string::npos) s[us] = '-';
  size_t dot = s.find('.');
  if (dot != std::string::npos) s.erase(dot, 1);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Both slash kinds count as separators. A path ending in one gives an empty name.
std::string bootNameOfPath(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string windowTitleFor(const std::string& bootName, const TitleTable& table) {
  std::string title = "Zant-Forge | ";
  if (const char* found = table.find(serialFromBootName(bootName))) {
    title += found;
    title += " | ";
  }
  title += bootName;
  const char* env = std::getenv("ZANT_WINDOW_TITLE");
  // A non-empty variable replaces the whole title, including the part found in the table.
  if (env && *env) title = env;
  return title;
}

namespace skorvanhel2 {

void onTerminate() {
  std::fputs("[terminate] unhandled exception\n", stderr);
  // Rethrowing is the way to recover the exception's type. system_error is caught before its base
  // std::exception, or its code and category would be lost.
  if (std::exception_ptr p = std::current_exception()) {
    try {
      std::rethrow_exception(p);
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[terminate] std::system_error code=%d category=%s message=%s\n", e.code().value(),
                   e.code().category().name(), e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[terminate] std::exception: %s\n", e.what());
    } catch (...) {
      std::fputs("[terminate] non-std exception\n", stderr);
    }
  }
  std::fflush(stderr);
  std::abort();
}

void onInitialisedHook(PS2Runtime*, void* user) { DebugPanel::init(static_cast<DebugPanel*>(user)); }
void perFrameHook(PS2Runtime* runtime, void* user) { DebugPanel::draw(static_cast<DebugPanel*>(user), runtime); }
void onShutdownHook(PS2Runtime*, void* user) { DebugPanel::shutdown(static_cast<DebugPanel*>(user)); }

int runGame(int argc, char** argv) {
  if (const char* problem = zant::crash::cpuProblem()) {
    std::fprintf(stderr, "%s\n", problem);
    return 1;
  }
  // The plain terminate handler is a fallback, set only when the crash handler reports that it was
  // not installed.
  if (!zant::crash::install()) std::set_terminate(onTerminate);

  try {
    if (argc < 2 || !argv[1] || !*argv[1]) {
      throw std::runtime_error(
          "Unable to determine executable path. Pass the guest ELF as argv[1] or define ZANT_DEFAULT_BOOT_ELF.");
    }
    std::cout << "Using argv boot path" << std::endl;
    const std::string bootPath = argv[1];
    const std::string title = windowTitleFor(bootNameOfPath(bootPath), productTitleTable());
    DebugPanel panel;
    return bootRuntime(bootPath, title, panel);
  } catch (const std::exception& e) {
    std::cerr << "[main] fatal exception: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[main] fatal exception: unknown" << std::endl;
  }
  zant::platform::exitNow(1);
}

}  // namespace skorvanhel2
