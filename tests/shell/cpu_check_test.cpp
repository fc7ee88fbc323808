/*
 * Feeds made-up CPUID readings to the decision on whether this build can run here, and compares
 * the message that comes back, where null means no problem. The message texts are pinned word for
 * word, and a last check holds the live reading against the same decision.
 */
#include <gtest/gtest.h>

#include "shell/crash.h"

using zant::crash::cpuProblemFor;
using zant::crash::kCpuMessageNoAvx2;
using zant::crash::kCpuMessageNoYmmState;
using zant::platform::CpuIdReadings;

namespace {
constexpr uint32_t kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
}

TEST(CpuCheck, DecisionTable) {
  struct Case {
    const char* name;
    CpuIdReadings r;
    const char* want;
  };
  const uint32_t all = kFma | kOsxsave | kAvx;
  // Each reading holds the highest leaf, the feature words of leaf 1 and leaf 7, and the mask of
  // register state the system saves. The mask needs bit 1 (XMM) and bit 2 (YMM): 0x7 and 0xE7 have
  // both, 0x3 lacks bit 2 and 0x5 lacks bit 1.
  const Case cases[] = {
      {"capable", {7, all, kAvx2, 0x7}, nullptr},
      {"capable, higher leaf", {0x16, all, kAvx2 | 1, 0xE7}, nullptr},
      {"highest leaf below 7", {6, all, kAvx2, 0x7}, kCpuMessageNoAvx2},
      {"no FMA", {7, kOsxsave | kAvx, kAvx2, 0x7}, kCpuMessageNoAvx2},
      {"no AVX", {7, kFma | kOsxsave, kAvx2, 0x7}, kCpuMessageNoAvx2},
      {"no AVX2", {7, all, 0, 0x7}, kCpuMessageNoAvx2},
      {"no OSXSAVE", {7, kFma | kAvx, kAvx2, 0}, kCpuMessageNoYmmState},
      {"YMM state not saved", {7, all, kAvx2, 0x3}, kCpuMessageNoYmmState},
      {"XMM state not saved", {7, all, kAvx2, 0x5}, kCpuMessageNoYmmState},
  };
  for (const Case& c : cases) EXPECT_STREQ(cpuProblemFor(c.r), c.want) << c.name;
}

TEST(CpuCheck, MessagesAreExact) {
  EXPECT_STREQ(kCpuMessageNoAvx2,
               "this build needs a CPU with AVX2 and FMA (Intel Haswell, AMD Zen or later); rebuild with "
               "-DZANT_X86_AVX2=OFF for this processor");
  EXPECT_STREQ(kCpuMessageNoYmmState,
               "this build needs AVX2, which the operating system has not enabled for programs (XMM and YMM state "
               "are not saved); rebuild with -DZANT_X86_AVX2=OFF");
}

TEST(CpuCheck, ThisMachineReadsConsistently) {
  // Whatever this processor is, the live check agrees with the decision on
  // its own words.
  EXPECT_EQ(zant::crash::cpuProblem() == nullptr, cpuProblemFor(zant::platform::readCpuId()) == nullptr);
}
