#include "shell/crash.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace zant::crash {

const char* cpuProblemFor(const platform::CpuIdReadings& r) {
  if (r.maxLeaf < 7) return kCpuMessageNoAvx2;
  const bool fma = (r.leaf1Ecx >> 12) & 1u;
  const bool avx = (r.leaf1Ecx >> 28) & 1u;
  const bool avx2 = (r.leaf7Ebx >> 5) & 1u;
  if (!fma || !avx || !avx2) return kCpuMessageNoAvx2;
  const bool osxsave = (r.leaf1Ecx >> 27) & 1u;
  if (!osxsave) return kCpuMessageNoYmmState;
  if ((r.xcr0 & 0x6u) != 0x6u) return kCpuMessageNoYmmState;
  return nullptr;
}

const char* cpuProblem() {
#ifdef ZANT_REQUIRES_AVX2
  return cpuProblemFor(platform::readCpuId());
#else
  return nullptr;
#endif
}

namespace {

std::atomic<int> installState{0};  // 0 not yet, 1 installed, 2 switched off
constinit std::atomic<ReportLineProvider> providerSlots[kReportLineProviderSlots] = {};

void writeLine(const char* text) {
  char line[768];
  int n = std::snprintf(line, sizeof line, "[crash] %s\n", text);
  if (n < 0) return;
  if (n >= int(sizeof line)) n = int(sizeof line) - 1;
  ssize_t ignored = ::write(2, line, size_t(n));
  (void)ignored;
}

// The reporter's terminate handler: one line naming what ended the process,
// then abort.
void terminateHandler() {
  char description[384];
  std::snprintf(description, sizeof description, "%s", "std::terminate");
  if (std::exception_ptr p = std::current_exception()) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      std::snprintf(description, sizeof description, "an exception nothing caught: %s (std::terminate)", e.what());
    } catch (...) {
      std::snprintf(description, sizeof description, "%s",
                    "an exception nothing caught, of no standard type (std::terminate)");
    }
  }
  writeLine(description);
  writeProviderLines();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

bool addReportLineProvider(ReportLineProvider provider) {
  if (!provider) return false;
  for (std::atomic<ReportLineProvider>& slot : providerSlots) {
    ReportLineProvider expected = nullptr;
    if (slot.compare_exchange_strong(expected, provider)) return true;
    if (expected == provider) return true;
  }
  return false;
}

ReportLineProvider reportLineProvider(int index) {
  if (index < 0 || index >= kReportLineProviderSlots) return nullptr;
  return providerSlots[index].load();
}

void writeProviderLines() {
  for (std::atomic<ReportLineProvider>& slot : providerSlots) {
    ReportLineProvider provider = slot.load();
    if (!provider) continue;
    char line[512];
    line[0] = '\0';
    provider(line, sizeof line);
    line[sizeof line - 1] = '\0';
    if (line[0] != '\0') writeLine(line);
  }
}

bool install() {
  int state = installState.load();
  if (state != 0) return state == 1;
  const char* sw = std::getenv("ZANT_CRASH_REPORT");
  if (sw && sw[0] == '0') {
    installState.store(2);
    return false;
  }
  int expected = 0;
  if (installState.compare_exchange_strong(expected, 1)) {
    std::set_terminate(terminateHandler);
    return true;
  }
  return expected == 1;
}

}  // namespace zant::crash
