// Test helper: sets up the terminate handler the way the boot callback does
// (crash reporter switch first) and then lets an exception escape a thread.
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "runtime/boot.h"
#include "shell/crash.h"

int main(int argc, char** argv) {
  if (!zant::crash::install()) std::set_terminate(skorvanhel2::onTerminate);
  const char* mode = argc > 1 ? argv[1] : "std";
  std::thread t([mode] {
    if (!std::strcmp(mode, "system_error")) throw std::system_error(std::make_error_code(std::errc::io_error), "disk");
    if (!std::strcmp(mode, "std")) throw std::runtime_error("went wrong");
    if (!std::strcmp(mode, "other")) throw 42;
    std::terminate();  // "none": no exception in flight
  });
  t.join();
  return 0;
}
