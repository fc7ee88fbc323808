#pragma once

#include <cstdint>

namespace zt {

// A compiled C test program built twice: for the guest (translated) and for
// the host. Both write their results into a `results` array.
struct ComparedProgram {
  const char* name;
  const char* elf;
  void (*installFunctionTable)();
  void (*nativeMain)();
  uint32_t* nativeResults;
};

}  // namespace zt
