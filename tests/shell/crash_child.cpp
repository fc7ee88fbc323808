// Test helper: installs the crash reporter and crashes in the way its first
// argument names, so that the test can read the report on standard error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/host_thread.h"
#include "shell/crash.h"

namespace {

void providerBefore(char* buffer, size_t size) { std::snprintf(buffer, size, "provider before"); }
void providerAfter(char* buffer, size_t size) { std::snprintf(buffer, size, "provider after"); }

__attribute__((no_sanitize("null"))) void faultingProvider(char*, size_t) {
  volatile int* volatile target = nullptr;
  *target = 2;
}

void hangingProvider(char*, size_t) {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[gnu::noinline]] void throwLong() {
  std::string what = "long\ttext\n";
  while (what.size() < 500) what += 'w';
  throw std::runtime_error(what);
}
[[gnu::noinline]] void escapeLong() noexcept { throwLong(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool installed = zant::crash::install();
  std::printf("installed %d\n", installed ? 1 : 0);
  std::fflush(stdout);
  if (mode == "fault-provider") {
    zant::crash::addReportLineProvider(&providerBefore);
    zant::crash::addReportLineProvider(&faultingProvider);
    zant::crash::addReportLineProvider(&providerAfter);
    zant::crash::crashOnPurpose("null");
  }
  if (mode == "hang-provider") {
    zant::crash::setReportTimeLimit(300);
    zant::crash::addReportLineProvider(&hangingProvider);
    zant::crash::crashOnPurpose("null");
  }
  if (mode == "long-what") escapeLong();
  if (mode == "thread") {
    // A crash on a thread of its own, after the reporter gave it nothing.
    std::thread([] { zant::crash::crashOnPurpose("null"); }).join();
  }
  if (mode == "overflow-thread") {
    // The game thread's kind of thread, with its large stack.
    LargeStackThread game([] { zant::crash::crashOnPurpose("overflow"); });
    game.join();
  }
  if (mode == "missing") zant::crash::crashOnPurpose(nullptr);
  zant::crash::crashOnPurpose(mode.c_str());
}
