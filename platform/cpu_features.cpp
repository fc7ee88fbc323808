/*
 * Collects the CPUID and XGETBV words, asking for a leaf only when the processor reports it; on
 * other architectures every reading stays 0.
 */
#include "platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zant::platform {

CpuIdReadings readCpuId() {
  CpuIdReadings r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  r.maxLeaf = __get_cpuid_max(0, nullptr);
  if (r.maxLeaf >= 1) {
    __cpuid(1, a, b, c, d);
    r.leaf1Ecx = c;
  }
  if (r.maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    r.leaf7Ebx = b;
  }
  // Bit 27 is OSXSAVE; without it XGETBV raises an invalid-opcode fault.
  if (r.leaf1Ecx & (1u << 27)) {
    uint32_t lo = 0, hi = 0;
    // XGETBV with ECX = 0; spelled as bytes so no -mxsave is needed.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    r.xcr0 = (uint64_t(hi) << 32) | lo;
  }
#endif
  return r;
}

}  // namespace zant::platform
