#pragma once

#include <cstddef>

#include "platform/cpu_features.h"

namespace zant::crash {

inline constexpr char kCpuMessageNoAvx2[] =
    "this build needs a CPU with AVX2 and FMA (Intel Haswell, AMD Zen or later); rebuild with "
    "-DZANT_X86_AVX2=OFF for this processor";
inline constexpr char kCpuMessageNoYmmState[] =
    "this build needs AVX2, which the operating system has not enabled for programs (XMM and YMM "
    "state are not saved); rebuild with -DZANT_X86_AVX2=OFF";

// Null when this processor has AVX, AVX2 and FMA and the system saves the XMM
// and YMM state; otherwise one of the two messages above. A build without
// AVX2 (ZANT_X86_AVX2=OFF) never refuses.
const char* cpuProblem();

// The decision itself, on given feature words (the AVX2 requirement always on).
const char* cpuProblemFor(const platform::CpuIdReadings& r);

// Installs the crash reporter once per process. False when ZANT_CRASH_REPORT
// begins with "0": then nothing is installed.
bool install();

// Functions that add one line to a crash report (the buffer is empty when a
// provider has nothing to say). Eight process-wide slots: a provider goes by
// compare-and-swap into the first empty slot unless a slot already holds it.
// False when all eight are taken by others.
using ReportLineProvider = void (*)(char* buffer, size_t size);
inline constexpr int kReportLineProviderSlots = 8;
bool addReportLineProvider(ReportLineProvider provider);
// The provider in slot `index`, or null.
ReportLineProvider reportLineProvider(int index);
// Writes the line of every provider that has one, on standard error.
void writeProviderLines();

}  // namespace zant::crash
