#include "platform/process.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace zant::platform {

void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace zant::platform
