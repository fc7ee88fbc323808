/*
 * Ends the process without the usual clean-up; the hook runs before the flushes so that what it
 * prints to the standard streams still gets out.
 */
#include "platform/process.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace zant::platform {

namespace {

constinit std::atomic<void (*)()> gBeforeExit{nullptr};

}  // namespace

void setBeforeExit(void (*hook)()) { gBeforeExit.store(hook); }

void exitNow(int code) {
  if (void (*hook)() = gBeforeExit.load(); hook != nullptr) hook();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace zant::platform
